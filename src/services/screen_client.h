#pragma once
// The viewing service: discovery of sharers and one viewer connection.
#include "models/discovered_device.h"
#include "models/rtc_stats.h"
#include "rtc/rtc.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>

class QUdpSocket;
class QTimer;

namespace lumen {

class ScreenClient : public QObject {
    Q_OBJECT
public:
    // Starts discovery at once, without waiting for the bind.
    ScreenClient(std::function<void()> onUpdate, rtc::VideoRenderer* renderer, QObject* parent = nullptr);
    ~ScreenClient() override;

    QCoro::Task<> connectTo(DiscoveredDevice device, QString pin);
    QCoro::Task<> disconnect();
    void _disconnectInternal();
    void dispose();

    // Fields, in the order of the service's description.
    rtc::PeerConnectionPtr _pc;
    QTimer* _statsTimer = nullptr;
    QPointer<rtc::VideoRenderer> _renderer;
    QUdpSocket* _socket = nullptr;
    QTimer* _pruneTimer = nullptr;
    DeviceTable devices;
    ObservableStats* const stats;
    std::function<void()> onUpdate;

    // The local clock that stamps announcements and ages them in the pruning
    // pass; replaceable so that ages can be set exactly.
    std::function<QDateTime()> _now = [] { return QDateTime::currentDateTime(); };

    QCoro::Task<> _startDiscovery();
    void _stopDiscovery();
    void _startStats();

    // One announcement datagram, and one pruning pass.
    void _handleAnnouncement(const QByteArray& datagram);
    void _prune();

private:
    void _readDatagrams();
    // Counts teardowns and attempts, so that a waiting connectTo notices
    // that its connection was dropped meanwhile.
    std::uint64_t _generation = 0;
    bool _disposed = false;
};

} // namespace lumen

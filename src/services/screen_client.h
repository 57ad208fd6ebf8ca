#pragma once
// The viewing service: discovery of sharers and one viewer connection.
#include "models/discovered_device.h"
#include "models/rtc_stats.h"
#include "rtc/rtc.h"

#include <QObject>
#include <QString>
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
    rtc::VideoRenderer* _renderer;
    QUdpSocket* _socket = nullptr;
    QTimer* _pruneTimer = nullptr;
    DeviceTable devices;
    ObservableStats* const stats;
    std::function<void()> onUpdate;

    QCoro::Task<> _startDiscovery();
    void _stopDiscovery();
    void _startStats();
};

} // namespace lumen

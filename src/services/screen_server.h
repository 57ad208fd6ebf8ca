#pragma once
// The sharing service: one share session at a time.
#include "models/rtc_stats.h"
#include "rtc/rtc.h"
#include "services/share_video_source.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class QHttpServer;
class QUdpSocket;
class QTimer;

namespace lumen {

class ScreenServer : public QObject {
    Q_OBJECT
public:
    explicit ScreenServer(QObject* parent = nullptr);
    ~ScreenServer() override;

    QCoro::Task<> start();
    QCoro::Task<> stop();

    // Fields, in the order of the service's description.
    rtc::PeerConnectionPtr _pc;
    rtc::StreamPtr localStream;
    QHttpServer* _httpServer = nullptr;
    QUdpSocket* _udpSocket = nullptr;
    QTimer* _broadcastTimer = nullptr;
    QTimer* _statsTimer = nullptr;
    ObservableStats* const stats;
    std::optional<QString> pin;
    std::optional<QString> _localIp;
    ShareVideoSource videoSource = ShareVideoSource::screen;

    QCoro::Task<> _initLocalIp();
    QCoro::Task<> _startUdpBroadcast();
    QCoro::Task<> _startSignalingServer();
    QCoro::Task<rtc::StreamPtr> _captureDesktop();
    QCoro::Task<rtc::StreamPtr> _captureCamera(ShareVideoSource source);
    void _startStats();
};

} // namespace lumen

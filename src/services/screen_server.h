#pragma once
// The sharing service: one share session at a time.
#include "models/rtc_stats.h"
#include "rtc/rtc.h"
#include "services/local_address.h"
#include "services/pin_throttle.h"
#include "services/share_video_source.h"
#include "services/signaling_endpoint.h"
#include "services/viewer_sessions.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QUdpSocket;
class QTimer;

namespace lumen {

// What the service asks of the engine (exposed for tests).
rtc::Json peerConfiguration();
rtc::Json desktopConstraints(const QString& sourceId);
rtc::Json cameraConstraints(ShareVideoSource source);

class ScreenServer : public QObject {
    Q_OBJECT
public:
    explicit ScreenServer(QObject* parent = nullptr);
    ~ScreenServer() override;

    QCoro::Task<> start();
    QCoro::Task<> stop();

    // Fields, in the order of the service's description; those whose names
    // begin with an underscore are the service's own.
    rtc::StreamPtr localStream;
    ObservableStats* const stats;
    std::optional<QString> pin;
    ShareVideoSource videoSource = ShareVideoSource::screen;
    // Viewers whose connection is up now (0 when not sharing).
    Observable<int>* const viewerCount;

private:
    friend class ScreenServerProbe; // tests

    rtc::PeerConnectionPtr _pc;
    SignalingHttpServer* _httpServer = nullptr;
    QUdpSocket* _udpSocket = nullptr;
    QTimer* _broadcastTimer = nullptr;
    QTimer* _statsTimer = nullptr;
    std::optional<QString> _localIp;

    QCoro::Task<> _initLocalIp();
    QCoro::Task<> _startUdpBroadcast();
    QCoro::Task<> _startSignalingServer();
    QCoro::Task<rtc::StreamPtr> _captureDesktop();
    QCoro::Task<rtc::StreamPtr> _captureCamera(ShareVideoSource source);
    void _startStats();

    // The steps of start(); start() releases what they set up when one fails.
    QCoro::Task<> _startSteps();
    // Releases everything held, without log lines (a failed start).
    QCoro::Task<> _releaseAfterFailedStart();
    void _cancelStatsTimer();
    void _cancelBroadcastTimer();
    void _closeUdpSocket();
    void _closeHttpServer();
    void _stopLocalStream();
    void _broadcastTick();

    // Request handlers of the signalling endpoint.
    QCoro::Task<SignalAnswer> _handleExchange(SignalRequest request);
    QCoro::Task<SignalAnswer> _handleCandidate(SignalRequest request);
    // Hands the candidates held for `peer` to `pc`, whose remote description
    // is now `peer`'s offer.
    QCoro::Task<> _addHeldCandidates(rtc::PeerConnectionPtr pc, QHostAddress peer);
    // The viewers' sessions, started over whenever the peer connection changes.
    ViewerSessions& _viewerSessions();

    // Where _initLocalIp gets the interface list from.
    std::function<std::vector<NetInterface>()> _listInterfaces = systemInterfaces;
    // Wrong-PIN lock-out of both routes; emptied at every start.
    PinThrottle _pinThrottle;
    ViewerSessions _viewers;
};

} // namespace lumen

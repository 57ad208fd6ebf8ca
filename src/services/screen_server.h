#pragma once
// The sharing service: one share session at a time.
#include "models/rtc_stats.h"
#include "rtc/rtc.h"
#include "services/local_address.h"
#include "services/pin_throttle.h"
#include "services/share_video_source.h"
#include "services/signaling_endpoint.h"
#include "services/viewer_sessions.h"
#include "services/whip_publisher.h"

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
// With `sound`, what the computer plays is captured beside the picture.
rtc::Json desktopConstraints(const QString& sourceId, std::optional<ShareQuality> quality = std::nullopt,
                             bool sound = false);
rtc::Json cameraConstraints(ShareVideoSource source, const std::optional<QString>& deviceId = std::nullopt,
                            std::optional<ShareQuality> quality = std::nullopt);
// The one encoding of every video sender of a share.
rtc::RtpEncodingParameters shareEncoding(std::optional<ShareQuality> quality = std::nullopt);
// What the track tells its encoder of the picture (its contentHint).
QString shareContentHint(std::optional<ShareQuality> quality);
// Readies a captured stream for sending at a quality: tells its video
// tracks their content hint and gives the encoding of its senders; at
// smooth quality that encoding keeps 60 frames a second only when the
// capture and the encoder keep up (rtc::sustainsFrameRate), otherwise 30,
// and `fallback` says why.
struct ShareEncoding {
    rtc::RtpEncodingParameters encoding;
    std::optional<QString> fallback;
};
QCoro::Task<ShareEncoding> prepareForSending(rtc::StreamPtr stream, std::optional<ShareQuality> quality);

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
    // Which desktop source (its id) or camera (its deviceId) of the kind in
    // videoSource the next start captures; none: the first desktop source
    // listed, or the camera of the facing mode.
    std::optional<QString> sourceId;
    // How the next start encodes the picture; none: the standard encoding.
    std::optional<ShareQuality> quality;
    // Viewers whose connection is up now (0 when not sharing), in our
    // viewer or in a browser.
    Observable<int>* const viewerCount;
    // Whether the desktop's sound goes with its picture (the share view's
    // switch). A desktop share always captures the sound when it can, so
    // that the switch works during the share: off, the sound is muted at
    // its source and its stream stays negotiated. Cameras carry no sound.
    bool shareSound() const { return _shareSound; }
    void setShareSound(bool on);
    // The running desktop share found no sound server or no output, and
    // goes on without sound.
    Observable<bool>* const soundUnavailable;

    // Where the next start also publishes the share (a media server's WHIP
    // endpoint); none: nowhere. The LAN share does not depend on it.
    std::optional<WhipTarget> publishTarget;
    // Publishing to that server: its state, failures and the host.
    WhipPublisher* const publisher;
    // Starts publishing the running share to `target` (and keeps it as
    // publishTarget), or stops publishing (none).
    void setPublishing(std::optional<WhipTarget> target);

    // The address viewers reach this sharer at (announced, and in the
    // browser page's address); none before the first start.
    const std::optional<QString>& localIp() const { return _localIp; }

signals:
    // Too many wrong PINs: `pin` holds a new one (viewers already connected
    // stay connected).
    void pinRenewed();

private:
    friend class ScreenServerProbe; // tests

    rtc::PeerConnectionPtr _pc;
    SignalingHttpServer* _httpServer = nullptr;
    QUdpSocket* _udpSocket = nullptr;
    QTimer* _broadcastTimer = nullptr;
    QTimer* _statsTimer = nullptr;
    std::optional<QString> _localIp;
    // What the session in progress captures and how it encodes it (read at
    // its start).
    std::optional<QString> _sessionSourceId;
    std::optional<ShareQuality> _sessionQuality;
    rtc::RtpEncodingParameters _sessionEncoding = shareEncoding();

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

    // Counts a wrong PIN and draws a new one when the throttle says so.
    void _noteWrongPin(const SignalRequest& request, const QByteArray& guess);
    // Request handlers of the signalling endpoint.
    QCoro::Task<SignalAnswer> _handleExchange(SignalRequest request);
    QCoro::Task<SignalAnswer> _handleCandidate(SignalRequest request);
    // The connection for viewer `id`: the one start() made while no viewer
    // has it, otherwise a new one built the same way (the captured tracks
    // added, the encoding set).
    QCoro::Task<rtc::PeerConnectionPtr> _connectionForViewer(ViewerSessions::Id id);
    // A connection for the media server: built as a viewer's, with the
    // server's ICE servers.
    QCoro::Task<rtc::PeerConnectionPtr> _connectionForPublish(rtc::Json iceServers);
    // Hands the candidates held for viewer `id` to `pc`, whose remote
    // description is now that viewer's offer.
    QCoro::Task<> _addHeldCandidates(rtc::PeerConnectionPtr pc, ViewerSessions::Id id);
    ViewerSessions& _viewerSessions() { return _viewers; }
    // Viewer `id` is gone: its connection closed, nothing of it kept.
    void _releaseViewer(ViewerSessions::Id id);
    // Closes a connection nobody waits for.
    void _closeLater(rtc::PeerConnectionPtr pc);
    void _onViewerState(ViewerSessions::Id id, rtc::PeerConnectionState state);
    // Releases the viewers that left, stayed disconnected or never connected.
    void _sweepViewers();
    void _publishViewerCount();
    // Connections of every viewer and of the share (the sampler's sources).
    std::vector<rtc::PeerConnectionPtr> _connections() const;

    // Where _initLocalIp gets the interface list from.
    std::function<std::vector<NetInterface>()> _listInterfaces = systemInterfaces;
    // Wrong-PIN lock-out of both routes; emptied at every start.
    PinThrottle _pinThrottle;
    // One session per viewer address, each with its own connection.
    ViewerSessions _viewers;
    // Set once start() has made the share's connection: viewers are served
    // from then on, even after that connection went with its viewer.
    bool _servingViewers = false;
    QTimer* _viewerWatch = nullptr;
    std::function<std::int64_t()> _nowMs;
    bool _shareSound = true;
};

} // namespace lumen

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
// Gives `encoding` to every sender of the list that sends a picture; the
// others (the sound's, one without a track) keep theirs.
QCoro::Task<> applyShareEncoding(std::vector<rtc::SenderPtr> senders, rtc::RtpEncodingParameters encoding);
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
    friend class ScreenServerSeam;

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

// The narrow view of a server's inner state that tests and benchmarks take:
// what it holds, read only; its clocks and its interface list replaced; and
// a few steps of start() on their own, for tests that need no picture.
// Everything else goes through start(), stop() and the endpoint's routes.
class ScreenServerSeam {
public:
    explicit ScreenServerSeam(ScreenServer& server) : _s(server) {}

    const rtc::PeerConnectionPtr& pc() const { return _s._pc; }
    SignalingHttpServer* endpoint() const { return _s._httpServer; }
    bool announcing() const { return _s._udpSocket != nullptr; }
    QTimer* announcementTimer() const { return _s._broadcastTimer; }
    QTimer* statsTimer() const { return _s._statsTimer; }
    const PinThrottle& throttle() const { return _s._pinThrottle; }
    // The viewers: how many have a session; per address, the candidates
    // held for its offer and those given to its connection, whether its
    // connection is up, and that connection (null: none).
    std::size_t viewers() const { return _s._viewers.viewers(); }
    std::size_t heldFor(const QHostAddress& peer) const { return _s._viewers.heldFor(peer); }
    std::size_t appliedFor(const QHostAddress& peer) const { return _s._viewers.appliedFor(peer); }
    bool isLive(const QHostAddress& peer) const { return _s._viewers.isLive(peer); }
    rtc::PeerConnectionPtr connectionOf(const QHostAddress& peer) const { return _s._viewers.connectionOf(peer); }

    // The interfaces the address is chosen from; the throttle's clock; the
    // clock viewers are released by (monotonic milliseconds).
    void setInterfaces(std::vector<NetInterface> list)
    {
        _s._listInterfaces = [list = std::move(list)] { return list; };
    }
    void setThrottleClock(PinThrottle::Clock clock) { _s._pinThrottle.setClock(std::move(clock)); }
    void setClock(std::function<std::int64_t()> nowMs) { _s._nowMs = std::move(nowMs); }

    // Steps of start(): the address chosen, the announcement started, the
    // endpoint started, the share's connection made (without tracks).
    QCoro::Task<> chooseAddress() { return _s._initLocalIp(); }
    QCoro::Task<> announce() { return _s._startUdpBroadcast(); }
    QCoro::Task<> serve() { return _s._startSignalingServer(); }
    QCoro::Task<> openConnection();

    // The two routes as the endpoint hands them a request: for the tests
    // that send thousands of requests, or from many addresses.
    QCoro::Task<SignalAnswer> exchange(SignalRequest request) { return _s._handleExchange(std::move(request)); }
    QCoro::Task<SignalAnswer> candidate(SignalRequest request) { return _s._handleCandidate(std::move(request)); }

private:
    ScreenServer& _s;
};

} // namespace lumen

/*
 * Captures a screen or a camera, announces the share by UDP broadcast and answers viewers' HTTP
 * offers with WebRTC connections that carry the captured tracks. start() opens the announcer and
 * the signalling server, creates one connection ahead of time (_pc), captures, and then adds the
 * tracks; a failed step is cleaned up before its error goes on. An exchange must pass the throttle
 * and the PIN before _viewers gives it a place; it then takes _pc if no viewer holds it, or a
 * connection built from localStream. The work runs in coroutines, so a wait may end with the
 * service destroyed or the session replaced, which is why QPointer and session checks follow the
 * waits. stop() shuts the intake first, then publishing, media and connections.
 */
#include "services/screen_server.h"

#include "protocol/protocol.h"
#include "rtc/ice_candidates.h"
#include "rtc/warm_up.h"
#include "services/link_sampler.h"
#include "services/signal_bodies.h"
#include "services/socket_calls.h"
#include "services/viewer_page.h"
#include "utils/async.h"
#include "utils/log.h"

#include <algorithm>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <stdexcept>

namespace lumen {

namespace {

void serverLog(const QString& message)
{
    qCInfo(lcServer).noquote() << message;
}

const QString kPrefix = QStringLiteral("===Lumenframe服务端:");

// How long an exchange waits for our candidates at most (on a LAN they are
// all there within a few ms).
constexpr std::chrono::milliseconds kGatheringLimit{500};

SignalAnswer plain(int status, const char* text)
{
    return {status, QByteArray(text)};
}

// Six asterisks wherever a log line would show the PIN.
const QString& pinMask()
{
    return protocol::kPinMask;
}

} // namespace

// Built outside the coroutines (GCC 12: see utils/async.h).
rtc::Json peerConfiguration()
{
    // With no ICE servers listed, the engine has only this machine's own addresses to offer, which
    // is enough on a LAN. _connectionForPublish puts its own server list in this place.
    return {{"iceServers", rtc::Json::array()}, {"sdpSemantics", "unified-plan"}};
}

// The qualities' sizes and rates: sharp text at the source's full size, the
// saver at 720p at most; 60 frames a second for smooth motion.
constexpr int kFullSize = 16384;

// Starts from 1280x720 to 1920x1080 at 30 frames a second and lets the quality change only what
// differs. No chosen quality keeps these defaults.
rtc::Json desktopConstraints(const QString& sourceId, std::optional<ShareQuality> quality, bool sound)
{
    int minW = 1280, minH = 720, maxW = 1920, maxH = 1080, fps = 30;
    if (quality == ShareQuality::sharp) {
        // Raises only the upper bound, so that a source larger than 1920x1080 is not scaled down;
        // the minimum stays 1280x720.
        maxW = maxH = kFullSize;
    } else if (quality == ShareQuality::smooth) {
        // Only the rate changes: the size keeps the default range, up to 1920x1080.
        fps = 60;
    } else if (quality == ShareQuality::saver) {
        // The minimum has to come down together with the maximum: with the default minimum of
        // 1280x720 and a maximum of 1280x720, no range would be left.
        minW = 640;
        minH = 360;
        maxW = 1280;
        maxH = 720;
    }
    rtc::Json mandatory = rtc::Json::object();
    mandatory["chromeMediaSource"] = "desktop";
    mandatory["chromeMediaSourceId"] = sourceId.toStdString();
    mandatory["minWidth"] = minW;
    mandatory["minHeight"] = minH;
    mandatory["maxWidth"] = maxW;
    mandatory["maxHeight"] = maxH;
    mandatory["minFrameRate"] = fps;
    rtc::Json constraints = rtc::Json::object();
    constraints["video"] = rtc::Json{{"mandatory", std::move(mandatory)}};
    constraints["audio"] = sound;
    return constraints;
}

// Without a quality the limit is 6 * 1024 * 1024 = 6,291,456 bits a second at 30 frames. Sharp and
// smooth allow 8,000,000, smooth at 60 frames, and saver 2,000,000 at 30. The resolution is never
// scaled here, since the capture constraints already bound it.
rtc::RtpEncodingParameters shareEncoding(std::optional<ShareQuality> quality)
{
    rtc::RtpEncodingParameters encoding;
    encoding.active = true;
    encoding.maxBitrate = 6 * 1024 * 1024;
    encoding.maxFramerate = 30;
    encoding.numTemporalLayers = 1;
    encoding.scaleResolutionDownBy = 1.0;
    if (quality == ShareQuality::sharp) {
        encoding.maxBitrate = 8'000'000;
    } else if (quality == ShareQuality::smooth) {
        encoding.maxBitrate = 8'000'000;
        encoding.maxFramerate = 60;
    } else if (quality == ShareQuality::saver) {
        encoding.maxBitrate = 2'000'000;
    }
    return encoding;
}

// Tells the encoder what to favour when bits run short: detail for text, frame rate for motion.
// Saver and no choice return an empty hint.
QString shareContentHint(std::optional<ShareQuality> quality)
{
    if (quality == ShareQuality::sharp)
        return QStringLiteral("text");
    if (quality == ShareQuality::smooth)
        return QStringLiteral("motion");
    return {};
}

// Gives every video sender of `pc` the share's encoding. `afterWait` runs
// after each wait (it throws when the caller has gone or given up) and
// `afterSender` once a sender's encoding is set (the engine's verdict is not
// looked at). Touches nothing but `pc`, so the caller may go meanwhile.
QCoro::Task<ShareEncoding> prepareForSending(rtc::StreamPtr stream, std::optional<ShareQuality> quality)
{
    // Works on the captured stream before its tracks are added to a connection: it takes the
    // encoding of the quality, puts the hint on the video tracks and, for smooth, tests the rate.
    // The result becomes _sessionEncoding, which every later connection of the share is given.
    ShareEncoding out;
    out.encoding = shareEncoding(quality);
    const auto tracks = stream ? stream->getVideoTracks() : std::vector<rtc::TrackPtr>();
    for (const rtc::TrackPtr& track : tracks)
        track->setContentHint(shareContentHint(quality));
    // Only smooth asks for more than 30 frames, so only it needs the test. Returning on an empty
    // list also protects the tracks.front() below.
    if (quality != ShareQuality::smooth || tracks.empty())
        co_return out;
    // The rate tested is 60 here, since smooth is the only quality that gets this far.
    auto checking = rtc::sustainsFrameRate(tracks.front(), int(*out.encoding.maxFramerate));
    const rtc::FrameRateCheck check = co_await std::move(checking);
    if (!check.sustained) {
        // Only the rate falls back, from 60 to 30; the bitrate stays at 8,000,000. A set fallback
        // tells _startSteps to log the reason.
        out.encoding.maxFramerate = 30;
        out.fallback = check.reason;
    }
    co_return out;
}

// Gives `encoding` to the senders of a picture among `senders`. After each
// wait `afterWait` runs (it throws when the work is to stop), and after each
// sender given the encoding `afterSender`, when set.
static QCoro::Task<> encodePictureSenders(std::vector<rtc::SenderPtr> senders, rtc::RtpEncodingParameters encoding,
                                          std::function<void()> afterWait, std::function<void()> afterSender)
{
    for (const rtc::SenderPtr& sender : senders) {
        // A sender can exist without a track, and sound senders must keep their own parameters, so
        // both are passed over.
        const rtc::TrackPtr track = sender ? sender->track() : nullptr;
        if (!track || track->kind() != QLatin1String("video"))
            continue;
        // WebRTC expects setParameters to be given what getParameters returned, with changes, so
        // the current set is read first and only its encodings are replaced.
        rtc::RtpParameters parameters = sender->getParameters();
        parameters.encodings = std::vector<rtc::RtpEncodingParameters>(1, encoding);
        auto setting = sender->setParameters(std::move(parameters));
        co_await std::move(setting);
        // Runs before afterSender, so when it throws, the remaining senders are left as they are
        // and this one is not reported as done.
        afterWait();
        if (afterSender)
            afterSender();
    }
}

// Asks the connection for its senders and hands them to encodePictureSenders. Listing them is a
// wait too, so afterWait is called here once before it is moved on.
static QCoro::Task<> setShareEncoding(rtc::PeerConnectionPtr pc, rtc::RtpEncodingParameters encoding,
                                      std::function<void()> afterWait, std::function<void()> afterSender)
{
    auto listing = pc->getSenders();
    std::vector<rtc::SenderPtr> senders = co_await std::move(listing);
    afterWait();
    auto encoding_ = encodePictureSenders(std::move(senders), std::move(encoding), std::move(afterWait),
                                          std::move(afterSender));
    co_await std::move(encoding_);
}

QCoro::Task<> applyShareEncoding(std::vector<rtc::SenderPtr> senders, rtc::RtpEncodingParameters encoding)
{
    // afterWait is called without a test and therefore needs a callable, if only an empty one;
    // afterSender is tested first and may be left unset.
    auto setting = encodePictureSenders(std::move(senders), std::move(encoding), [] {}, {});
    co_await std::move(setting);
}

static std::vector<QString> desktopSourceTypes()
{
    return {QStringLiteral("screen"), QStringLiteral("window")};
}

// Chooses the camera by the side it faces: cameraBack asks for "environment", any other source for
// "user". A device id is added beside that wish and does not replace it. Sound is not requested,
// so the sound handling in _startSteps applies to screens only.
rtc::Json cameraConstraints(ShareVideoSource source, const std::optional<QString>& deviceId,
                            std::optional<ShareQuality> quality)
{
    rtc::Json constraints = rtc::Json::object();
    constraints["video"] = rtc::Json{{"facingMode", source == ShareVideoSource::cameraBack ? "environment" : "user"}};
    if (deviceId)
        constraints["video"]["deviceId"] = deviceId->toStdString();
    if (quality == ShareQuality::saver) { // as a screen at this quality
        // Only an upper bound is set, so a camera with a smaller picture still qualifies. The
        // other qualities leave the size to the engine.
        constraints["video"]["width"] = rtc::Json {{"max", 1280}};
        constraints["video"]["height"] = rtc::Json {{"max", 720}};
    }
    constraints["audio"] = false;
    return constraints;
}

// The publisher builds its connections through the callback, so they carry this share's tracks and
// encoding. _nowMs is the one clock handed to _viewers for admissions, candidates, state changes
// and expiry, which keeps those times comparable.
ScreenServer::ScreenServer(QObject* parent)
    : QObject(parent), stats(new ObservableStats(RtcStats::zero(), this)), viewerCount(new Observable<int>(0, this)),
      soundUnavailable(new Observable<bool>(false, this)),
      publisher(new WhipPublisher([this](rtc::Json iceServers) { return _connectionForPublish(std::move(iceServers)); },
                                  this)),
      _nowMs([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

// A destructor cannot wait, so the connections are closed by detached tasks that hold their own
// pointers.
ScreenServer::~ScreenServer()
{
    // The owner calls stop() first; this only makes sure nothing outlives us.
    _cancelStatsTimer();
    _cancelBroadcastTimer();
    _closeUdpSocket();
    _closeHttpServer();
    _stopLocalStream();
    for (rtc::PeerConnectionPtr& pc : _viewers.releaseAll()) {
        // _pc may also be a viewer's connection; it is skipped here so that it is closed once,
        // after the loop.
        if (pc != _pc)
            _closeLater(std::move(pc));
    }
    if (_pc)
        _closeLater(std::move(_pc));
}

// ------------------------------------------------------------------ start

// Awaited tasks are named (GCC 12: see utils/async.h).

QCoro::Task<> ScreenServer::start()
{
    rtc::prepareToShare(); // the encoders, while the capture starts
    QPointer<ScreenServer> self(this);
    // C++ allows no co_await inside a catch handler, so the exception is carried out of it and the
    // cleanup awaited afterwards.
    std::exception_ptr failure;
    try {
        co_await _startSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Leave nothing announcing, listening or capturing behind a failed start
    // (a destroyed service has released everything already).
    if (self)
        co_await _releaseAfterFailedStart();
    // The caller gets the error of the step that failed, whatever happened during the cleanup.
    std::rethrow_exception(failure);
}

// Each step depends on the ones before it, and any of them may throw; start() then releases what
// was opened so far. alive() follows the waits because the service may be destroyed during one,
// after which no member may be touched.
QCoro::Task<> ScreenServer::_startSteps()
{
    QPointer<ScreenServer> self(this);
    auto alive = [&self] {
        if (!self)
            throw std::runtime_error("share session ended: service destroyed");
    };

    serverLog(QStringLiteral("===启动Lumenframe服务端==="));
    // Drawn before the announcer and the signalling server start, because _broadcastTick sends
    // nothing without a PIN and the handlers compare requests with it.
    pin = protocol::drawPin();
    _pinThrottle.clear(); // wrong guesses at the old PIN say nothing of this one
    serverLog(kPrefix + QStringLiteral("pin码:") + pinMask());

    co_await _initLocalIp();
    alive();
    serverLog(kPrefix + QStringLiteral("本地IP: ") + _localIp.value_or(QString()));

    co_await _startUdpBroadcast();
    alive();
    serverLog(kPrefix + QStringLiteral("启动广播"));

    // Requests can arrive from here on, while _pc is still unset. An exchange with the right PIN
    // then fails with "no peer connection yet", and a candidate is answered but not used.
    co_await _startSignalingServer();
    alive();
    serverLog(kPrefix + QStringLiteral("启动HTTP信令服务器"));

    auto creating = rtc::PeerConnection::create(peerConfiguration());
    auto pc = co_await std::move(creating);
    alive();
    _pc = std::move(pc);
    // Once this is set, a null _pc no longer means that there is no session: _pc is dropped when
    // its viewer leaves, and _connectionForViewer builds a new connection for the next one.
    _servingViewers = true;
    serverLog(kPrefix + QStringLiteral("创建Peerconnection"));

    // The source and the quality are copied, so that changing the public fields while the capture
    // is awaited cannot mix two choices in one session.
    _sessionSourceId = sourceId;
    _sessionQuality = quality;
    if (soundUnavailable->value())
        soundUnavailable->set(false);
    // A provisional value for connections built while the capture is still running. The result of
    // prepareForSending replaces it, for example with 30 frames where smooth had 60.
    _sessionEncoding = shareEncoding(_sessionQuality);
    rtc::StreamPtr stream;
    if (videoSource == ShareVideoSource::screen) {
        serverLog(kPrefix + QStringLiteral("抓取屏幕"));
        stream = co_await _captureDesktop();
    } else {
        serverLog(kPrefix + QStringLiteral("抓取摄像头 ShareVideoSource.cameraFront"));
        stream = co_await _captureCamera(videoSource);
    }
    if (!self) {
        // The service went away during the capture, before localStream was set, so nothing else
        // would stop these tracks. alive() then throws, as self is null.
        for (const auto& track : stream->getTracks())
            track->stop();
        alive();
    }
    // From here on _stopLocalStream can find and stop the capture, also when a later step fails.
    localStream = stream;
    if (videoSource == ShareVideoSource::screen) {
        // A screen capture always asks for sound, but getting none is no failure: the flag tells
        // the owner and the picture is shared alone.
        if (stream->getAudioTracks().empty()) {
            qCInfo(lcCapture).noquote() << QStringLiteral("no system sound: the share goes on without it");
            if (!soundUnavailable->value())
                soundUnavailable->set(true);
        } else {
            // A muted share keeps its sound track and only disables it, so setShareSound can
            // switch it on later without a new capture or negotiation.
            for (const rtc::TrackPtr& track : stream->getAudioTracks())
                track->setEnabled(_shareSound);
            qCInfo(lcCapture).noquote() << (_shareSound ? QStringLiteral("system sound on")
                                                         : QStringLiteral("system sound captured, muted"));
        }
    }
    auto preparing = prepareForSending(stream, _sessionQuality);
    const ShareEncoding prepared = co_await std::move(preparing);
    alive();
    _sessionEncoding = prepared.encoding;
    if (prepared.fallback)
        serverLog(kPrefix + QStringLiteral("流畅画质退回 30 fps: ") + *prepared.fallback);

    serverLog(kPrefix + QStringLiteral("开始添加轨道"));
    for (const rtc::TrackPtr& track : stream->getTracks()) {
        // Looked at again for each track, because during the wait before it _pc may have been
        // cleared, for instance by _releaseViewer.
        if (!_pc)
            throw std::runtime_error("peer connection closed while adding tracks");
        auto pcNow = _pc; // kept alive while the engine works on it
        auto adding = pcNow->addTrack(track, stream);
        co_await std::move(adding);
        alive();
    }
    serverLog(kPrefix + QStringLiteral("添加轨道结束"));

    if (!_pc)
        throw std::runtime_error("peer connection closed before the encoder limits");
    // Comes after the tracks, since the encoding goes to senders and addTrack is what makes them.
    // The log line is written once for each video sender.
    auto limiting = setShareEncoding(_pc, _sessionEncoding, alive,
                                     [] { serverLog(kPrefix + QStringLiteral("完成设置编码参数")); });
    co_await std::move(limiting);

    serverLog(kPrefix + QStringLiteral("已经启动===="));
    _startStats();
    // Left to the end because _connectionForPublish refuses to work without localStream and
    // _servingViewers, and copies _sessionEncoding to its senders.
    if (publishTarget)
        publisher->start(*publishTarget);
}

// Can be called at any time. Without a running share the target is only stored, and _startSteps
// picks it up at its end; no target stops the publishing in the background, as this function
// cannot wait.
void ScreenServer::setPublishing(std::optional<WhipTarget> target)
{
    publishTarget = std::move(target);
    if (!publishTarget) {
        detach(publisher->stop(), "publish: stop");
        return;
    }
    if (_servingViewers && localStream)
        publisher->start(*publishTarget);
}

QCoro::Task<rtc::PeerConnectionPtr> ScreenServer::_connectionForPublish(rtc::Json iceServers)
{
    QPointer<ScreenServer> self(this);
    // Kept both to hold the stream alive and to recognise it: if localStream differs after a wait,
    // the share has stopped or another has begun, and this connection must not be used.
    const rtc::StreamPtr stream = localStream;
    if (!stream || !_servingViewers)
        throw std::runtime_error("nothing is shared");
    rtc::Json configuration = peerConfiguration();
    configuration["iceServers"] = iceServers;
    auto creating = rtc::PeerConnection::create(configuration);
    rtc::PeerConnectionPtr pc = co_await std::move(creating);
    std::exception_ptr failure;
    try {
        auto alive = [&] {
            if (!self || localStream != stream)
                throw std::runtime_error("the share ended while its publishing connection was built");
        };
        // Inside the try block, so that a share which ended while the connection was being created
        // still gets that connection closed below.
        alive();
        for (const rtc::TrackPtr& track : stream->getTracks()) {
            auto adding = pc->addTrack(track, stream);
            co_await std::move(adding);
            alive();
        }
        auto limiting = setShareEncoding(pc, _sessionEncoding, alive, {});
        co_await std::move(limiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Uses only the local pointer and no member, so the connection is closed properly even
        // when the service itself has gone.
        auto closing = pc->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    co_return pc;
}

// The timers and the listening sockets go first, so that no new request arrives while the rest is
// released. Every step copes with something that was never created, because the start may have
// failed anywhere.
QCoro::Task<> ScreenServer::_releaseAfterFailedStart()
{
    QPointer<ScreenServer> self(this);
    _cancelStatsTimer();
    _cancelBroadcastTimer();
    _closeUdpSocket();
    _closeHttpServer();
    _stopLocalStream();
    _servingViewers = false;
    delete _viewerWatch;
    _viewerWatch = nullptr;
    for (rtc::PeerConnectionPtr& pc : _viewers.releaseAll()) {
        if (pc != _pc)
            _closeLater(std::move(pc));
    }
    _publishViewerCount();
    if (_pc) {
        // A copy keeps the connection alive during the wait, and _pc is cleared afterwards only if
        // it still points to the same one.
        auto pc = _pc;
        try {
            co_await pc->close();
        } catch (...) {
            // The start's own failure is the one that goes on.
        }
        if (self && _pc == pc)
            _pc = nullptr;
    }
}

// ------------------------------------------------------------------- stop

QCoro::Task<> ScreenServer::stop()
{
    // The service may be destroyed during any wait below; each one is followed by a check that
    // returns before a member is touched again.
    QPointer<ScreenServer> self(this);
    serverLog(kPrefix + QStringLiteral("开始停止共享====="));
    _cancelStatsTimer();
    // Set after the timer is gone, so that no later sample overwrites the zeros.
    stats->set(RtcStats::zero());
    _cancelBroadcastTimer();
    serverLog(kPrefix + QStringLiteral("停止广播成功"));
    _closeUdpSocket();
    serverLog(kPrefix + QStringLiteral("关闭广播socket成功"));
    // Closed before the connections, so that no viewer can be admitted while the others are being
    // closed.
    _closeHttpServer();
    serverLog(kPrefix + QStringLiteral("关闭信令服务成功"));
    {
        // The media server's session is deleted while the share still runs.
        auto unpublishing = publisher->stop();
        co_await std::move(unpublishing);
        if (!self)
            co_return;
    }
    _stopLocalStream();
    serverLog(kPrefix + QStringLiteral("关闭媒体"));
    // Every viewer's connection, then the share's own (which may be one of them).
    _servingViewers = false;
    delete _viewerWatch;
    _viewerWatch = nullptr;
    // Moved out of the table before the first close is awaited, so the loop walks a local list
    // that other events cannot change.
    std::vector<rtc::PeerConnectionPtr> viewers = _viewers.releaseAll();
    _publishViewerCount();
    for (rtc::PeerConnectionPtr& viewer : viewers) {
        // The share's own connection may be in the list as well; it is closed after the loop, and
        // only once.
        if (viewer == _pc)
            continue;
        auto pc = std::move(viewer);
        co_await pc->close();
        if (!self)
            co_return;
    }
    if (_pc) {
        auto pc = _pc;
        co_await pc->close();
        if (!self)
            co_return;
    }
    serverLog(kPrefix + QStringLiteral("关闭webrtc"));
    _pc = nullptr;
}

void ScreenServer::_cancelStatsTimer()
{
    delete _statsTimer; // deleting a timer stops it; its pending tick then publishes nothing
    _statsTimer = nullptr;
}

void ScreenServer::_cancelBroadcastTimer()
{
    delete _broadcastTimer;
    _broadcastTimer = nullptr;
}

void ScreenServer::_closeUdpSocket()
{
    // Does nothing when there is no socket, so start, stop, a failed start and the destructor can
    // all call it.
    if (_udpSocket) {
        _udpSocket->close();
        delete _udpSocket;
    }
    _udpSocket = nullptr;
}

void ScreenServer::_closeHttpServer()
{
    // Deleting the server deletes its listening socket and every open
    // connection at once; answers still being prepared are then dropped.
    delete _httpServer;
    _httpServer = nullptr;
}

// The choice is remembered, so a later start() applies it to the tracks it captures. A running
// share changes at once: a disabled track stays attached to its connections and sends silence.
void ScreenServer::setShareSound(bool on)
{
    _shareSound = on;
    if (!localStream)
        return;
    for (const rtc::TrackPtr& track : localStream->getAudioTracks())
        track->setEnabled(on);
}

// Harmless when repeated or when nothing was captured. Clearing localStream also makes a
// publishing connection that is still being built give up at its next check.
void ScreenServer::_stopLocalStream()
{
    if (soundUnavailable->value())
        soundUnavailable->set(false);
    if (localStream) {
        for (const rtc::TrackPtr& track : localStream->getTracks())
            track->stop();
    }
    localStream = nullptr;
}

// ------------------------------------------------------------ local address

QCoro::Task<> ScreenServer::_initLocalIp()
{
    // The choice may hold no address. The start goes on all the same, but _broadcastTick then
    // sends nothing.
    const LocalIpChoice choice = chooseLocalIp(_listInterfaces());
    _localIp = choice.address;
    for (const QString& line : choice.logLines)
        serverLog(line);
    co_return;
}

// ------------------------------------------------------------ broadcaster

QCoro::Task<> ScreenServer::_startUdpBroadcast()
{
    serverLog(kPrefix + QStringLiteral("不支持端口重用平台广播开始"));
    // Port 0 lets the system pick a free port, as this socket only sends. Until the bind has
    // succeeded the unique_ptr owns it, so a failure frees it and leaves _udpSocket as it was.
    auto socket = std::make_unique<QUdpSocket>(this);
    if (!socket->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::ReuseAddressHint))
        throw std::runtime_error("announcement socket bind failed: " + socket->errorString().toStdString());
    enableBroadcast(socket.get());
    // A socket left by an earlier failed start is closed, not leaked.
    _closeUdpSocket();
    _udpSocket = socket.release();
    _cancelBroadcastTimer();
    _broadcastTimer = new QTimer(this);
    _broadcastTimer->setInterval(protocol::kAnnouncePeriodMs);
    connect(_broadcastTimer, &QTimer::timeout, this, &ScreenServer::_broadcastTick);
    // The first announcement goes out one full period after this, not at once.
    _broadcastTimer->start();
    co_return;
}

void ScreenServer::_broadcastTick()
{
    // Without an address, a PIN or a socket the tick is skipped and the timer keeps running, so a
    // later tick can still announce.
    if (!_localIp || !pin || !_udpSocket)
        return;
    // The announcement carries a placeholder, never the PIN itself.
    const QByteArray datagram = protocol::buildAnnouncement(*_localIp, protocol::kPinMask);
    _udpSocket->writeDatagram(datagram, QHostAddress(QString::fromLatin1(protocol::kBroadcastAddress)),
                              protocol::kDiscoveryPort);
    serverLog(kPrefix + QStringLiteral("正在广播: ") + QString::fromUtf8(datagram));
}

// ------------------------------------------------------------ signalling

QCoro::Task<> ScreenServer::_startSignalingServer()
{
    QPointer<ScreenServer> self(this);
    std::vector<SignalRoute> routes;
    // The route holds a QPointer because a request may outlive the service. The lambda is no
    // coroutine itself: it passes on the handler's task, whose frame owns the request, so nothing
    // depends on the lambda's captures during a wait.
    routes.push_back({QString::fromLatin1(protocol::kExchangePath), [self](SignalRequest r) -> QCoro::Task<SignalAnswer> {
                          if (!self)
                              throw std::runtime_error("service gone");
                          return self->_handleExchange(std::move(r));
                      }});
    routes.push_back({QString::fromLatin1(protocol::kIcePath), [self](SignalRequest r) -> QCoro::Task<SignalAnswer> {
                          if (!self)
                              throw std::runtime_error("service gone");
                          return self->_handleCandidate(std::move(r));
                      }});
    // The page a browser watches with.
    routes.push_back({QStringLiteral("/"), [](SignalRequest) -> QCoro::Task<SignalAnswer> { co_return viewerPageAnswer(); },
                      QByteArrayLiteral("GET")});
    // A server left by an earlier failed start gives the port up first.
    _closeHttpServer();
    _httpServer = startSignalingHttp(this, protocol::kSignalingPort, std::move(routes));
    qCInfo(lcSignaling).noquote() << QStringLiteral("listen on :1986");
    co_return;
}

// Records every wrong guess and draws a new PIN only when the throttle asks for it. Viewers
// already connected keep their connections; requests from now on are compared with the new PIN,
// which the owner learns of through pinRenewed.
void ScreenServer::_noteWrongPin(const SignalRequest& request, const QByteArray& guess)
{
    if (_pinThrottle.recordWrongPin(request.peer, guess) != PinThrottle::Verdict::renewPin || !pin)
        return;
    pin = protocol::drawPin();
    serverLog(kPrefix + QStringLiteral("错误投屏码过多，已更换 pin码:") + pinMask());
    emit pinRenewed();
}

// Both handlers answer from the throttle first, then from the body's form,
// and only then from the PIN: no answer tells a right PIN from a wrong one
// except the exchange's own 403, and that is counted.

QCoro::Task<SignalAnswer> ScreenServer::_handleExchange(SignalRequest request)
{
    // An exchange turns a viewer's offer into an answer: it takes a place in _viewers, gets a
    // connection, applies the offer and the candidates held for it, and replies with an answer
    // that includes our own candidates.
    QPointer<ScreenServer> self(this);
    auto alive = [&self] {
        if (!self)
            throw std::runtime_error("service gone");
    };

    // Tested before the body is read, so a locked-out address is refused even with the right PIN.
    if (_pinThrottle.isLockedOut(request.peer))
        co_return plain(429, "Too Many Requests");

    const SignalBody body = parseExchangeBody(request.body, request.contentType);
    if (!protocol::pinMatches(body.json, pin)) {
        _noteWrongPin(request, body.guess);
        co_return plain(403, "PIN error");
    }
    rtc::logMoment("PIN accepted");
    // Reached while start() is still at work: the server already listens but the first connection
    // does not exist yet.
    if (!_pc && !_servingViewers)
        throw std::runtime_error("no peer connection yet");
    const std::optional<QString> sdp = protocol::textOrNull(body.json, "sdp");
    _servingViewers = true; // until stop(), even once the share's own connection went with its viewer

    // One session per viewer address: a new exchange from the same address
    // replaces that viewer's session; a new address needs a free place.
    ViewerSessions::Admission admission = _viewers.admit(request.peer, _nowMs());
    if (!admission.id)
        co_return plain(503, "Too Many Viewers");
    const ViewerSessions::Id id = *admission.id;
    if (admission.replaced) {
        // If the replaced session held the share's own connection, _pc must be forgotten;
        // otherwise _connectionForViewer would give the new session the very connection being
        // closed here.
        if (admission.replaced == _pc)
            _pc = nullptr;
        _closeLater(std::move(admission.replaced));
    }
    _publishViewerCount();
    // Created with the first admitted viewer and kept until stop() or a failed start. It checks
    // for expired sessions twice a second.
    if (!_viewerWatch) {
        _viewerWatch = new QTimer(this);
        _viewerWatch->setInterval(500);
        connect(_viewerWatch, &QTimer::timeout, this, &ScreenServer::_sweepViewers);
        _viewerWatch->start();
    }

    // Declared outside the try block because the handler needs both. While pc is null,
    // isCurrent(id, pc) matches a session with no connection attached, so a failure to build one
    // gives the place back too. A session already replaced by a newer exchange no longer matches
    // and is left alone.
    rtc::PeerConnectionPtr pc;
    bool offerTaken = false;
    try {
        auto connecting = _connectionForViewer(id);
        pc = co_await std::move(connecting);
        alive();
        // Stricter than alive(): it also throws when this session was released or replaced by
        // another exchange during the wait, so that no answer goes out for a connection being
        // closed.
        auto current = [&] {
            alive();
            if (!_viewers.isCurrent(id, pc))
                throw std::runtime_error("viewer session ended");
        };
        current();
        // Set before the offer is applied, so that no state change is missed. It captures the id
        // and not pc, since a connection whose handler holds it would keep itself alive.
        pc->onConnectionStateChange = [self, id](rtc::PeerConnectionState state) {
            if (self)
                self->_onViewerState(id, state);
        };

        rtc::SessionDescription offer{sdp, QStringLiteral("offer")};
        auto applying = pc->setRemoteDescription(std::move(offer));
        co_await std::move(applying);
        // Set before the next check, because from this point the connection has taken an offer and
        // cannot be kept for another viewer, even if that check throws.
        offerTaken = true;
        current();
        // WebRTC refuses candidates until the remote description is set, so those that arrived
        // before the offer are added only now.
        auto adding = _addHeldCandidates(pc, id);
        co_await std::move(adding);
        current();

        const rtc::SessionDescription answer = co_await pc->createAnswer();
        current();
        auto settingLocal = pc->setLocalDescription(answer);
        co_await std::move(settingLocal);
        current();
        // The answer carries our own candidates: a browser that hides its
        // addresses has none of ours to check otherwise.
        auto gathering = rtc::withGatheredCandidates(pc, answer.sdp.value_or(QString()), kGatheringLimit);
        const QString sdpSent = co_await std::move(gathering);
        current();

        // Sends the description with the gathered candidates instead of the one createAnswer
        // returned; the wait for them is limited to 500 ms.
        co_return SignalAnswer{200, protocol::buildExchangeAnswer(sdpSent, answer.type.value_or(QString()))};
    } catch (...) {
        // A failed exchange keeps no place. The share's own connection, if
        // the offer never reached it, stays ready for the next viewer.
        if (self && _viewers.isCurrent(id, pc)) {
            rtc::PeerConnectionPtr taken = _viewers.release(id);
            if (taken && taken == _pc && !offerTaken) {
                // The connection stays in _pc for the next viewer, so the handler bound to the
                // released id has to go.
                taken->onConnectionStateChange = nullptr;
            } else if (taken) {
                if (taken == _pc)
                    _pc = nullptr;
                _closeLater(std::move(taken));
            }
            _publishViewerCount();
        }
        // The handler contains no wait, _closeLater being detached, so the exception can be
        // rethrown in place.
        throw;
    }
}

// Hands out _pc when no session holds it, as its tracks and encoding were set up by start();
// otherwise builds a connection of the same kind. Either is attached to the session before it is
// returned.
QCoro::Task<rtc::PeerConnectionPtr> ScreenServer::_connectionForViewer(ViewerSessions::Id id)
{
    QPointer<ScreenServer> self(this);
    if (_pc && !_viewers.holdsConnection(_pc)) {
        rtc::PeerConnectionPtr shared = _pc;
        // Attached before returning, so that another exchange sees _pc as taken and builds its
        // own.
        _viewers.attach(id, shared);
        // A copy is returned: QCoro moves from an lvalue given to co_return.
        co_return shared;
    }
    // Built as start() builds the share's own: the captured tracks, then the
    // encoding on every video sender (the engine shares the encoder).
    auto creating = rtc::PeerConnection::create(peerConfiguration());
    rtc::PeerConnectionPtr pc = co_await std::move(creating);
    // The check after each wait while building. The session has no connection attached yet, so it
    // is looked up with nullptr; if it has ended, the new connection is closed and the exchange
    // fails.
    auto keep = [&](bool ok) {
        if (!ok || !self || !_viewers.isCurrent(id, nullptr)) {
            if (self)
                _closeLater(pc);
            throw std::runtime_error("viewer session ended while its connection was built");
        }
    };
    keep(true);
    std::exception_ptr failure;
    try {
        const rtc::StreamPtr stream = localStream;
        if (stream) {
            for (const rtc::TrackPtr& track : stream->getTracks()) {
                auto adding = pc->addTrack(track, stream);
                co_await std::move(adding);
                keep(true);
            }
        }
        auto limiting = setShareEncoding(pc, _sessionEncoding, [&] { keep(true); }, {});
        co_await std::move(limiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Covers errors of the engine, where the session is still current. When keep() threw
        // because the session had ended, it has closed the connection itself, and this test avoids
        // a second close.
        if (self && _viewers.isCurrent(id, nullptr))
            _closeLater(pc);
        std::rethrow_exception(failure);
    }
    _viewers.attach(id, pc);
    co_return pc;
}

// Passes one ICE candidate to the connection of the viewer at the sender's address. A wrong PIN, a
// missing session and a refused candidate are all answered with 200 "ok", so the sender cannot
// tell them apart.
QCoro::Task<SignalAnswer> ScreenServer::_handleCandidate(SignalRequest request)
{
    if (_pinThrottle.isLockedOut(request.peer))
        co_return plain(429, "Too Many Requests");

    // The form first: a malformed body fails whatever its PIN.
    CandidateBody body = parseCandidateBody(request.body, request.contentType);
    if (!protocol::pinMatches(body.json, pin)) {
        // The answer does not show it, but the guess counts towards the lockout and the PIN
        // renewal just as in an exchange.
        _noteWrongPin(request, body.guess);
        co_return plain(200, "ok");
    }
    if (!_pc && !_servingViewers)
        co_return plain(200, "ok"); // no session to apply it to yet

    rtc::IceCandidate candidate{body.fields.candidate, body.fields.sdpMid, body.fields.sdpMLineIndex};
    // To the connection of the viewer at that address, once its offer is in.
    const ViewerSessions::CandidateRoute route = _viewers.takeCandidate(request.peer, candidate, _nowMs());
    if (route.kind != ViewerSessions::CandidateRoute::apply)
        co_return plain(200, "ok"); // held for the viewer's own offer, or dropped

    QPointer<ScreenServer> self(this);
    try {
        auto pc = route.pc;
        auto adding = pc->addCandidate(std::move(candidate));
        co_await std::move(adding);
        // The viewer may have left or been replaced during the wait, so the candidate is credited
        // only if the session still has this connection.
        if (self && _viewers.isCurrent(route.id, pc))
            _viewers.noteApplied(route.id);
    } catch (const std::exception& e) {
        // Answered like any other: the sender learns nothing from a refusal.
        qCInfo(lcSignaling).noquote() << QStringLiteral("candidate refused: ") + QString::fromUtf8(e.what());
    }
    co_return plain(200, "ok");
}

QCoro::Task<> ScreenServer::_addHeldCandidates(rtc::PeerConnectionPtr pc, ViewerSessions::Id id)
{
    QPointer<ScreenServer> self(this);
    if (!_viewers.isCurrent(id, pc))
        co_return;
    // Tells the table that the offer is in and takes the candidates it held back. Without any, the
    // loop has nothing to do.
    std::vector<rtc::IceCandidate> held = _viewers.offerApplied(id).value_or(std::vector<rtc::IceCandidate>());
    for (rtc::IceCandidate& candidate : held) {
        try {
            auto adding = pc->addCandidate(std::move(candidate));
            co_await std::move(adding);
            if (self && _viewers.isCurrent(id, pc))
                _viewers.noteApplied(id);
        } catch (const std::exception& e) {
            // One refused candidate is logged and the rest are still tried, as another may lead to
            // a working path.
            qCInfo(lcSignaling).noquote() << QStringLiteral("held candidate refused: ") + QString::fromUtf8(e.what());
        }
        // Returns quietly when the session has ended; the exchange that called this then throws at
        // its own check.
        if (!self || !_viewers.isCurrent(id, pc))
            co_return;
    }
}

// ------------------------------------------------------------------ viewers

namespace {

// Closes a connection nobody waits for. The task is named (GCC 12: see
// utils/async.h).
QCoro::Task<> closeConnection(rtc::PeerConnectionPtr pc)
{
    // The pointer was passed by value, so this task keeps the connection alive until the close has
    // finished.
    auto closing = pc->close();
    co_await std::move(closing);
}

} // namespace

// Every state is recorded and may change the viewer count, but only failed and closed release the
// session from here. Other states are left to the expiry check in _sweepViewers.
void ScreenServer::_onViewerState(ViewerSessions::Id id, rtc::PeerConnectionState state)
{
    _viewers.noteState(id, state, _nowMs());
    _publishViewerCount();
    if (state == rtc::PeerConnectionState::failed || state == rtc::PeerConnectionState::closed) {
        // Not from inside the connection's own handler.
        QPointer<ScreenServer> self(this);
        // Runs from the event loop once the handler has returned, because releasing the connection
        // could otherwise destroy it in the middle of its own callback.
        QTimer::singleShot(0, this, [self, id] {
            if (self)
                self->_releaseViewer(id);
        });
    }
}

void ScreenServer::_sweepViewers()
{
    for (ViewerSessions::Id id : _viewers.expired(_nowMs()))
        _releaseViewer(id);
}

// May be asked for the same id more than once, as failed and closed each schedule a release. When
// the table has no connection to give back, only the count is refreshed.
void ScreenServer::_releaseViewer(ViewerSessions::Id id)
{
    rtc::PeerConnectionPtr pc = _viewers.release(id);
    _publishViewerCount();
    if (!pc)
        return;
    qCInfo(lcSignaling).noquote() << QStringLiteral("viewer released (") + rtc::toString(pc->connectionState())
                                             + QStringLiteral(")");
    // Without this the next viewer would be handed a connection that is being closed; with _pc
    // empty, _connectionForViewer builds a new one.
    if (pc == _pc)
        _pc = nullptr;
    _closeLater(std::move(pc));
}

// For callers that cannot or need not wait. The detached task takes over the pointer, and a null
// one is ignored.
void ScreenServer::_closeLater(rtc::PeerConnectionPtr pc)
{
    if (!pc)
        return;
    detach(closeConnection(std::move(pc)), "closing a viewer's peer connection");
}

void ScreenServer::_publishViewerCount()
{
    const int n = _viewers.connectedCount();
    // Set only on a real change, because this runs after every state change and most of those
    // leave the number as it was.
    if (viewerCount->value() != n)
        viewerCount->set(n);
}

std::vector<rtc::PeerConnectionPtr> ScreenServer::_connections() const
{
    std::vector<rtc::PeerConnectionPtr> all = _viewers.connections();
    // _pc is added only while no viewer holds it; otherwise it is already in the list and would be
    // sampled twice.
    if (_pc && !_viewers.holdsConnection(_pc))
        all.push_back(_pc);
    if (auto published = publisher->connection())
        all.push_back(published);
    return all;
}

// ------------------------------------------------------------------ capture

QCoro::Task<rtc::StreamPtr> ScreenServer::_captureDesktop()
{
    qCInfo(lcCapture).noquote() << QStringLiteral("enter _captureDesktop");
    auto listing = rtc::getDesktopSources(desktopSourceTypes());
    const std::vector<rtc::DesktopSource> sources = co_await std::move(listing);
    if (sources.empty())
        throw std::runtime_error("Desktop 无可用 screen/window source");
    // The chosen source, else the first one.
    auto chosen = sources.begin();
    if (_sessionSourceId) {
        // A chosen source that is no longer listed, such as a closed window, ends the start with
        // an error; sharing the first source instead could show something the user did not pick.
        chosen = std::find_if(sources.begin(), sources.end(),
                              [&](const rtc::DesktopSource& s) { return s.id == *_sessionSourceId; });
        if (chosen == sources.end())
            throw std::runtime_error("Desktop 无可用 screen/window source");
    }
    const rtc::DesktopSource& source = *chosen;
    qCInfo(lcCapture).noquote() << QStringLiteral("use source ") + source.name;

    // Sound is requested whatever _shareSound says, so that it can be switched on during the
    // share; _startSteps mutes the track when needed.
    auto capturing = rtc::getDisplayMedia(desktopConstraints(source.id, _sessionQuality, true));
    rtc::StreamPtr stream = co_await std::move(capturing);
    if (!stream || stream->getVideoTracks().empty()) {
        // A capture without a picture is useless here, but its other tracks are running and have
        // to be stopped before the error is thrown.
        if (stream) {
            for (const auto& track : stream->getTracks())
                track->stop();
        }
        throw std::runtime_error("Desktop 捕获成功但无 video track");
    }
    qCInfo(lcCapture).noquote() << QStringLiteral("Desktop capture success");
    co_return stream;
}

QCoro::Task<rtc::StreamPtr> ScreenServer::_captureCamera(ShareVideoSource source)
{
    // For a camera share _sessionSourceId is the camera's device id and no screen or window id;
    // unset, the facing side alone decides.
    auto capturing = rtc::getUserMedia(cameraConstraints(source, _sessionSourceId, _sessionQuality));
    rtc::StreamPtr stream = co_await std::move(capturing);
    if (!stream)
        throw rtc::EngineError("camera capture gave no stream");
    co_return stream;
}

// ------------------------------------------------------------------ sampler

void ScreenServer::_startStats()
{
    _cancelStatsTimer();
    QPointer<ScreenServer> self(this);
    // The sampler gets a function and not a fixed list, because viewers come and go during the
    // share. After the service has gone it returns an empty list.
    _statsTimer = startSenderSampler(
        this, [self]() -> std::vector<rtc::PeerConnectionPtr> {
            return self ? self->_connections() : std::vector<rtc::PeerConnectionPtr>();
        },
        stats);
}

// ------------------------------------------------------------------ seam

QCoro::Task<> ScreenServerSeam::openConnection()
{
    ScreenServer& server = _s; // read before the first wait: the seam may be a temporary
    QPointer<ScreenServer> self(&server);
    auto creating = rtc::PeerConnection::create(peerConfiguration());
    auto pc = co_await std::move(creating);
    if (!self)
        co_return;
    // Sets the same two fields as _startSteps but captures nothing, so exchanges can be served on
    // a connection without tracks.
    server._pc = std::move(pc);
    server._servingViewers = true;
}

} // namespace lumen

#include "moc_screen_server.cpp"

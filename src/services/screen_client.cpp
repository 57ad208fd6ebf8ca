#include "services/screen_client.h"

#include "protocol/protocol.h"
#include "services/http_client.h"
#include "services/link_sampler.h"
#include "utils/async.h"
#include "utils/log.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace lumen {

namespace {

const QString kPrefix = QStringLiteral("===启动Lumenframe客户端");
constexpr int kPruneIntervalMs = 3000;
constexpr qint64 kMaxAgeSeconds = 5;

void log(const QString& message)
{
    qCInfo(lcClient).noquote() << kPrefix + message;
}

// Raised in a connection attempt whose connection was dropped (disconnect,
// dispose or the client's end) while it waited.
class AttemptEnded : public std::runtime_error {
public:
    AttemptEnded() : std::runtime_error("connection attempt ended: the connection was closed meanwhile") {}
};

// Starts closing a peer connection without waiting; its handlers are
// detached first so that nothing of it reaches us any more.
void closeSoon(const rtc::PeerConnectionPtr& pc)
{
    if (!pc)
        return;
    pc->onIceCandidate = nullptr;
    pc->onTrack = nullptr;
    pc->onConnectionStateChange = nullptr;
    detach(pc->close(), "client: closing the peer connection");
}

// The viewer's peer connection options: no ICE servers, unified-plan SDP.
// (Built outside the coroutines, whose awaited tasks are named; GCC 12: see utils/async.h.)
rtc::Json peerConfiguration()
{
    return rtc::Json{{"iceServers", rtc::Json::array()}, {"sdpSemantics", "unified-plan"}};
}

// One candidate request. Its answer is not looked at, and a failure of any
// kind is dropped: no log line, no retry.
QCoro::Task<> sendCandidate(QPointer<HttpClient> http, QString url, QByteArray body, QPointer<QObject> attempt)
{
    if (!http || !attempt)
        co_return;
    try {
        auto posting = http->postJson(std::move(url), std::move(body), kCandidateTimeLimit, attempt);
        co_await std::move(posting);
    } catch (...) {
    }
}

qint64 steadyMs()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

} // namespace

ScreenClient::ScreenClient(std::function<void()> onUpdate, QObject* parent)
    : QObject(parent)
    , stats(new ObservableStats(RtcStats::zero(), this))
    , onUpdate(std::move(onUpdate))
    , _now([] { return QDateTime::currentDateTime(); })
    , _monotonicMs(&steadyMs)
    , _http(new HttpClient(this))
{
    _malformedLines.perWindow = discovery::kMalformedLinesPerWindow;
    _malformedLines.suffixFormat = QStringLiteral(" (+%1 dropped)");
    _newDeviceLines.perWindow = discovery::kNewDeviceLinesPerWindow;
    _newDeviceLines.suffixFormat = QStringLiteral(" (+%1 more)");
    detach(_startDiscovery(), "client: discovery");
}

ScreenClient::~ScreenClient()
{
    // The owner normally disposed us; whatever is still open goes now. The
    // socket and the timers are children and go with us.
    _disposed = true;
    ++_generation;
    delete _attempt;
    closeSoon(std::exchange(_pc, nullptr));
}

// ------------------------------------------------------------------ discovery

QCoro::Task<> ScreenClient::_startDiscovery()
{
    QPointer<ScreenClient> self(this);
    // Construction completes before the socket is bound.
    auto nextTurn = sleepFor(std::chrono::milliseconds(0));
    co_await std::move(nextTurn);
    if (!self || _disposed)
        co_return; // disposed before the bind: nothing is bound

    auto* socket = new QUdpSocket(this);
    if (!socket->bind(QHostAddress::AnyIPv4, protocol::kDiscoveryPort,
                      QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        const QString error = socket->errorString();
        delete socket;
        throw std::runtime_error(
            QStringLiteral("cannot listen on UDP port %1: %2").arg(protocol::kDiscoveryPort).arg(error).toStdString());
    }
    if (_disposed) {
        // A bind that completed after the disposal is closed at once.
        socket->close();
        socket->deleteLater();
        co_return;
    }
    _socket = socket;
    log(QStringLiteral("监听 8888==="));

    connect(socket, &QUdpSocket::readyRead, this, &ScreenClient::_readDatagrams);
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket](QAbstractSocket::SocketError) {
        reportUnhandled(QStringLiteral("client: discovery socket"),
                        std::make_exception_ptr(std::runtime_error(socket->errorString().toStdString())));
    });

    _pruneTimer = new QTimer(this);
    _pruneTimer->setInterval(kPruneIntervalMs);
    connect(_pruneTimer, &QTimer::timeout, this, &ScreenClient::_prune);
    _pruneTimer->start();

    // Datagrams that arrived between the bind and the connection above.
    if (socket->hasPendingDatagrams())
        QTimer::singleShot(0, this, &ScreenClient::_readDatagrams);
}

void ScreenClient::_readDatagrams()
{
    // Each pending datagram is handled on its own, in order of arrival. After
    // a bounded number the loop gets a turn for other work; the socket, which
    // still holds datagrams, reports them again on the next turn.
    for (int handled = 0; handled < discovery::kDatagramsPerTurn && _socket && _socket->hasPendingDatagrams();
         ++handled) {
        const QNetworkDatagram datagram = _socket->receiveDatagram();
        if (!datagram.isValid())
            return;
        _handleAnnouncement(datagram.data());
    }
}

void ScreenClient::_handleAnnouncement(const QByteArray& datagram)
{
    if (_disposed)
        return;
    try {
        const auto announcement = protocol::parseAnnouncement(datagram);
        if (!announcement)
            return; // "ip" or "pin" absent or null: ignored silently
        const QString& ip = announcement->ip;
        if (!protocol::isDottedIPv4(ip))
            throw protocol::ProtocolError("the announced address is not a dotted IPv4 address");
        const QDateTime now = _now();
        const qint64 nowMs = _monotonicMs();
        if (_reconnecting && ip == _ip
            && (!_seenAtMs.contains(ip) || nowMs - _seenAtMs.value(ip) >= reconnect::kHeardAgainAfterMs))
            QTimer::singleShot(0, this, [this] { _sharerHeardAgain(); });
        if (DiscoveredDevice* known = devices.find(ip)) {
            known->lastSeen = now;
            _seenAtMs.insert(ip, nowMs);
        } else {
            if (devices.size() >= discovery::kMaxDevices)
                return; // the table is full: a new address waits until entries age out
            devices.add(DiscoveredDevice{ip, now});
            _seenAtMs.insert(ip, nowMs);
            _limitedLog(_newDeviceLines, QStringLiteral("接收到 ") + ip);
        }
        if (onUpdate)
            onUpdate();
    } catch (...) {
        _limitedLog(_malformedLines, QStringLiteral("接异常 ") + errorText(std::current_exception()));
    }
}

void ScreenClient::_limitedLog(LineLimit& limit, const QString& message)
{
    const qint64 now = _monotonicMs();
    if (limit.windowStart < 0 || now - limit.windowStart >= discovery::kLogWindowMs) {
        _endLogWindow(limit);
        if (limit.held == 0 && limit.written == 0)
            limit.windowStart = now;
    }
    if (limit.written < limit.perWindow) {
        ++limit.written;
        log(message);
        return;
    }
    ++limit.held;
    limit.lastHeld = message;
    // The lines held are told of when the window ends, also when nothing
    // else arrives by then.
    if (!limit.timer) {
        limit.timer = new QTimer(this);
        limit.timer->setSingleShot(true);
        connect(limit.timer, &QTimer::timeout, this, [this, &limit] { _endLogWindow(limit); });
    }
    if (!limit.timer->isActive()) {
        const qint64 left = limit.windowStart + discovery::kLogWindowMs - now;
        limit.timer->start(static_cast<int>(std::clamp<qint64>(left, 0, discovery::kLogWindowMs)));
    }
}

void ScreenClient::_endLogWindow(LineLimit& limit)
{
    limit.written = 0;
    if (limit.timer)
        limit.timer->stop();
    if (limit.held == 0)
        return;
    // One line for the lines held back, which opens the next window.
    const QString line = limit.lastHeld + limit.suffixFormat.arg(limit.held);
    limit.held = 0;
    limit.lastHeld.clear();
    limit.windowStart = _monotonicMs();
    limit.written = 1;
    if (!_disposed)
        log(line);
}

void ScreenClient::_prune()
{
    if (_disposed)
        return;
    const qint64 nowMs = _monotonicMs();
    // Age in whole seconds, the fraction dropped toward zero.
    devices.removeIf([&](const DiscoveredDevice& d) {
        if ((nowMs - _seenAtMs.value(d.ip, nowMs)) / 1000 <= kMaxAgeSeconds)
            return false;
        _seenAtMs.remove(d.ip);
        return true;
    });
    try {
        if (onUpdate)
            onUpdate();
    } catch (...) {
        reportUnhandled(QStringLiteral("client: pruning"), std::current_exception());
    }
}

void ScreenClient::_stopDiscovery()
{
    if (_socket) {
        _socket->close();
        _socket->deleteLater();
        _socket = nullptr;
    }
    if (_pruneTimer) {
        _pruneTimer->stop();
        _pruneTimer->deleteLater();
        _pruneTimer = nullptr;
    }
}

// ----------------------------------------------------------------- connection

QCoro::Task<> ScreenClient::connectTo(DiscoveredDevice device, QString pin)
{
    QPointer<ScreenClient> self(this);

    // A connection left from an earlier failed attempt is closed first, so
    // that its candidate handler stops posting to its sharer; so is an
    // attempt to bring back an earlier one.
    _cancelAttempt();
    delete _reconnectTimer;
    _reconnectTimer = nullptr;
    _reconnecting = false;
    closeSoon(std::exchange(_pc, nullptr));
    delete _attempt;
    const std::uint64_t generation = ++_generation;
    _established = false;
    _lossReported = false;
    _lostEarly = false;
    _ip = device.ip;
    _pin = pin;
    // Everything this attempt sends is aborted when its connection is dropped.
    QPointer<QObject> attempt = new QObject(this);
    _attempt = attempt;

    // After every wait: stop when the client went away or its connection was
    // dropped meanwhile; `pc` is then closed unless it is still ours.
    rtc::PeerConnectionPtr pc;
    auto ensureCurrent = [&] {
        if (!self || _generation != generation) {
            if (!self || _pc != pc)
                closeSoon(pc);
            throw AttemptEnded();
        }
    };

    auto creating = rtc::PeerConnection::create(peerConfiguration());
    pc = co_await std::move(creating);
    ensureCurrent();
    _pc = pc;
    pc->onConnectionStateChange = [this, self, weak = std::weak_ptr<rtc::PeerConnection>(pc),
                                   generation](rtc::PeerConnectionState state) {
        if (self)
            _connectionStateChanged(weak.lock(), generation, state);
    };

    log(QStringLiteral("接收到 正在连接 ") + device.ip);
    auto negotiating = _negotiate(pc, device.ip, pin, attempt, kExchangeTimeLimit, ensureCurrent, &log);
    co_await std::move(negotiating);
    ensureCurrent();

    _startStats();
    _established = true;
    if (_lostEarly) {
        // Lost before the caller heard of the connection: it hears of both,
        // in that order.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (_generation == generation && _established && !_lossReported)
                    _beginReconnect();
            },
            Qt::QueuedConnection);
    }
}

QCoro::Task<> ScreenClient::_negotiate(rtc::PeerConnectionPtr pc, QString ip, QString pin, QPointer<QObject> attempt,
                                       std::chrono::milliseconds exchangeLimit, std::function<void()> ensureCurrent,
                                       std::function<void(const QString&)> step)
{
    step(QStringLiteral("正在设置接收端参数"));

    auto addingVideo = pc->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly);
    co_await std::move(addingVideo);
    ensureCurrent();
    auto addingAudio = pc->addTransceiver(QStringLiteral("audio"), rtc::TransceiverDirection::recvonly);
    co_await std::move(addingAudio);
    ensureCurrent();

    pc->onTrack = [self = QPointer<ScreenClient>(this)](const rtc::TrackEvent& event) {
        if (!self)
            return;
        if (event.track && event.track->kind() == QLatin1String("audio")) {
            event.track->setEnabled(!self->_soundMuted);
            std::erase_if(self->_soundTracks, [](const auto& t) { return t.expired(); });
            self->_soundTracks.push_back(event.track);
        }
        if (!event.streams.empty())
            self->_setRemoteStream(event.streams.front());
    };

    step(QStringLiteral("接收到 正在连接 ") + ip + QStringLiteral(" 进行ice处理"));

    const QString iceUrl = protocol::signalingUrl(ip, protocol::kIcePath);
    pc->onIceCandidate = [http = QPointer<HttpClient>(_http), attempt, iceUrl, pin](const rtc::IceCandidate& candidate) {
        const QByteArray body = protocol::buildCandidateRequest(
            pin, protocol::CandidateFields{candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex});
        detach(sendCandidate(http, iceUrl, body, attempt), "client: candidate request");
    };

    auto creatingOffer = pc->createOffer();
    const rtc::SessionDescription offer = co_await std::move(creatingOffer);
    ensureCurrent();
    auto settingLocal = pc->setLocalDescription(offer);
    co_await std::move(settingLocal);
    ensureCurrent();

    step(QStringLiteral("接收到 正在连接 ") + ip + QStringLiteral(" 进行exchange交互"));

    const QString exchangeUrl = protocol::signalingUrl(ip, protocol::kExchangePath);
    const QByteArray exchangeBody = protocol::buildExchangeRequest(pin, offer.sdp.value_or(QString()));
    auto exchanging = _http->postJson(exchangeUrl, exchangeBody, exchangeLimit, attempt);
    HttpBody answer;
    try {
        answer = co_await std::move(exchanging);
    } catch (const HttpError& e) {
        if (e.kind != HttpError::Kind::cancelled)
            throw;
    }
    ensureCurrent(); // a cancelled request belongs to a dropped connection

    const protocol::Json body = std::holds_alternative<QString>(answer)
        ? protocol::parseJson(std::get<QString>(answer).toUtf8())
        : std::get<protocol::Json>(answer);
    const protocol::DescriptionFields fields = protocol::parseExchangeAnswer(body);
    rtc::SessionDescription description;
    description.sdp = fields.sdp;
    description.type = fields.type;
    auto settingRemote = pc->setRemoteDescription(std::move(description));
    co_await std::move(settingRemote);
    ensureCurrent();
}

void ScreenClient::_connectionStateChanged(const rtc::PeerConnectionPtr& pc, std::uint64_t generation,
                                           rtc::PeerConnectionState state)
{
    if (!pc || pc != _pc || generation != _generation || _disposed)
        return;
    if (_reconnecting) {
        // The engine found its sharer again by itself: no new exchange is
        // needed, unless one has already taken the sharer's session over.
        if (state == rtc::PeerConnectionState::connected && !_attemptAnswered) {
            _cancelAttempt();
            log(QStringLiteral("连接已恢复 ") + _ip);
            _endReconnect(LinkEvent::restored);
        }
        return;
    }
    // The sharer sends video and its reports without pause, so a connection
    // that hears nothing from it for a few seconds (disconnected) has lost
    // its sharer: it stopped, or the link is gone. That, failed and closed
    // start the attempts to bring it back; the engine's own failed comes
    // much later.
    if (state != rtc::PeerConnectionState::disconnected && state != rtc::PeerConnectionState::failed
        && state != rtc::PeerConnectionState::closed)
        return;
    if (!_established) {
        _lostEarly = true;
        return;
    }
    if (_lossReported)
        return;
    _beginReconnect();
}

// ------------------------------------------------------------- reconnection

void ScreenClient::_emit(LinkEvent event)
{
    if (onLinkEvent) {
        auto handler = onLinkEvent; // the handler may end the connection
        handler(event);
    }
}

void ScreenClient::_beginReconnect()
{
    _lossReported = true;
    _reconnecting = true;
    _lostAtMs = _monotonicMs();
    _pauseIndex = 0;
    log(QStringLiteral("连接中断，正在重新连接 ") + _ip);
    _scheduleAttempt();
    _emit(LinkEvent::interrupted);
}

void ScreenClient::_scheduleAttempt()
{
    if (!_reconnecting)
        return;
    const qint64 left = _lostAtMs + _giveUpAfter.count() - _monotonicMs();
    if (left <= 0) {
        log(QStringLiteral("重新连接失败 ") + _ip);
        _endReconnect(LinkEvent::givenUp);
        return;
    }
    constexpr int last = int(std::size(reconnect::kPauses)) - 1;
    const qint64 pause = reconnect::kPauses[std::min(_pauseIndex, last)].count();
    ++_pauseIndex;
    if (!_reconnectTimer) {
        _reconnectTimer = new QTimer(this);
        _reconnectTimer->setSingleShot(true);
        connect(_reconnectTimer, &QTimer::timeout, this, &ScreenClient::_startAttempt);
    }
    // At the limit at the latest, which then ends the attempts.
    _reconnectTimer->start(static_cast<int>(std::min(pause, left)));
}

void ScreenClient::_startAttempt()
{
    if (!_reconnecting)
        return;
    if (_reconnectTimer)
        _reconnectTimer->stop();
    _cancelAttempt();
    if (_monotonicMs() - _lostAtMs >= _giveUpAfter.count()) {
        _scheduleAttempt(); // ends them
        return;
    }
    detach(_attemptOnce(_generation, ++_attemptToken), "client: reconnection attempt");
}

void ScreenClient::_cancelAttempt()
{
    ++_attemptToken;
    _attemptAnswered = false;
    delete _reconnectAttempt; // aborts its requests
}

void ScreenClient::_endReconnect(LinkEvent event)
{
    _reconnecting = false;
    if (_reconnectTimer)
        _reconnectTimer->stop();
    if (event != LinkEvent::restored)
        _cancelAttempt();
    else
        _lossReported = false; // a later loss is a loss again
    _emit(event);
}

void ScreenClient::_sharerHeardAgain()
{
    // An attempt that has its answer is connecting: it goes on. Otherwise
    // the pause (or an attempt stuck on a link that was away) ends now.
    if (_reconnecting && !_attemptAnswered)
        _startAttempt();
}

QCoro::Task<> ScreenClient::_attemptOnce(std::uint64_t generation, std::uint64_t token)
{
    QPointer<ScreenClient> self(this);
    QPointer<QObject> attempt = new QObject(this);
    _reconnectAttempt = attempt;

    rtc::PeerConnectionPtr pc;
    auto ensureCurrent = [&] {
        if (!self || _generation != generation || _attemptToken != token || !_reconnecting) {
            closeSoon(pc);
            throw AttemptEnded();
        }
    };
    const QString ip = _ip;
    const QString pin = _pin;
    try {
        auto creating = rtc::PeerConnection::create(peerConfiguration());
        pc = co_await std::move(creating);
        ensureCurrent();
        auto negotiating = _negotiate(pc, ip, pin, attempt, reconnect::kExchangeTimeLimit, ensureCurrent,
                                      [](const QString&) {});
        co_await std::move(negotiating);
        _attemptAnswered = true; // the sharer now serves this connection
        // Connected within the limit, or the attempt failed.
        qint64 waited = 0;
        for (;;) {
            const rtc::PeerConnectionState state = pc->connectionState();
            if (state == rtc::PeerConnectionState::connected)
                break;
            if (state == rtc::PeerConnectionState::failed || state == rtc::PeerConnectionState::closed
                || waited >= reconnect::kConnectTimeLimit.count())
                throw std::runtime_error("the new connection did not come up");
            auto pausing = sleepFor(std::chrono::milliseconds(50));
            co_await std::move(pausing);
            waited += 50;
            ensureCurrent();
        }
    } catch (const AttemptEnded&) {
        co_return; // cancelled: whoever ended it goes on
    } catch (...) {
        if (!self || _generation != generation || _attemptToken != token || !_reconnecting) {
            closeSoon(pc);
            co_return;
        }
        closeSoon(pc);
        _cancelAttempt(); // its candidate requests too
        const std::exception_ptr failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const HttpError& e) {
            if (e.kind == HttpError::Kind::status && e.status == 403) {
                log(QStringLiteral("投屏码已更改 ") + ip);
                _endReconnect(LinkEvent::pinChanged);
                co_return;
            }
        } catch (...) {
        }
        _scheduleAttempt();
        co_return;
    }

    // The new connection takes the old one's place.
    closeSoon(std::exchange(_pc, pc));
    delete _attempt;
    _attempt = attempt;
    _reconnectAttempt = nullptr;
    pc->onConnectionStateChange = [this, self, weak = std::weak_ptr<rtc::PeerConnection>(pc),
                                   generation](rtc::PeerConnectionState state) {
        if (self)
            _connectionStateChanged(weak.lock(), generation, state);
    };
    _startStats();
    log(QStringLiteral("连接已恢复 ") + ip);
    _endReconnect(LinkEvent::restored);
}

QCoro::Task<> ScreenClient::disconnect()
{
    _disconnectInternal();
    co_return;
}

void ScreenClient::_disconnectInternal()
{
    ++_generation;
    _established = false;
    _reconnecting = false;
    delete _reconnectTimer;
    _reconnectTimer = nullptr;
    _cancelAttempt();
    _pin.clear();
    delete _attempt; // aborts the requests of an attempt under way
    if (_statsTimer) {
        _statsTimer->stop();
        delete _statsTimer; // a tick still waiting for its figures then publishes nothing
        _statsTimer = nullptr;
    }
    stats->set(RtcStats::zero());
    _setRemoteStream(nullptr);
    closeSoon(std::exchange(_pc, nullptr));
}

void ScreenClient::_setRemoteStream(rtc::StreamPtr stream)
{
    if (stream == _remoteStream)
        return;
    _remoteStream = std::move(stream);
    emit remoteStreamChanged();
}

void ScreenClient::dispose()
{
    log(QStringLiteral("停止"));
    _disposed = true;
    _stopDiscovery();
    log(QStringLiteral("广播接收"));
    _disconnectInternal();
    log(QStringLiteral("清理内部资源完成"));
}

void ScreenClient::_startStats()
{
    if (_statsTimer) {
        _statsTimer->stop();
        delete _statsTimer;
        _statsTimer = nullptr;
    }
    _statsTimer = startLinkSampler(this, SamplerSide::receiver, [this] { return _pc; }, stats);
}

} // namespace lumen

namespace lumen {

int ScreenClientSeam::pendingRequests() const { return _c._http->pendingRequests(); }

void ScreenClient::setSoundMuted(bool muted)
{
    _soundMuted = muted;
    for (const auto& weak : _soundTracks)
        if (auto track = weak.lock())
            track->setEnabled(!muted);
}

} // namespace lumen

/*
 * Keeps a stream published to a WHIP server and publishes it again when the connection is lost.
 * start launches _runSessions, which awaits _attempt for the whole handshake; later the
 * connection's state callback calls _lost, which launches _runSessions again in its retrying form.
 * These coroutines overlap, and the counter _run keeps them apart: start, stop, _lost and the
 * destructor raise it, and work that holds an older number withdraws when it resumes. After a wait
 * the QPointer is tested before _run, because the publisher itself may be gone.
 */
#include "services/whip_publisher.h"

#include "rtc/ice_candidates.h"
#include "utils/async.h"
#include "utils/log.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <algorithm>

namespace lumen {

namespace {

// The pauses before the attempts to bring a lost session back (as the
// viewer's); every later one waits the last.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

// A session up this long was a success: its loss starts reconnection afresh.
constexpr std::chrono::seconds kStableAfter{10};

void publishLog(const QString& message) { qCInfo(lcPublish).noquote() << message; }

// The first value of an attribute line ("a=<name>:<value>") of an SDP.
QString sdpValue(const QString& sdp, const QString& name)
{
    // Only the first match counts, whether it stands at session level or in the first media
    // section that has it. A missing attribute gives an empty string.
    const QRegularExpression re(QStringLiteral("(?:^|\\n)a=%1:([^\\r\\n]*)").arg(QRegularExpression::escape(name)));
    return re.match(sdp).captured(1).trimmed();
}

// The candidate lines of an SDP, without "a=".
QSet<QString> sdpCandidates(const QString& sdp)
{
    // The "a=" is left off so that the entries have the form of the strings onIceCandidate
    // delivers, which are looked up in this set.
    QSet<QString> out;
    static const QRegularExpression re(QStringLiteral("(?:^|\\n)a=(candidate:[^\\r\\n]*)"));
    auto it = re.globalMatch(sdp);
    while (it.hasNext())
        out.insert(it.next().captured(1).trimmed());
    return out;
}

// Ends a connection nobody waits for.
void closeLater(rtc::PeerConnectionPtr pc)
{
    if (!pc)
        return;
    // The handlers capture the publisher, so they are removed before closing: an event during
    // close() could otherwise reach a publisher that has moved on or been destroyed.
    pc->onConnectionStateChange = nullptr;
    pc->onIceCandidate = nullptr;
    // The connection is passed as a parameter, not captured, so the coroutine owns it until
    // close() is done, although the lambda itself is a temporary.
    detach([](rtc::PeerConnectionPtr pc) -> QCoro::Task<> { co_await pc->close(); }(std::move(pc)), "publish: close");
}

// Thrown by _attempt when its run is outdated. _runSessions then ends without a log line or a
// state change, since the state belongs to the newer run.
struct Superseded : std::runtime_error {
    Superseded() : std::runtime_error("publishing was stopped or started again") {}
};

} // namespace

QString toString(WhipPublisher::State state)
{
    switch (state) {
    case WhipPublisher::State::off: return QStringLiteral("off");
    case WhipPublisher::State::connecting: return QStringLiteral("connecting");
    case WhipPublisher::State::published: return QStringLiteral("published");
    case WhipPublisher::State::retrying: return QStringLiteral("retrying");
    case WhipPublisher::State::failed: return QStringLiteral("failed");
    }
    return {};
}

WhipPublisher::WhipPublisher(ConnectionMaker makeConnection, QObject* parent)
    : QObject(parent), _makeConnection(std::move(makeConnection)), _http(new WhipHttp(this))
{
}

WhipPublisher::~WhipPublisher()
{
    // Only the connection is closed here. The DELETE for the server's session comes from stop, so
    // await that first if the session should end cleanly on the server.
    ++_run;
    closeLater(std::exchange(_pc, nullptr));
}

void WhipPublisher::_setState(State state)
{
    if (_state == state)
        return;
    // Set before the signal, so that a listener reads the new state.
    _state = state;
    emit stateChanged();
}

// Does not raise _run. After a failed attempt _runSessions goes on with the same number, and it is
// the removal of the handlers in closeLater that keeps the old connection from feeding the next
// one.
void WhipPublisher::_dropConnection()
{
    closeLater(std::exchange(_pc, nullptr));
    // The member is emptied as it is handed over, so a session is not deleted twice and late
    // candidates find no address to go to.
    if (_resource.isValid())
        detach(_deleteResource(std::exchange(_resource, QUrl())), "publish: delete");
    _pendingCandidates.clear();
}

void WhipPublisher::start(WhipTarget target)
{
    const std::uint64_t run = ++_run;
    // Has to come before _target is replaced: the deletion copies the token as it starts, and it
    // needs the one the old session was made with.
    _dropConnection();
    _target = std::move(target);
    _failure.clear();
    // ICE servers learned from the previous server must not carry over to a new target.
    _iceServers = rtc::Json::array();
    _publishedAt = {};
    _retryRounds = 0;
    if (const QString problem = whipUrlProblem(_target.endpoint); !problem.isEmpty()) {
        // A bad address fails at once, without a coroutine or a retry, so publishFailed is emitted
        // before start returns.
        _failure = problem;
        publishLog(QStringLiteral("无法发布到服务器: ") + problem);
        _setState(State::failed);
        emit publishFailed(problem);
        return;
    }
    _setState(State::connecting);
    detach(_runSessions(run, false), "publish");
}

// The state is off before the DELETE is sent, so listeners need not wait for the server. If the
// offer is still under way there is no resource yet; _attempt then deletes the session itself when
// the answer arrives.
QCoro::Task<> WhipPublisher::stop()
{
    ++_run;
    closeLater(std::exchange(_pc, nullptr));
    _pendingCandidates.clear();
    const QUrl resource = std::exchange(_resource, QUrl());
    _setState(State::off);
    if (resource.isValid()) {
        auto deleting = _deleteResource(resource);
        co_await std::move(deleting);
    }
}

QCoro::Task<> WhipPublisher::_deleteResource(QUrl resource)
{
    QPointer<WhipPublisher> self(this);
    // Copied before the wait, because start may put another target into _target while the request
    // is running.
    auto* http = _http;
    const QString token = _target.token;
    try {
        auto sending = http->send(QByteArrayLiteral("DELETE"), resource, token, {}, {}, whip::kDeleteTimeLimit);
        const WhipReply reply = co_await std::move(sending);
        // Whatever the outcome, it is only logged; neither a refusal nor an exception from send
        // reaches the caller.
        if (reply.status < 200 || reply.status > 299)
            publishLog(QStringLiteral("删除发布会话: 服务器回答 %1").arg(reply.status));
        else
            publishLog(QStringLiteral("已删除发布会话"));
    } catch (const std::exception& e) {
        if (self)
            publishLog(QStringLiteral("删除发布会话失败: ") + QString::fromUtf8(e.what()));
    }
}

// With `again` false there is a single attempt without a pause, and its failure is final. With
// `again` true, attempts repeat after growing pauses until one succeeds or the time is up.
QCoro::Task<> WhipPublisher::_runSessions(std::uint64_t run, bool again)
{
    QPointer<WhipPublisher> self(this);
    // A session lost soon after it was up counts as a failed attempt of the
    // same reconnection: the pauses grow, and the limit runs on.
    const auto began = again ? _retryBegan : std::chrono::steady_clock::now();
    for (std::size_t n = again ? _retryRounds : 0;; ++n) {
        if (again) {
            // Stored before the attempt so that a session lost soon afterwards continues the
            // series: success at n = 1 leaves 2 here, and the next run starts at n = 2 with a
            // pause of 2000 ms. From n = 3 on the pause stays at 3000 ms.
            _retryRounds = n + 1;
            const auto pause = kRetryPauses[std::min(n, std::size(kRetryPauses) - 1)];
            co_await sleepFor(pause);
            if (!self || run != _run)
                co_return;
        }
        QString reason;
        try {
            auto attempt = _attempt(run);
            co_await std::move(attempt);
        } catch (const Superseded&) {
            co_return;
        } catch (const std::exception& e) {
            reason = QString::fromUtf8(e.what());
        }
        // An outdated attempt can also end in an ordinary error, for example when stop closed its
        // connection. Such an error must not be reported as a failure of the current run.
        if (!self || run != _run)
            co_return;
        if (reason.isEmpty()) {
            publishLog(QStringLiteral("已发布到 ") + host());
            _publishedAt = std::chrono::steady_clock::now();
            _setState(State::published);
            co_return;
        }
        _dropConnection();
        // The time runs from the loss, not from this attempt, and is read only after a failure, so
        // an attempt begun just inside the limit still runs to its end.
        const bool giveUp = !again || std::chrono::steady_clock::now() - began >= _giveUpAfter;
        if (giveUp) {
            _failure = reason;
            publishLog(QStringLiteral("无法发布到服务器: ") + reason);
            _setState(State::failed);
            emit publishFailed(reason);
            co_return;
        }
        publishLog(QStringLiteral("重新发布失败: ") + reason);
    }
}

void WhipPublisher::_lost(std::uint64_t run)
{
    // While a session is still connecting, _attempt notices the failure in its own loop, so only a
    // published one is handled here.
    if (run != _run || _state != State::published)
        return;
    publishLog(QStringLiteral("与服务器的连接已断开，重新发布"));
    // A session that lasted 4 s after two retry rounds keeps its start time and its count; one
    // that lasted 10 s begins again with the shortest pause and the full time.
    const auto now = std::chrono::steady_clock::now();
    // (The first loss since the start always begins a reconnection of its own.)
    if (now - _publishedAt >= kStableAfter || _retryRounds == 0) {
        _retryBegan = now;
        _retryRounds = 0;
    }
    // Raised before the connection is dropped, so that timers and candidates of the lost session
    // are ignored. If a listener calls stop or start from stateChanged, `next` is outdated and the
    // run launched below ends after its pause.
    const std::uint64_t next = ++_run;
    _dropConnection();
    _setState(State::retrying);
    detach(_runSessions(next, true), "publish: retry");
}

QCoro::Task<> WhipPublisher::_attempt(std::uint64_t run)
{
    QPointer<WhipPublisher> self(this);
    auto current = [&] {
        if (!self || run != _run)
            throw Superseded();
    };
    auto making = _makeConnection(_iceServers);
    rtc::PeerConnectionPtr pc = co_await std::move(making);
    if (!self || run != _run) {
        // _pc does not hold this connection yet, so nothing else would close it.
        closeLater(pc);
        throw Superseded();
    }
    _pc = pc;
    // The server is lost when the connection fails, or stays disconnected
    // (nothing heard from the server) for kLostAfter.
    pc->onConnectionStateChange = [this, run](rtc::PeerConnectionState state) {
        if (state == rtc::PeerConnectionState::failed) {
            _lost(run);
        } else if (state == rtc::PeerConnectionState::disconnected) {
            // A disconnected connection may recover by itself, so its state is looked at again
            // when the time is up. The run is compared as well, since _pc may be another
            // connection by then.
            QTimer::singleShot(whip::kLostAfter, this, [this, run] {
                if (run == _run && _pc && _pc->connectionState() == rtc::PeerConnectionState::disconnected)
                    _lost(run);
            });
        }
    };
    pc->onIceCandidate = [this, run](const rtc::IceCandidate& c) {
        // Skips an event without a candidate and candidates that the posted offer already
        // contains. Until the server has answered there is no resource to send the others to, so
        // they are queued.
        if (run != _run || !c.candidate || _offered.contains(*c.candidate))
            return;
        if (_resource.isValid())
            detach(_trickle(run, *c.candidate), "publish: trickle");
        else
            _pendingCandidates << *c.candidate;
    };

    auto offering = pc->createOffer();
    const rtc::SessionDescription offer = co_await std::move(offering);
    current();
    auto setting = pc->setLocalDescription(offer);
    co_await std::move(setting);
    current();
    auto gathering = rtc::withGatheredCandidates(pc, offer.sdp.value_or(QString()), whip::kGatherLimit);
    const QString sdp = co_await std::move(gathering);
    current();
    // Taken from the gathered SDP that is about to be posted, because _trickle must quote the same
    // ICE credentials and mid the server received.
    _offered = sdpCandidates(sdp);
    _iceUfrag = sdpValue(sdp, QStringLiteral("ice-ufrag"));
    _icePwd = sdpValue(sdp, QStringLiteral("ice-pwd"));
    _mid = sdpValue(sdp, QStringLiteral("mid"));

    // The profile is added only to the text that is posted; the local description set above
    // remains the engine's own offer.
    auto posting = _http->send(QByteArrayLiteral("POST"), _target.endpoint, _target.token,
                               QByteArrayLiteral("application/sdp"), withH264ProfileLevel(sdp).toUtf8(),
                               _offerTimeLimit);
    const WhipReply reply = co_await std::move(posting);
    if (!self || run != _run) {
        // Stopped while the offer was under way: the session it made goes.
        if (self && reply.status == 201 && whipResource(reply).isValid())
            detach(_deleteResource(whipResource(reply)), "publish: delete");
        throw Superseded();
    }
    if (const QString problem = whipAnswerProblem(reply); !problem.isEmpty()) {
        // A 201 means the server has opened a session even though its answer is of no use here, so
        // it is deleted instead of being left behind.
        if (reply.status == 201 && whipResource(reply).isValid())
            detach(_deleteResource(whipResource(reply)), "publish: delete");
        throw WhipError(problem.toStdString());
    }
    // From here on onIceCandidate sends directly instead of queueing.
    _resource = whipResource(reply);
    // This connection was made before the list was known. An answer without servers leaves the
    // earlier list in place.
    if (const rtc::Json servers = whipIceServers(reply); !servers.empty())
        _iceServers = servers; // for the connections after this one
    _trickles = whipAcceptsTrickle(reply);
    _etag = QString::fromUtf8(reply.header("ETag"));
    publishLog(QStringLiteral("服务器接受了发布，会话 ") + _resource.path());

    const rtc::SessionDescription answer {QString::fromUtf8(reply.body), QStringLiteral("answer")};
    auto answering = pc->setRemoteDescription(answer);
    co_await std::move(answering);
    current();
    // The queue is emptied by the exchange before anything is sent, so no candidate stays behind
    // for a later session.
    for (const QString& c : std::exchange(_pendingCandidates, {}))
        detach(_trickle(run, c), "publish: trickle");

    const auto deadline = std::chrono::steady_clock::now() + whip::kConnectTimeLimit;
    // The state is polled every 50 ms. Failure and timeout throw, which makes _runSessions drop
    // the session and decide about another attempt; returning normally means connected.
    while (pc->connectionState() != rtc::PeerConnectionState::connected) {
        if (pc->connectionState() == rtc::PeerConnectionState::failed)
            throw WhipError("the connection to the server failed");
        if (std::chrono::steady_clock::now() >= deadline)
            throw WhipError(QStringLiteral("the connection to the server was not up within %1 s")
                                .arg(whip::kConnectTimeLimit.count() / 1000)
                                .toStdString());
        co_await sleepFor(std::chrono::milliseconds(50));
        current();
    }
}

QCoro::Task<> WhipPublisher::_trickle(std::uint64_t run, QString candidate)
{
    // Candidates are silently dropped when the server did not announce support or the session is
    // already gone.
    if (!_trickles || !_resource.isValid())
        co_return;
    QPointer<WhipPublisher> self(this);
    // One candidate as an SDP fragment: the session's ICE credentials and
    // the bundle's first media section.
    QString fragment = QStringLiteral("a=ice-ufrag:%1\r\na=ice-pwd:%2\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:%3\r\na=%4\r\n")
                           .arg(_iceUfrag, _icePwd, _mid, candidate);
    try {
        auto sending = _http->send(QByteArrayLiteral("PATCH"), _resource, _target.token,
                                   QByteArrayLiteral("application/trickle-ice-sdpfrag"), fragment.toUtf8(),
                                   whip::kPatchTimeLimit);
        const WhipReply reply = co_await std::move(sending);
        // An answer for an outdated run is ignored, because _trickles may already describe another
        // session.
        if (self && run == _run && (reply.status < 200 || reply.status > 299)) {
            // These two statuses stop trickling until the next answer to an offer sets the flag
            // anew; any other refusal costs only this candidate.
            if (reply.status == 405 || reply.status == 501)
                _trickles = false; // it takes none after all
            publishLog(QStringLiteral("服务器不接受候选地址: %1").arg(reply.status));
        }
    } catch (const std::exception& e) {
        // A candidate that could not be sent is not tried again and does not end the session,
        // which can still connect through the others.
        if (self && run == _run)
            publishLog(QStringLiteral("发送候选地址失败: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace lumen

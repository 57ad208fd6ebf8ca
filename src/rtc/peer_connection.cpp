// Peer connections over webrtcbin: the session (which pipeline is the
// current one, and what it hears of it), the offer/answer and candidate
// exchange, and the state the owner sees. Making and wiring a session's
// pipeline, the branches, the statistics and the translation to webrtcbin's
// forms live in their own units.
#include "rtc/engine_log.h"
#include "rtc/ice_candidates.h"
#include "rtc/liveness.h"
#include "rtc/offer_senders.h"
#include "rtc/sender.h"
#include "rtc/session_pipeline.h"
#include "rtc/stats_json.h"
#include "rtc/webrtc_bridge.h"

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QCoroFuture>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <map>

namespace lumen::rtc {
namespace detail {
namespace {

// How often the Qt thread looks at the peer's silence.
constexpr int kLivenessCheckMs = 250;
// Remote candidates kept for a session that replaces the current one.
constexpr std::size_t kMaxRemoteCandidates = 64;

// ----------------------------------------------------- peer connection
class PeerConnectionImpl : public PeerConnection,
                           public SessionEvents,
                           public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    ~PeerConnectionImpl() override { shutdown(); }

    void setup(const Json& configuration)
    {
        initialize();
        _livenessTimer.setInterval(kLivenessCheckMs);
        QObject::connect(&_livenessTimer, &QTimer::timeout, [this] { updateState(); });
        _configuration = configuration;
        startSession();
        logMoment("peer connection created");
    }

    // A new pipeline and webrtcbin; what the previous ones signal after
    // this is ignored.
    void startSession()
    {
        const std::uint64_t session = ++_session;
        _liveness.reset();
        _firstLocalCandidate = true;
        std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
        auto current = [weak, session]() -> std::shared_ptr<PeerConnectionImpl> {
            auto self = weak.lock();
            return self && self->_session == session && !self->_closed ? self : nullptr;
        };
        // What the link carries sets what the senders send.
        _parts = makeSessionPipeline(_configuration, current, [current](const LinkEstimate& e) {
            if (auto self = current())
                for (auto& s : self->_senders)
                    s->linkEstimated(e);
        });
        if (gst_element_set_state(_parts.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw EngineError("The peer connection could not start");
        updateState();
    }

    QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr) override
    {
        ensureOpen();
        if (!track)
            throw EngineError("addTrack needs a track");
        if (track->ended())
            throw EngineError("The track has ended");
        for (auto& s : _senders)
            if (s->track() == track)
                throw EngineError("The track is already sent by this peer connection");
        if (!std::dynamic_pointer_cast<VideoSourceTrack>(track) && !std::dynamic_pointer_cast<AudioSourceTrack>(track))
            throw EngineError("Only local tracks can be sent");
        auto sender = std::make_shared<SenderImpl>(track);
        _senders.push_back(sender);
        co_return sender;
    }

    QCoro::Task<> addTransceiver(QString kind, TransceiverDirection direction) override
    {
        ensureOpen();
        if (kind != QLatin1String("video") && kind != QLatin1String("audio"))
            throw EngineError("Unknown media kind \"" + kind.toStdString() + "\"");
        addReceivingTransceiver(_parts.webrtc, kind, direction);
        co_return;
    }

    QCoro::Task<SessionDescription> createOffer() override
    {
        ensureOpen();
        if (!_remote) // an offer of our own: the senders take transceivers of their own
            buildOfferedSenders(_senders, _parts.pipeline, _parts.webrtc, _parts.link);
        return createDescription("create-offer", "offer");
    }
    QCoro::Task<SessionDescription> createAnswer() override { return createDescription("create-answer", "answer"); }

    QCoro::Task<SessionDescription> createDescription(const char* signal, const char* field)
    {
        ensureOpen();
        auto self = shared_from_this();
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_parts.webrtc, signal, nullptr, promiseFor(pending(done)));
        auto reply = co_await done->future();
        throwIfFailed(reply, signal[7] == 'o' ? "createOffer" : "createAnswer");
        SessionDescription created = describedIn(reply, field);
        logMoment(signal[7] == 'o' ? "offer created" : "answer created");
        co_return created;
    }

    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto desc = toGst(description);
        _localMids = mediaIds(desc->sdp);
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_parts.webrtc, "set-local-description", desc.get(), promiseFor(pending(done)));
        auto reply = co_await done->future();
        throwIfFailed(reply, "setLocalDescription");
        logMoment("local description set");
        co_return;
    }

    QCoro::Task<> setRemoteDescription(SessionDescription description) override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto desc = toGst(description);
        std::vector<IceCandidate> replay;
        if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER && _remote && fromAnotherSession(desc->sdp, *_remote)) {
            // Another remote peer (a viewer connecting again, or the next
            // one): webrtcbin accepts its offer but never sends it media, so
            // it gets a session of its own. Its candidates may have overtaken
            // the offer into the old session; they go along.
            replay = std::move(_remoteCandidates);
            restartSession();
        }
        if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER)
            buildSenders(_senders, desc->sdp, _parts.pipeline, _parts.webrtc, _parts.link,
                         Liveness::watched(_liveness.transportState()));
        const std::uint64_t session = _session;
        logMoment("remote description: applying");
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_parts.webrtc, "set-remote-description", desc.get(), promiseFor(pending(done)));
        auto reply = co_await done->future();
        throwIfFailed(reply, "setRemoteDescription");
        if (_closed)
            co_return;
        if (session != _session)
            throw EngineError("setRemoteDescription: superseded by a newer remote session");
        _remote = description;
        logMoment("remote description set");
        _remoteMids = mediaIds(desc->sdp);
        for (const auto& c : replay)
            if (c.sdpMLineIndex && *c.sdpMLineIndex < std::int64_t(_remoteMids.size()))
                addIceCandidate(guint(*c.sdpMLineIndex), *c.candidate);
        announceRemoteTracks(desc->sdp);
        co_return;
    }

    std::optional<SessionDescription> remoteDescription() const override { return _remote; }

    QCoro::Task<> addCandidate(IceCandidate candidate) override
    {
        ensureOpen();
        if (!candidate.candidate || candidate.candidate->isEmpty())
            co_return; // end of candidates
        const guint mline = candidateMLine(candidate, _remoteMids);
        QString text = *candidate.candidate;
        if (!text.startsWith(QLatin1String("candidate:")) && !text.startsWith(QLatin1String("a=candidate:")))
            throw EngineError("Invalid candidate \"" + text.toStdString() + "\"");
        if (candidateAddressIsName(text))
            co_return; // a hidden host address: its checks arrive as peer-reflexive
        if (_remoteCandidates.size() == kMaxRemoteCandidates)
            _remoteCandidates.erase(_remoteCandidates.begin()); // the newest matter
        _remoteCandidates.push_back(IceCandidate {text, std::nullopt, std::int64_t(mline)});
        if (_remoteCandidates.size() == 1)
            logMoment("first remote candidate");
        addIceCandidate(mline, text);
        co_return;
    }

    QCoro::Task<std::vector<SenderPtr>> getSenders() override
    {
        ensureOpen();
        co_return std::vector<SenderPtr>(_senders.begin(), _senders.end());
    }

    QCoro::Task<std::vector<StatsReport>> getStats() override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_parts.webrtc, "get-stats", nullptr, promiseFor(pending(done)));
        auto reply = co_await done->future();
        std::vector<StatsReport> out = statsReports(reply.get());
        addFrameStats(out, _senders, _parts.receiving.get());
        co_return out;
    }

    QCoro::Task<> close() override
    {
        shutdown();
        co_return;
    }

    PeerConnectionState connectionState() const override { return _state; }

    // The candidates of each media description of the local description,
    // once gathering is complete or `limit` has passed.
    QCoro::Task<std::vector<QStringList>> gatheredCandidates(std::chrono::milliseconds limit)
    {
        std::function<bool()> closed = [self = shared_from_this()] { return self->_closed; };
        co_return co_await localCandidates(_parts.webrtc, closed, limit);
    }

private:
    void ensureOpen() const
    {
        if (_closed)
            throw EngineError("The peer connection is closed");
    }

    void announceRemoteTracks(const GstSDPMessage* sdp)
    {
        for (auto& [mline, track, streamId] : _parts.receiving->tracksOf(sdp, _remoteTracks)) {
            _remoteTracks[mline] = track;
            auto& stream = _remoteStreams[streamId];
            if (!stream)
                stream = std::make_shared<MediaStreamImpl>(streamId);
            stream->addTrack(track);
            if (onTrack) {
                auto handler = onTrack; // the handler may replace itself
                handler(TrackEvent {track, {stream}});
                if (_closed)
                    return;
            }
        }
    }

    void localCandidate(guint mline, const QString& text)
    {
        if (_closed || !onIceCandidate)
            return;
        if (std::exchange(_firstLocalCandidate, false))
            logMoment("first local candidate");
        IceCandidate c;
        c.candidate = text.startsWith(QLatin1String("a=")) ? text.mid(2) : text;
        c.sdpMid = mline < _localMids.size() ? _localMids[mline] : QString::number(mline);
        c.sdpMLineIndex = mline;
        auto handler = onIceCandidate;
        handler(c);
    }

    void webrtcStateChanged(GstWebRTCPeerConnectionState state)
    {
        const PeerConnectionState mapped = fromGst(state);
        _liveness.transportState(mapped, monotonicMs());
        if (mapped == PeerConnectionState::connected)
            for (auto& s : _senders)
                s->connected();
        updateState();
    }

    // A pipeline error or a stream that cannot be received: this session
    // has failed.
    void failSession(const QString& reason)
    {
        if (_closed || _liveness.failed())
            return;
        qCWarning(lcRtc).noquote() << "the peer connection failed:" << reason;
        _liveness.fail();
        updateState();
    }

    // The state from its parts; the handler hears of each change.
    void updateState()
    {
        if (_closed)
            return;
        const PeerConnectionState next = _liveness.state(monotonicMs(), _parts.heard->load());
        const bool watching = Liveness::watched(next);
        if (watching && !_livenessTimer.isActive())
            _livenessTimer.start();
        else if (!watching)
            _livenessTimer.stop();
        if (next == _state)
            return;
        _state = next;
        logMoment(("connection state " + toString(next)).toUtf8().constData());
        if (onConnectionStateChange) {
            auto handler = onConnectionStateChange; // the handler may replace itself
            handler(next);
        }
    }

    void addIceCandidate(guint mline, const QString& text)
    {
        g_signal_emit_by_name(_parts.webrtc, "add-ice-candidate", mline, text.toUtf8().constData());
    }

    // Replaces the webrtcbin by a fresh one with the same configuration;
    // the senders keep their tracks and parameters and are built again by
    // the next offer.
    void restartSession()
    {
        endSession();
        for (auto& s : _senders)
            s->unbuild();
        _remoteTracks.clear();
        _remoteStreams.clear();
        _remote.reset();
        _localMids.clear();
        _remoteMids.clear();
        _remoteCandidates.clear();
        startSession();
    }

    void shutdown()
    {
        if (_closed)
            return;
        _closed = true;
        _state = PeerConnectionState::closed; // told to no one: the caller closed it
        onIceCandidate = nullptr;
        onTrack = nullptr;
        onConnectionStateChange = nullptr;
        _livenessTimer.stop();
        endSession();
        // webrtcbin drops the promises of operations it had not run yet
        // without a reply: their callers would wait for ever (holding this
        // connection). They end now, as not replied.
        for (auto& weak : _pending) {
            if (auto c = weak.lock())
                c->finish(Reply {});
        }
        _pending.clear();
    }

    // Remembers an operation's completion until close().
    const std::shared_ptr<ReplyCompletion>& pending(const std::shared_ptr<ReplyCompletion>& done)
    {
        std::erase_if(_pending, [](const std::weak_ptr<ReplyCompletion>& w) { return w.expired(); });
        _pending.push_back(done);
        return done;
    }

    // Tears down the pipeline, its webrtcbin and both sides' branches.
    void endSession()
    {
        _parts.bus.reset();
        if (_parts.receiving)
            _parts.receiving->close();
        // Stopped first: a branch taken out of a running webrtcbin could wait
        // forever for a push that webrtcbin holds until it is connected.
        if (_parts.pipeline)
            gst_element_set_state(_parts.pipeline, GST_STATE_NULL);
        for (auto& s : _senders)
            s->unbuild(false); // what was sent stays readable after close()
        _parts.connections.clear();
        for (auto& [i, t] : _remoteTracks)
            t->stop();
        _parts.receiving.reset();
        _parts.link.reset();
        _parts.webrtc.reset();
        _parts.pipeline.reset();
    }

    SessionPipeline _parts; // the current session's
    std::vector<std::shared_ptr<SenderImpl>> _senders;
    PeerConnectionState _state = PeerConnectionState::new_;
    Liveness _liveness;
    std::vector<std::weak_ptr<ReplyCompletion>> _pending;
    QTimer _livenessTimer;
    std::map<guint, TrackPtr> _remoteTracks;
    std::map<QString, std::shared_ptr<MediaStreamImpl>> _remoteStreams;
    std::optional<SessionDescription> _remote;
    std::vector<QString> _localMids, _remoteMids;
    std::vector<IceCandidate> _remoteCandidates; // added to this session
    Json _configuration;
    std::uint64_t _session = 0;
    bool _closed = false;
    bool _firstLocalCandidate = true;
    LiveCount<kPeerConnectionKind> _live;
};

} // namespace
} // namespace detail

QCoro::Task<QString> withGatheredCandidates(PeerConnectionPtr pc, QString sdp, std::chrono::milliseconds limit)
{
    auto impl = std::dynamic_pointer_cast<detail::PeerConnectionImpl>(pc);
    if (!impl)
        co_return sdp;
    auto gathering = impl->gatheredCandidates(limit);
    const std::vector<QStringList> candidates = co_await std::move(gathering);
    co_return sdpWithCandidates(sdp, candidates);
}

QCoro::Task<std::shared_ptr<PeerConnection>> PeerConnection::create(Json configuration)
{
    co_await warmedUp(); // never make the certificate on the Qt thread
    auto pc = std::make_shared<detail::PeerConnectionImpl>();
    pc->setup(configuration);
    co_return pc;
}

} // namespace lumen::rtc

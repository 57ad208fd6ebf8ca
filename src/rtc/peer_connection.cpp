// Peer connections over webrtcbin: the session (its pipeline, webrtcbin and
// their signals), the offer/answer and candidate exchange, and the state the
// owner sees. The branches, the statistics and the translation to
// webrtcbin's forms live in their own units.
#include "rtc/bus_watch.h"
#include "rtc/ice_candidates.h"
#include "rtc/engine_log.h"
#include "rtc/ice_config.h"
#include "rtc/link_control.h"
#include "rtc/liveness.h"
#include "rtc/offer_senders.h"
#include "rtc/receive_branch.h"
#include "rtc/sender.h"
#include "rtc/stats_json.h"
#include "rtc/transport_tuning.h"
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

// How long the jitter buffer waits for a missing packet, in ms (webrtcbin's
// default is 200). Packets in order pass at once whatever this is; a lost
// one is asked for again (NACK) and usually back within a few ms on a LAN,
// and this leaves room for a second try.
constexpr guint kJitterLatencyMs = 50;
// How often the Qt thread looks at that.
constexpr int kLivenessCheckMs = 250;
// Remote candidates kept for a session that replaces the current one.
constexpr std::size_t kMaxRemoteCandidates = 64;

// ----------------------------------------------------- peer connection
class PeerConnectionImpl : public PeerConnection, public std::enable_shared_from_this<PeerConnectionImpl> {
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
        _pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
        trackLifetime(_pipeline, "peer connection pipeline");
        _webrtc = gst::element("webrtcbin");
        trackLifetime(_webrtc, "webrtcbin");
        gst_bin_add(GST_BIN(_pipeline.get()), _webrtc);
        gst_util_set_object_arg(G_OBJECT(_webrtc.get()), "bundle-policy", "max-bundle");
        g_object_set(_webrtc, "latency", kJitterLatencyMs, nullptr);
        applyIceServers(_webrtc, _configuration);
        tuneIce(_webrtc);
        std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
        // Runs fn on the Qt thread if this session is still the current one.
        auto inSession = [weak, session](std::function<void(PeerConnectionImpl&)> fn) {
            gst::post([weak, session, fn = std::move(fn)] {
                if (auto self = weak.lock(); self && self->_session == session && !self->_closed)
                    fn(*self);
            });
        };
        _receiving = std::make_shared<ReceiveSide>(_pipeline, [inSession](const QString& reason) {
            inSession([reason](PeerConnectionImpl& pc) { pc.failSession(reason); });
        });
        // What the link carries, from the receiver's feedback; it sets what
        // the senders send.
        _link = std::make_shared<LinkControl>([weak, session](const LinkEstimate& e) {
            if (auto self = weak.lock(); self && self->_session == session && !self->_closed)
                for (auto& s : self->_senders)
                    s->linkEstimated(e);
        });
        _signals.push_back(gst::connect<GstElement*(GstElement*, GObject*)>(
            _webrtc, "request-aux-sender", [link = std::weak_ptr<LinkControl>(_link)](GstElement*, GObject*) {
                auto l = link.lock();
                return l ? l->makeElement() : nullptr;
            }));

        _signals.push_back(gst::connect<void(GstElement*, guint, gchar*)>(
            _webrtc, "on-ice-candidate", [inSession](GstElement*, guint mline, gchar* candidate) {
                inSession([mline, text = QString::fromUtf8(candidate)](PeerConnectionImpl& pc) {
                    pc.localCandidate(mline, text);
                });
            }));
        auto receiving = _receiving;
        _signals.push_back(gst::connect<void(GstElement*, GstPad*)>(
            _webrtc, "pad-added", [receiving](GstElement*, GstPad* pad) { receiving->padAdded(pad); }));
        if (auto rtpbin = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(_webrtc.get()), "rtpbin")))
            _signals.push_back(gst::connect<void(GstElement*, GstElement*, guint, guint)>(
                rtpbin, "new-jitterbuffer", [receiving](GstElement*, GstElement* jitterBuffer, guint, guint ssrc) {
                    receiving->jitterBufferMade(jitterBuffer, ssrc);
                }));
        _signals.push_back(gst::connect<void(GstElement*, GParamSpec*)>(
            _webrtc, "notify::connection-state", [inSession](GstElement* webrtc, GParamSpec*) {
                GstWebRTCPeerConnectionState state;
                g_object_get(webrtc, "connection-state", &state, nullptr);
                inSession([state](PeerConnectionImpl& pc) { pc.webrtcStateChanged(state); });
            }));
        // Whether the peer is still heard: every packet that arrives from it
        // (media, control, DTLS) passes a nicesrc of the transports.
        _heard = std::make_shared<std::atomic<std::int64_t>>(0);
        _signals.push_back(gst::connect<void(GstBin*, GstBin*, GstElement*)>(
            _pipeline, "deep-element-added",
            [heard = _heard, link = std::weak_ptr<LinkControl>(_link)](GstBin*, GstBin*, GstElement* element) {
                tuneTransportElement(element, heard, link.lock());
            }));

        logStateChanges(_webrtc, _signals);
        _bus = watchErrors(_pipeline, [weak, session](const QString& reason, const QString& debug) {
            qCWarning(lcRtc).noquote() << "peer connection error:" << reason << debug;
            if (auto self = weak.lock(); self && self->_session == session && !self->_closed)
                self->failSession(reason);
        });
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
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
        gst::CapsPtr c(gst_caps_from_string(receiveCodecCaps(kind).toUtf8().constData()));
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_signal_emit_by_name(_webrtc, "add-transceiver", toGst(direction), c.get(), &trans);
        if (!trans)
            throw EngineError("The transceiver could not be added");
        if (kind == QLatin1String("video")) {
            // Lost packets are asked for again (and waited for in the jitter
            // buffer), and forward error correction is offered: the sender
            // sends it when its link loses packets.
            g_object_set(trans, "do-nack", TRUE, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, nullptr);
        }
        gst_object_unref(trans);
        co_return;
    }

    QCoro::Task<SessionDescription> createOffer() override
    {
        ensureOpen();
        if (!_remote) // an offer of our own: the senders take transceivers of their own
            buildOfferedSenders(_senders, _pipeline, _webrtc, _link);
        return createDescription("create-offer", "offer");
    }
    QCoro::Task<SessionDescription> createAnswer() override { return createDescription("create-answer", "answer"); }

    QCoro::Task<SessionDescription> createDescription(const char* signal, const char* field)
    {
        ensureOpen();
        auto self = shared_from_this();
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_webrtc, signal, nullptr, promiseFor(pending(done)));
        auto reply = co_await done->future();
        throwIfFailed(reply, signal[7] == 'o' ? "createOffer" : "createAnswer");
        if (!reply.get())
            throw EngineError(std::string("No ") + field + " was created");
        GstWebRTCSessionDescription* desc = nullptr;
        gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (!desc)
            throw EngineError(std::string("No ") + field + " was created");
        DescriptionPtr owned(desc);
        logMoment(signal[7] == 'o' ? "offer created" : "answer created");
        co_return SessionDescription {sdpText(desc), QString::fromLatin1(typeName(desc->type))};
    }

    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto desc = toGst(description);
        _localMids = mediaIds(desc->sdp);
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_webrtc, "set-local-description", desc.get(), promiseFor(pending(done)));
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
        if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER && _remote && fromAnotherSession(desc->sdp)) {
            // Another remote peer (a viewer connecting again, or the next
            // one): webrtcbin accepts its offer but never sends it media, so
            // it gets a session of its own. Its candidates may have overtaken
            // the offer into the old session; they go along.
            replay = std::move(_remoteCandidates);
            restartSession();
        }
        if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER)
            buildSenders(_senders, desc->sdp, _pipeline, _webrtc, _link, Liveness::watched(_liveness.transportState()));
        const std::uint64_t session = _session;
        logMoment("remote description: applying");
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_webrtc, "set-remote-description", desc.get(), promiseFor(pending(done)));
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
        g_signal_emit_by_name(_webrtc, "get-stats", nullptr, promiseFor(pending(done)));
        auto reply = co_await done->future();
        std::vector<StatsReport> out = statsReports(reply.get());
        addFrameStats(out, _senders, _receiving.get());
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
        co_return co_await localCandidates(_webrtc, closed, limit);
    }

private:
    void ensureOpen() const
    {
        if (_closed)
            throw EngineError("The peer connection is closed");
    }

    void announceRemoteTracks(const GstSDPMessage* sdp)
    {
        for (auto& [mline, track, streamId] : _receiving->tracksOf(sdp, _remoteTracks)) {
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
        const PeerConnectionState next = _liveness.state(monotonicMs(), _heard->load());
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
        g_signal_emit_by_name(_webrtc, "add-ice-candidate", mline, text.toUtf8().constData());
    }

    // Whether an offer comes from another remote peer connection than the
    // current remote description: other ICE credentials or certificate.
    bool fromAnotherSession(const GstSDPMessage* offer) const
    {
        auto current = toGst(*_remote);
        for (const char* name : {"ice-ufrag", "fingerprint"})
            if (sdpAttribute(offer, name) != sdpAttribute(current->sdp, name))
                return true;
        return false;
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
        _bus.reset();
        if (_receiving)
            _receiving->close();
        // Stopped first: a branch taken out of a running webrtcbin could wait
        // forever for a push that webrtcbin holds until it is connected.
        if (_pipeline)
            gst_element_set_state(_pipeline, GST_STATE_NULL);
        for (auto& s : _senders)
            s->unbuild(false); // what was sent stays readable after close()
        _signals.clear();
        for (auto& [i, t] : _remoteTracks)
            t->stop();
        _receiving.reset();
        _link.reset();
        _webrtc.reset();
        _pipeline.reset();
    }

    gst::ElementRef _pipeline, _webrtc;
    std::vector<gst::SignalConnection> _signals;
    std::unique_ptr<BusWatcher> _bus;
    std::vector<std::shared_ptr<SenderImpl>> _senders;
    std::shared_ptr<ReceiveSide> _receiving;
    std::shared_ptr<LinkControl> _link;
    PeerConnectionState _state = PeerConnectionState::new_;
    Liveness _liveness;
    std::vector<std::weak_ptr<ReplyCompletion>> _pending;
    std::shared_ptr<std::atomic<std::int64_t>> _heard = std::make_shared<std::atomic<std::int64_t>>(0);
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

// Peer connections over webrtcbin: signalling, the sending branches built
// from the remote offer, the receiving branches, statistics.
#include "rtc/bus_watch.h"
#include "rtc/engine_log.h"
#include "rtc/link_control.h"
#include "rtc/receive_branch.h"
#include "rtc/send_branch.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QCoroFuture>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>

namespace lumen::rtc {
namespace detail {
namespace {

// How long the jitter buffer waits for a missing packet, in ms (webrtcbin's
// default is 200). Packets in order pass at once whatever this is; a lost
// one is asked for again (NACK) and usually back within a few ms on a LAN,
// and this leaves room for a second try.
constexpr guint kJitterLatencyMs = 50;
// RTCP's share of the link, bits a second (the session's property says
// bytes, but its interval takes it as bits): a report of about 100 bytes may
// go out every 10 ms or so, each side.
constexpr double kRtcpBitsPerSecond = 100'000;
// The shortest wait for a retransmission before it is asked for again, ms.
constexpr gint kRtxRetryMinMs = 10;
// Packets in order after which a new stream leaves the jitter buffer.
constexpr guint kFastStartPackets = 2;
// Without a packet from the peer for this long a connected session is
// disconnected, and for this long failed.
constexpr std::int64_t kSilentDisconnectedMs = 3000;
constexpr std::int64_t kSilentFailedMs = 15000;
// The shortest interval between two control reports; well below the
// silence that means disconnected.
constexpr std::int64_t kReportIntervalMs = 1000;
// How often the Qt thread looks at that.
constexpr int kLivenessCheckMs = 250;
// The pace of ICE's connectivity checks (timer Ta), in ms: the shortest
// that ICE allows.
constexpr guint kIcePacingMs = 5;
// Remote candidates kept for a session that replaces the current one.
constexpr std::size_t kMaxRemoteCandidates = 64;
// Forward error correction is sent from this share of packets lost on.
constexpr double kFecFromLoss = 0.01;
// When the link limits, the picture takes this share of what is left after
// the error correction; the rest is room for repair.
constexpr double kPictureShareOfLink = 0.95;

// A promise's outcome: replied (with or without a structure) or not at all.
struct Reply {
    bool replied = false;
    std::shared_ptr<GstStructure> structure;
    GstStructure* get() const { return structure.get(); }
};
using ReplyCompletion = gst::Completion<Reply>;

// A promise whose reply travels to the awaiting coroutine.
GstPromise* promiseFor(const std::shared_ptr<ReplyCompletion>& completion)
{
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& c = *static_cast<std::shared_ptr<ReplyCompletion>*>(data);
            Reply reply;
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                reply.replied = true;
                if (const GstStructure* s = gst_promise_get_reply(promise))
                    reply.structure.reset(gst_structure_copy(s), gst_structure_free);
            }
            c->finish(reply);
        },
        new std::shared_ptr<ReplyCompletion>(completion),
        [](gpointer data) { delete static_cast<std::shared_ptr<ReplyCompletion>*>(data); });
}

// Throws the engine's reason when a reply carries an error (or is missing).
void throwIfFailed(const Reply& reply, const char* what)
{
    if (!reply.replied)
        throw EngineError(std::string(what) + ": the peer connection was closed");
    if (reply.get() && gst_structure_has_field(reply.get(), "error")) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        gst::Owned<GError> owned(error);
        throw EngineError(std::string(what) + ": " + gst::errorMessage(error).toStdString());
    }
}

QString sdpText(const GstWebRTCSessionDescription* desc)
{
    gst::Owned<gchar> text(gst_sdp_message_as_text(desc->sdp));
    return QString::fromUtf8(text.get());
}

const char* typeName(GstWebRTCSDPType t)
{
    switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return "offer";
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return "pranswer";
    case GST_WEBRTC_SDP_TYPE_ANSWER: return "answer";
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return "rollback";
    }
    return "offer";
}

struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

DescriptionPtr toGst(const SessionDescription& d)
{
    if (!d.type)
        throw EngineError("The session description has no type");
    GstWebRTCSDPType type;
    if (*d.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (*d.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (*d.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (*d.type == QLatin1String("rollback"))
        throw EngineError("Rolling back a session description is not supported");
    else
        throw EngineError("Unknown session description type \"" + d.type->toStdString() + "\"");
    if (!d.sdp || d.sdp->isEmpty())
        throw EngineError("The session description has no SDP");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    const QByteArray text = d.sdp->toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), msg)
            != GST_SDP_OK
        || !text.startsWith("v=")) {
        gst_sdp_message_free(msg);
        throw EngineError("Failed to parse the session description");
    }
    return DescriptionPtr(gst_webrtc_session_description_new(type, msg));
}

std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ stats names
QString camelName(const char* kebab)
{
    QString out;
    bool upper = false;
    for (const char* p = kebab; *p; ++p) {
        if (*p == '-') {
            upper = true;
            continue;
        }
        out += upper ? QChar(*p).toUpper() : QChar(*p);
        upper = false;
    }
    return out;
}

Json toJson(const GValue* v)
{
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_STRING) {
        const char* s = g_value_get_string(v);
        return s ? Json(s) : Json();
    }
    if (t == G_TYPE_BOOLEAN)
        return bool(g_value_get_boolean(v));
    if (t == G_TYPE_INT)
        return g_value_get_int(v);
    if (t == G_TYPE_UINT)
        return g_value_get_uint(v);
    if (t == G_TYPE_INT64)
        return std::int64_t(g_value_get_int64(v));
    if (t == G_TYPE_UINT64)
        return std::int64_t(g_value_get_uint64(v));
    if (t == G_TYPE_DOUBLE)
        return g_value_get_double(v);
    if (t == G_TYPE_FLOAT)
        return double(g_value_get_float(v));
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return Json();
}

// ---------------------------------------------------------------- senders
class SenderImpl : public RtpSender {
public:
    SenderImpl(TrackPtr track) : _track(std::move(track))
    {
        _params.transactionId = newId();
        _params.encodings.push_back(RtpEncodingParameters {true, std::nullopt, std::nullopt, std::nullopt, 1.0});
    }
    ~SenderImpl() override { unbuild(); }
    TrackPtr track() const override { return _track; }
    RtpParameters getParameters() const override
    {
        RtpParameters p = _params;
        p.codecs = _codec ? Json::array({_codec->toJson()}) : Json::array();
        return p;
    }
    QCoro::Task<bool> setParameters(RtpParameters parameters) override
    {
        if (parameters.encodings.size() != 1)
            co_return false;
        const auto& e = parameters.encodings.front();
        if ((e.maxBitrate && *e.maxBitrate <= 0) || (e.maxFramerate && !(*e.maxFramerate > 0))
            || (e.scaleResolutionDownBy && !(*e.scaleResolutionDownBy >= 1.0))
            || (e.numTemporalLayers && *e.numTemporalLayers != 1))
            co_return false;
        _params = std::move(parameters);
        apply();
        co_return true;
    }

    bool built() const { return bool(_branch); }
    const std::optional<SendCodec>& codec() const { return _codec; }
    const SendBranch* branch() const { return _branch.get(); }

    // Builds the sending branch for the chosen codec into the pipeline: the
    // track's encoder for that codec (shared with other peer connections
    // sending it) feeds a payloader linked to a new webrtcbin sink pad. On
    // failure nothing of it is left.
    void build(GstElement* pipeline, GstElement* webrtc, const SendCodec& codec, std::shared_ptr<LinkControl> link)
    {
        auto video = std::dynamic_pointer_cast<VideoSourceTrack>(_track);
        if (!video)
            throw EngineError("Only video tracks can be sent");
        auto encoder = SharedEncoder::of(video->hub(), codec.name, codec.encoder);
        _branch = std::make_unique<SendBranch>(pipeline, webrtc, encoder, codec);
        _link = std::move(link);
        if (_link)
            _link->setTransportCcId(codec.transportCcId);
        _linkEstimate.reset();
        // The encoder may hand this sender to a second one of the track's
        // (and back) as its link falls behind the others'.
        _demand = encoder->addDemand(demand(), [branch = _branch.get()](const std::shared_ptr<SharedEncoder>& e) {
            branch->serveFrom(e);
        });
        _codec = codec;
        apply();
    }

    // What the link carries now: the picture gets it less the repair's
    // share, and the repair is sized by the loss.
    void linkEstimated(const LinkEstimate& e)
    {
        _linkEstimate = e;
        apply();
    }

    // The peer connection is up: frames flow from a key frame asked for now.
    void connected()
    {
        if (_branch)
            _branch->connected();
    }

    // Puts the parameters into the branch and the encoder's demands.
    void apply()
    {
        if (!_branch)
            return;
        _branch->setActive(_params.encodings.front().active.value_or(true));
        if (_link)
            _link->setMaxBitrate(ceiling());
        _branch->setFecPercentage(_linkEstimate ? fecPercentage(_linkEstimate->loss) : 0);
        _branch->encoder()->setDemand(_demand, demand());
    }

    // Lets go of the branch of a session that is being torn down; the
    // track, the parameters and (unless told) the codec stay. The next offer
    // builds it anew.
    void unbuild(bool forgetCodec = true)
    {
        if (_branch)
            _branch->encoder()->removeDemand(_demand);
        _branch.reset();
        _link.reset();
        _linkEstimate.reset();
        if (forgetCodec)
            _codec.reset();
    }

private:
    // The forward error correction for a share of packets lost: none on a
    // clean link, then about two and a half times the loss.
    static int fecPercentage(double loss)
    {
        if (loss < kFecFromLoss)
            return 0;
        return std::clamp(int(std::lround(loss * 100 * 2.5)), 5, 30);
    }

    // The highest rate this sender wants.
    std::int64_t ceiling() const
    {
        const auto& e = _params.encodings.front();
        return e.maxBitrate.value_or(kDefaultEncoderBitrate);
    }

    EncoderDemand demand() const
    {
        const auto& e = _params.encodings.front();
        EncoderDemand d;
        d.active = e.active.value_or(true);
        d.bitrate = e.maxBitrate.value_or(0);
        d.maxFramerate = e.maxFramerate ? std::max(1, int(std::floor(*e.maxFramerate))) : 0;
        d.scaleDown = e.scaleResolutionDownBy.value_or(1.0);
        if (_linkEstimate && _linkEstimate->bitrate < ceiling()) {
            // The link is what limits: the picture takes what is left of it
            // after the error correction and a margin for repair.
            const double fec = fecPercentage(_linkEstimate->loss) / 100.0;
            d.linkBitrate = std::max<std::int64_t>(
                1, std::int64_t(double(_linkEstimate->bitrate) / (1 + fec) * kPictureShareOfLink));
        }
        return d;
    }

    TrackPtr _track;
    RtpParameters _params;
    std::optional<SendCodec> _codec;
    std::unique_ptr<SendBranch> _branch;
    std::shared_ptr<LinkControl> _link;
    std::optional<LinkEstimate> _linkEstimate;
    int _demand = 0;
    LiveCount<kSenderKind> _live;
};

// -------------------------------------------------------- remote tracks
class RemoteVideoTrack : public VideoSourceTrack {
public:
    RemoteVideoTrack(QString id, std::shared_ptr<TeeHub> hub) : _id(std::move(id)), _hub(std::move(hub)) {}
    QString id() const override { return _id; }
    bool ended() const override { return _ended; }
    void stop() override
    {
        _ended = true;
        _hub.reset();
    }
    std::shared_ptr<TeeHub> hub() const override { return _hub; }

private:
    QString _id;
    bool _ended = false;
    std::shared_ptr<TeeHub> _hub;
};

class RemoteAudioTrack : public MediaStreamTrack {
public:
    explicit RemoteAudioTrack(QString id) : _id(std::move(id)) {}
    QString id() const override { return _id; }
    QString kind() const override { return QStringLiteral("audio"); }
    bool ended() const override { return _ended; }
    void stop() override { _ended = true; }

private:
    QString _id;
    bool _ended = false;
};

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
        _webrtcState = PeerConnectionState::new_;
        _sessionFailed = false;
        _firstLocalCandidate = true;
        _pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
        trackLifetime(_pipeline, "peer connection pipeline");
        _webrtc = gst::element("webrtcbin");
        trackLifetime(_webrtc, "webrtcbin");
        gst_bin_add(GST_BIN(_pipeline.get()), _webrtc);
        gst_util_set_object_arg(G_OBJECT(_webrtc.get()), "bundle-policy", "max-bundle");
        g_object_set(_webrtc, "latency", kJitterLatencyMs, nullptr);
        applyIceServers(_configuration);
        tuneIce();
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
                GstElementFactory* factory = gst_element_get_factory(element);
                if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
                    // Its receiver reports tell the link's round trip.
                    if (auto l = link.lock())
                        l->setSession(element);
                    // Reports at least every second or so: a side that sends
                    // no media is heard through them, and RTP's default (5 s,
                    // randomised) leaves silences that look like a lost peer.
                    g_object_set(element, "rtcp-min-interval", guint64(kReportIntervalMs) * GST_MSECOND, nullptr);
                    // A new stream is taken from its first packet on: the
                    // peer is authenticated (DTLS-SRTP), and holding a new
                    // stream's first packet until a second in sequence came
                    // holds the first retransmission until the next one.
                    g_object_set(element, "probation", 0u, nullptr);
                    // Feedback (requests for lost packets, the transport-wide
                    // reports) goes out within a frame: RTCP may take this
                    // rate whatever the media's rate. By default it gets a
                    // twentieth of the media's rate, which for a still
                    // picture holds a request for hundreds of ms.
                    g_object_set(element, "rtcp-fraction", kRtcpBitsPerSecond, nullptr);
                    return;
                }
                if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
                    // A new stream starts as soon as a few of its packets
                    // came in order, instead of after a whole latency of
                    // waiting for earlier ones: a key frame is dozens of
                    // packets sent back to back.
                    g_object_set(element, "faststart-min-packets", kFastStartPackets, nullptr);
                    // A gap is asked for at once (packets are hardly ever
                    // reordered on a LAN), and asked for again soon when the
                    // repair does not come: a round trip here is a few ms.
                    g_object_set(element, "rtx-delay", 0, "rtx-min-retry-timeout",
                                 kRtxRetryMinMs, nullptr);
                    return;
                }
                if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0)
                    return;
                auto pad = gst::PadRef::adopt(gst_element_get_static_pad(element, "src"));
                if (!pad)
                    return;
                logFirstBuffer(pad, "first packet from the peer");
                gst::addProbe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              [heard](GstPad*, GstPadProbeInfo*) {
                                  heard->store(monotonicMs());
                                  return GST_PAD_PROBE_OK;
                              });
            }));

        if (lcRtc().isDebugEnabled()) {
            for (const char* property :
                 {"notify::ice-gathering-state", "notify::ice-connection-state", "notify::connection-state"}) {
                _signals.push_back(gst::connect<void(GstElement*, GParamSpec*)>(
                    _webrtc, property, [](GstElement* webrtc, GParamSpec* spec) {
                        GValue value = G_VALUE_INIT;
                        g_value_init(&value, spec->value_type);
                        g_object_get_property(G_OBJECT(webrtc), spec->name, &value);
                        const Json state = toJson(&value);
                        g_value_unset(&value);
                        const std::string line = std::string(spec->name) + " "
                            + (state.is_string() ? state.get<std::string>() : state.dump());
                        logMoment(line.c_str());
                    }));
            }
        }
        auto bus = gst::BusRef::adopt(gst_element_get_bus(_pipeline));
        _bus = std::make_unique<BusWatcher>(bus, GST_MESSAGE_ERROR, [weak, session](GstMessage* msg) {
            GError* e = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_error(msg, &e, &dbg);
            gst::Owned<GError> oe(e);
            gst::Owned<gchar> od(dbg);
            qCWarning(lcRtc).noquote() << "peer connection error:" << gst::errorMessage(e) << (dbg ? dbg : "");
            if (auto self = weak.lock(); self && self->_session == session && !self->_closed)
                self->failSession(gst::errorMessage(e));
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
        if (!std::dynamic_pointer_cast<VideoSourceTrack>(track))
            throw EngineError("Only video tracks can be sent");
        auto sender = std::make_shared<SenderImpl>(track);
        _senders.push_back(sender);
        co_return sender;
    }

    QCoro::Task<> addTransceiver(QString kind, TransceiverDirection direction) override
    {
        ensureOpen();
        GstWebRTCRTPTransceiverDirection dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
        switch (direction) {
        case TransceiverDirection::sendrecv: dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV; break;
        case TransceiverDirection::sendonly: dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY; break;
        case TransceiverDirection::recvonly: dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY; break;
        case TransceiverDirection::inactive: dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE; break;
        }
        QString caps;
        if (kind == QLatin1String("video"))
            caps = receiveCodecCaps(QStringLiteral("video"));
        else if (kind == QLatin1String("audio"))
            caps = receiveCodecCaps(QStringLiteral("audio"));
        else
            throw EngineError("Unknown media kind \"" + kind.toStdString() + "\"");
        gst::CapsPtr c(gst_caps_from_string(caps.toUtf8().constData()));
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_signal_emit_by_name(_webrtc, "add-transceiver", dir, c.get(), &trans);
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

    QCoro::Task<SessionDescription> createOffer() override { return createDescription("create-offer", "offer"); }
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
        _localMids = mids(desc->sdp);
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
            buildSenders(desc->sdp);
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
        _remoteMids = mids(desc->sdp);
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
        std::optional<guint> mline;
        if (candidate.sdpMLineIndex) {
            if (*candidate.sdpMLineIndex < 0)
                throw EngineError("Invalid m-line index");
            mline = guint(*candidate.sdpMLineIndex);
        } else if (candidate.sdpMid) {
            for (size_t i = 0; i < _remoteMids.size(); ++i)
                if (_remoteMids[i] == *candidate.sdpMid)
                    mline = guint(i);
            if (!mline) {
                bool ok = false;
                const uint n = candidate.sdpMid->toUInt(&ok);
                if (!ok)
                    throw EngineError("Unknown sdpMid \"" + candidate.sdpMid->toStdString() + "\"");
                mline = n;
            }
        } else {
            throw EngineError("A candidate needs an sdpMid or an sdpMLineIndex");
        }
        QString text = *candidate.candidate;
        if (!text.startsWith(QLatin1String("candidate:")) && !text.startsWith(QLatin1String("a=candidate:")))
            throw EngineError("Invalid candidate \"" + text.toStdString() + "\"");
        if (_remoteCandidates.size() == kMaxRemoteCandidates)
            _remoteCandidates.erase(_remoteCandidates.begin()); // the newest matter
        _remoteCandidates.push_back(IceCandidate {text, std::nullopt, std::int64_t(*mline)});
        if (_remoteCandidates.size() == 1)
            logMoment("first remote candidate");
        addIceCandidate(*mline, text);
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
        std::vector<StatsReport> out;
        if (!reply.get())
            co_return out;
        const int n = gst_structure_n_fields(reply.get());
        for (int i = 0; i < n; ++i) {
            const char* name = gst_structure_nth_field_name(reply.get(), i);
            const GValue* v = gst_structure_get_value(reply.get(), name);
            if (!GST_VALUE_HOLDS_STRUCTURE(v))
                continue;
            const GstStructure* s = gst_value_get_structure(v);
            StatsReport r;
            r.id = QString::fromUtf8(name);
            r.values = Json::object();
            const int m = gst_structure_n_fields(s);
            for (int j = 0; j < m; ++j) {
                const char* field = gst_structure_nth_field_name(s, j);
                Json value = toJson(gst_structure_get_value(s, field));
                if (!value.is_null())
                    r.values[camelName(field).toStdString()] = std::move(value);
            }
            r.type = r.values.contains("type") && r.values["type"].is_string()
                ? QString::fromStdString(r.values["type"].get<std::string>())
                : QString();
            if (!r.values.contains("id"))
                r.values["id"] = r.id.toStdString();
            out.push_back(std::move(r));
        }
        addFrameStats(out);
        co_return out;
    }

    QCoro::Task<> close() override
    {
        shutdown();
        co_return;
    }

    PeerConnectionState connectionState() const override { return _state; }

private:
    void ensureOpen() const
    {
        if (_closed)
            throw EngineError("The peer connection is closed");
    }

    // One LAN: UDP host candidates are all it takes; TCP ones only add
    // candidate requests and pairs to check. And the checks go out at the
    // fastest pace ICE allows (Ta of 5 ms, against libnice's 20): every
    // step of a connectivity check (the triggered check, the choice of the
    // pair, its nomination) waits for the next tick of that timer, so the
    // pace sets how long connecting takes on a LAN. With a handful of pairs
    // at most, the faster pace adds no noticeable traffic.
    void tuneIce()
    {
        GObject* ice = nullptr;
        g_object_get(_webrtc, "ice-agent", &ice, nullptr);
        if (!ice)
            return;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
            g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
                g_object_set(agent, "stun-pacing-timer", kIcePacingMs, nullptr);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    void applyIceServers(const Json& configuration)
    {
        if (!configuration.is_object() || !configuration.contains("iceServers"))
            return;
        const Json& servers = configuration["iceServers"];
        if (!servers.is_array())
            throw EngineError("iceServers must be a list");
        for (const auto& server : servers) {
            if (!server.is_object() || !server.contains("urls"))
                continue;
            Json urls = server["urls"].is_array() ? server["urls"] : Json::array({server["urls"]});
            for (const auto& u : urls) {
                if (!u.is_string())
                    continue;
                QString url = QString::fromStdString(u.get<std::string>());
                if (url.startsWith(QLatin1String("stun:"))) {
                    url.replace(0, 5, QStringLiteral("stun://"));
                    g_object_set(_webrtc, "stun-server", url.toUtf8().constData(), nullptr);
                } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
                    const bool secure = url.startsWith(QLatin1String("turns:"));
                    const QString host = url.mid(secure ? 6 : 5);
                    const QString user = QString::fromStdString(server.value("username", std::string()));
                    const QString pass = QString::fromStdString(server.value("credential", std::string()));
                    const QString turn = QStringLiteral("%1://%2:%3@%4")
                                             .arg(secure ? QStringLiteral("turns") : QStringLiteral("turn"),
                                                  QString::fromUtf8(QUrl::toPercentEncoding(user)),
                                                  QString::fromUtf8(QUrl::toPercentEncoding(pass)), host);
                    gboolean ok = FALSE;
                    g_signal_emit_by_name(_webrtc, "add-turn-server", turn.toUtf8().constData(), &ok);
                }
            }
        }
    }

    static std::vector<QString> mids(const GstSDPMessage* sdp)
    {
        std::vector<QString> out;
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
            out.push_back(mid ? QString::fromUtf8(mid) : QString::number(i));
        }
        return out;
    }

    // Each unsent sender takes the first m-line of its kind that we can
    // send a codec of, with the offer's payload type.
    void buildSenders(const GstSDPMessage* offer)
    {
        std::vector<bool> taken(gst_sdp_message_medias_len(offer), false);
        for (auto& sender : _senders) {
            if (sender->built() || !sender->track() || sender->track()->ended())
                continue;
            for (guint i = 0; i < taken.size(); ++i) {
                const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
                if (taken[i] || g_strcmp0(gst_sdp_media_get_media(media), "video") != 0
                    || gst_sdp_media_get_port(media) == 0)
                    continue;
                auto codec = chooseSendCodec(media);
                if (!codec)
                    continue;
                taken[i] = true;
                sender->build(_pipeline, _webrtc, *codec, _link);
                if (_webrtcState == PeerConnectionState::connected
                    || _webrtcState == PeerConnectionState::disconnected)
                    sender->connected(); // a sender added to a running session
                break;
            }
        }
    }

    void announceRemoteTracks(const GstSDPMessage* sdp)
    {
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
            if (_remoteTracks.count(i) || gst_sdp_media_get_port(media) == 0)
                continue;
            // Only what the remote side sends becomes a track here.
            if (gst_sdp_media_get_attribute_val(media, "recvonly") || gst_sdp_media_get_attribute_val(media, "inactive"))
                continue;
            const char* kind = gst_sdp_media_get_media(media);
            QString streamId = QStringLiteral("default"), trackId = newId();
            if (const char* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
                const auto parts = QString::fromUtf8(msid).split(QLatin1Char(' '));
                if (!parts.value(0).isEmpty() && parts.value(0) != QLatin1String("-"))
                    streamId = parts.value(0);
                if (!parts.value(1).isEmpty())
                    trackId = parts.value(1);
            }
            TrackPtr track;
            if (g_strcmp0(kind, "video") == 0)
                track = std::make_shared<RemoteVideoTrack>(
                    trackId, std::make_shared<TeeHub>(_pipeline, _receiving->teeFor(i)));
            else if (g_strcmp0(kind, "audio") == 0)
                track = std::make_shared<RemoteAudioTrack>(trackId);
            else
                continue;
            _remoteTracks[i] = track;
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

    void addFrameStats(std::vector<StatsReport>& reports)
    {
        bool outbound = false, inbound = false;
        for (auto& r : reports) {
            auto kind = r.values.find("kind");
            const bool video = kind == r.values.end() || (kind->is_string() && kind->get<std::string>() == "video");
            if (r.type == QLatin1String("outbound-rtp") && video && !outbound) {
                outbound = fillOutbound(r.values);
            } else if (r.type == QLatin1String("inbound-rtp") && video && !inbound) {
                inbound = fillInbound(r.values);
            }
        }
    }

    bool fillOutbound(Json& v)
    {
        for (auto& s : _senders) {
            const SendBranch* branch = s->branch();
            if (!branch)
                continue;
            const auto& frames = branch->framesSent();
            v["kind"] = "video";
            v["framesEncoded"] = std::int64_t(frames->frames());
            v["framesSent"] = std::int64_t(frames->frames());
            v["framesPerSecond"] = frames->framesPerSecond();
            const auto encoder = branch->serving();
            v["keyFramesEncoded"] = std::int64_t(encoder->keyFramesEncoded());
            v["targetBitrate"] = double(encoder->targetBitrate());
            // Not a W3C member: the frame rate cap in force (0: none).
            v["framerateCap"] = encoder->maxFramerate();
            if (auto size = encoder->encodedSize()) {
                v["frameWidth"] = size->first;
                v["frameHeight"] = size->second;
            }
            v["mimeType"] = ("video/" + s->codec()->name).toStdString();
            return true;
        }
        return false;
    }

    bool fillInbound(Json& v)
    {
        if (!_receiving)
            return false; // closed while the figures were gathered: the branch is gone
        const auto& frames = _receiving->framesDecoded();
        v["kind"] = "video";
        v["framesDecoded"] = std::int64_t(frames->frames());
        v["framesReceived"] = std::int64_t(frames->frames());
        v["framesPerSecond"] = frames->framesPerSecond();
        if (_receiving->width() > 0) {
            v["frameWidth"] = _receiving->width();
            v["frameHeight"] = _receiving->height();
        }
        return true;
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
        switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: _webrtcState = PeerConnectionState::new_; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: _webrtcState = PeerConnectionState::connecting; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: _webrtcState = PeerConnectionState::connected; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: _webrtcState = PeerConnectionState::disconnected; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: _webrtcState = PeerConnectionState::failed; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: _webrtcState = PeerConnectionState::closed; break;
        }
        if (_webrtcState == PeerConnectionState::connected) {
            _heard->store(std::max(_heard->load(), monotonicMs())); // silence counts from here
            for (auto& s : _senders)
                s->connected();
        }
        updateState();
    }

    // A pipeline error or a stream that cannot be received: this session
    // has failed.
    void failSession(const QString& reason)
    {
        if (_closed || _sessionFailed)
            return;
        qCWarning(lcRtc).noquote() << "the peer connection failed:" << reason;
        _sessionFailed = true;
        updateState();
    }

    // The state from its parts; the handler hears of each change.
    void updateState()
    {
        if (_closed)
            return;
        PeerConnectionState next = _webrtcState;
        if (next == PeerConnectionState::connected || next == PeerConnectionState::disconnected) {
            const std::int64_t silent = monotonicMs() - _heard->load();
            if (silent >= kSilentFailedMs)
                _sessionFailed = true; // for good: the peer is gone
            else if (silent >= kSilentDisconnectedMs)
                next = PeerConnectionState::disconnected;
        }
        if (_sessionFailed || next == PeerConnectionState::closed)
            next = PeerConnectionState::failed;
        const bool watching = next == PeerConnectionState::connected || next == PeerConnectionState::disconnected;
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

    // The first a=<name> of the session, else of its first m-line that has one.
    static QString sdpAttribute(const GstSDPMessage* sdp, const char* name)
    {
        if (const char* v = gst_sdp_message_get_attribute_val(sdp, name))
            return QString::fromUtf8(v);
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i)
            if (const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), name))
                return QString::fromUtf8(v);
        return {};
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
    PeerConnectionState _webrtcState = PeerConnectionState::new_;
    bool _sessionFailed = false;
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

QString toString(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::new_: return QStringLiteral("new");
    case PeerConnectionState::connecting: return QStringLiteral("connecting");
    case PeerConnectionState::connected: return QStringLiteral("connected");
    case PeerConnectionState::disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::failed: return QStringLiteral("failed");
    case PeerConnectionState::closed: return QStringLiteral("closed");
    }
    return QStringLiteral("new");
}

void logMoment(const char* what)
{
    detail::logMoment(what);
}

QCoro::Task<std::shared_ptr<PeerConnection>> PeerConnection::create(Json configuration)
{
    co_await warmedUp(); // never make the certificate on the Qt thread
    auto pc = std::make_shared<detail::PeerConnectionImpl>();
    pc->setup(configuration);
    co_return pc;
}

} // namespace lumen::rtc

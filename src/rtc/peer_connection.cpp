// Peer connections over webrtcbin: signalling, the sending branches built
// from the remote offer, the receiving branches, statistics.
#include "rtc/media_internal.h"
#include "rtc/sdp_codecs.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QCoroFuture>
#include <QDebug>
#include <QUrl>
#include <atomic>
#include <cmath>
#include <map>

namespace lumen::rtc {
namespace detail {
namespace {

// Jitter buffer depth on a LAN, in ms (webrtcbin's default is 200).
constexpr guint kJitterLatencyMs = 20;
// Encoder settings until the sender's parameters say otherwise.
constexpr std::int64_t kDefaultBitrate = 4'000'000;
// A key frame at least this often (frames), besides those asked for.
constexpr guint kKeyFrameInterval = 300;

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
    TrackPtr track() const override { return _track; }
    QString kind() const { return _track ? _track->kind() : QStringLiteral("video"); }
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

    bool built() const { return bool(_encoder); }
    const std::optional<SendCodec>& codec() const { return _codec; }
    std::shared_ptr<FrameCounter> framesEncoded() const { return _framesEncoded; }
    std::optional<std::pair<int, int>> sentSize() const
    {
        const int w = _sentWidth.load(), h = _sentHeight.load();
        if (w <= 0 || h <= 0)
            return std::nullopt;
        return std::make_pair(w, h);
    }

    // Builds the sending branch for the chosen codec into the pipeline and
    // links it to a new webrtcbin sink pad.
    void build(GstElement* pipeline, GstElement* webrtc, const SendCodec& codec)
    {
        auto video = std::dynamic_pointer_cast<VideoSourceTrack>(_track);
        if (!video)
            throw EngineError("Only video tracks can be sent");
        auto hub = video->hub();
        if (!hub)
            throw EngineError("The track has ended");
        _codec = codec;

        GstElement* src = gst::make("appsrc");
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
                     "max-buffers", guint64(2), "emit-signals", FALSE, nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
        GstElement* rate = gst::make("videorate");
        g_object_set(rate, "drop-only", TRUE, "skip-to-first", TRUE, nullptr);
        GstElement* scale = gst::make("videoscale");
        GstElement* scaleCaps = gst::make("capsfilter");
        GstElement* convert = gst::make("videoconvert");
        g_object_set(convert, "n-threads", 2u, nullptr);
        GstElement* rawCaps = gst::make("capsfilter");
        {
            auto caps = gst::capsFromString("video/x-raw,format=I420");
            g_object_set(rawCaps, "caps", caps.get(), nullptr);
        }
        GstElement* encoder = nullptr;
        GstElement* encCaps = gst::make("capsfilter");
        GstElement* pay = nullptr;
        if (codec.name == QLatin1String("H264")) {
            encoder = gst::make("x264enc");
            gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
            gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
            g_object_set(encoder, "bframes", 0u, "key-int-max", kKeyFrameInterval, "rc-lookahead", 0, nullptr);
            auto caps = gst::capsFromString("video/x-h264,profile=constrained-baseline,stream-format=byte-stream");
            g_object_set(encCaps, "caps", caps.get(), nullptr);
            pay = gst::make("rtph264pay");
            g_object_set(pay, "config-interval", -1, nullptr);
            gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        } else {
            encoder = gst::make("vp8enc");
            g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "lag-in-frames", 0, "threads", 2,
                         "keyframe-max-dist", int(kKeyFrameInterval), "error-resilient", 1, nullptr);
            gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
            pay = gst::make("rtpvp8pay");
            gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
        }
        // The SSRC is chosen here, not by the payloader once media flows, so
        // that the answer can announce it (a=ssrc): a browser receiving a
        // bundle relies on it to route the packets to this m-line.
        const guint ssrc = g_random_int_range(1, G_MAXINT32);
        g_object_set(pay, "pt", guint(codec.payloadType), "ssrc", ssrc, "mtu", 1200u, nullptr);

        gst_bin_add_many(GST_BIN(pipeline), src, rate, scale, scaleCaps, convert, rawCaps, encoder, encCaps, pay,
                         nullptr);
        if (!gst_element_link_many(src, rate, scale, scaleCaps, convert, rawCaps, encoder, encCaps, pay, nullptr))
            throw EngineError("Could not build the video encoder");

        auto padCaps = gst::CapsPtr(gst_caps_from_string(codec.padCaps().toUtf8().constData()));
        gst_caps_set_simple(padCaps.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
        auto sinkPad = gst::PadRef::adopt(gst_element_request_pad(webrtc, templ, nullptr, padCaps.get()));
        auto paySrc = gst::PadRef::adopt(gst_element_get_static_pad(pay, "src"));
        if (!sinkPad || gst_pad_link(paySrc, sinkPad) != GST_PAD_LINK_OK)
            throw EngineError("Could not attach the video encoder to the peer connection");
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sinkPad.get(), "transceiver", &trans, nullptr);
        if (trans) {
            // The answer intersects the offer with these: the offer's payload
            // type and packetization mode, nothing else.
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         padCaps.get(), nullptr);
            gst_object_unref(trans);
        }

        trackLifetime(encoder, "encoder");
        _src = gst::ElementRef::share(src);
        _rate = gst::ElementRef::share(rate);
        _scaleCaps = gst::ElementRef::share(scaleCaps);
        _encoder = gst::ElementRef::share(encoder);
        _encoderSrc = gst::PadRef::adopt(gst_element_get_static_pad(encoder, "src"));
        countFramesOn(_encoderSrc, _framesEncoded);
        apply();
        for (GstElement* e : {pay, encCaps, encoder, rawCaps, convert, scaleCaps, scale, rate, src})
            gst_element_sync_state_with_parent(e);

        // Frames from the track's tee, re-timestamped on this pipeline's clock.
        struct Feed {
            gst::ElementRef src;
            std::shared_ptr<std::atomic<bool>> active;
            std::atomic<int>* width;
            std::atomic<int>* height;
            gst::CapsPtr caps;
        };
        auto feed = std::make_shared<Feed>(Feed {_src, _active, &_sourceWidth, &_sourceHeight, nullptr});
        std::weak_ptr<SenderImpl> weak = _self;
        _tap = hub->addTap(nullptr, [feed, weak](GstSample* sample) {
            if (!feed->active->load())
                return;
            GstCaps* caps = gst_sample_get_caps(sample);
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (!caps || !buffer)
                return;
            if (!feed->caps || !gst_caps_is_equal(caps, feed->caps.get())) {
                feed->caps.reset(gst_caps_ref(caps));
                gst_app_src_set_caps(GST_APP_SRC(feed->src.get()), caps);
                GstVideoInfo info;
                if (gst_video_info_from_caps(&info, caps)) {
                    feed->width->store(GST_VIDEO_INFO_WIDTH(&info));
                    feed->height->store(GST_VIDEO_INFO_HEIGHT(&info));
                    gst::post([weak] {
                        if (auto s = weak.lock())
                            s->apply();
                    });
                }
            }
            GstBuffer* copy = gst_buffer_copy(buffer); // shares the memory
            GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
            gst_app_src_push_buffer(GST_APP_SRC(feed->src.get()), copy);
        });
    }

    // Asks the encoder for a key frame now.
    void requestKeyFrame()
    {
        if (_encoderSrc)
            gst_pad_send_event(_encoderSrc, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }

    // Puts the parameters into the encoder, rate cap and scaler.
    void apply()
    {
        const auto& e = _params.encodings.front();
        _active->store(e.active.value_or(true));
        if (!_encoder)
            return;
        const std::int64_t bitrate = e.maxBitrate.value_or(kDefaultBitrate);
        if (_codec->name == QLatin1String("H264"))
            g_object_set(_encoder, "bitrate", guint(std::max<std::int64_t>(1, bitrate / 1000)), nullptr);
        else
            g_object_set(_encoder, "target-bitrate", int(std::min<std::int64_t>(bitrate, G_MAXINT)), nullptr);
        const int maxRate = e.maxFramerate ? std::max(1, int(std::floor(*e.maxFramerate))) : G_MAXINT;
        g_object_set(_rate, "max-rate", maxRate, nullptr);
        const double scale = e.scaleResolutionDownBy.value_or(1.0);
        const int w = _sourceWidth.load(), h = _sourceHeight.load();
        gst::CapsPtr caps;
        if (scale > 1.0 && w > 0 && h > 0) {
            const int sw = std::max(2, int(std::lround(w / scale / 2)) * 2);
            const int sh = std::max(2, int(std::lround(h / scale / 2)) * 2);
            caps.reset(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, sw, "height", G_TYPE_INT, sh, nullptr));
            _sentWidth = sw;
            _sentHeight = sh;
        } else {
            caps.reset(gst_caps_new_empty_simple("video/x-raw"));
            _sentWidth = w;
            _sentHeight = h;
        }
        GstCaps* current = nullptr;
        g_object_get(_scaleCaps, "caps", &current, nullptr);
        gst::CapsPtr currentOwned(current);
        if (!current || !gst_caps_is_equal(current, caps.get()))
            g_object_set(_scaleCaps, "caps", caps.get(), nullptr);
    }

    // Stops feeding the branch (the pipeline goes with the peer connection).
    void detach() { _tap.reset(); }

    std::weak_ptr<SenderImpl> _self;

private:
    TrackPtr _track;
    RtpParameters _params;
    std::optional<SendCodec> _codec;
    gst::ElementRef _src, _rate, _scaleCaps, _encoder;
    gst::PadRef _encoderSrc;
    std::unique_ptr<Tap> _tap;
    std::shared_ptr<std::atomic<bool>> _active = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<FrameCounter> _framesEncoded = std::make_shared<FrameCounter>();
    std::atomic<int> _sourceWidth {0}, _sourceHeight {0}, _sentWidth {0}, _sentHeight {0};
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

// What the receiving side shares with the streaming threads.
struct Receiving : std::enable_shared_from_this<Receiving> {
    gst::ElementRef pipeline;
    std::mutex mutex;
    std::map<guint, gst::ElementRef> tees; // by m-line
    std::shared_ptr<FrameCounter> framesDecoded = std::make_shared<FrameCounter>();
    std::atomic<int> width {0}, height {0};
    std::atomic<bool> closed {false};

    // The tee that the decoded video of an m-line flows into.
    gst::ElementRef teeFor(guint mline)
    {
        std::lock_guard lock(mutex);
        auto& tee = tees[mline];
        if (!tee) {
            tee = gst::ElementRef::share(gst::make("tee"));
            g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
            gst_bin_add(GST_BIN(pipeline.get()), tee);
            gst_element_sync_state_with_parent(tee);
        }
        return tee;
    }

    // On a streaming thread: decodes a new incoming stream into its tee.
    void link(GstPad* pad)
    {
        if (closed)
            return;
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(pad, "transceiver", &trans, nullptr);
        guint mline = 0;
        if (trans) {
            g_object_get(trans, "mlineindex", &mline, nullptr);
            gst_object_unref(trans);
        }
        gst::CapsPtr caps(gst_pad_get_current_caps(pad));
        if (!caps)
            caps.reset(gst_pad_query_caps(pad, nullptr));
        const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        const char* media = gst_structure_get_string(s, "media");
        const char* encoding = gst_structure_get_string(s, "encoding-name");
        GstBin* bin = GST_BIN(pipeline.get());
        if (!media || g_strcmp0(media, "video") != 0 || !encoding) {
            GstElement* sink = gst::make("fakesink");
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            gst_bin_add(bin, sink);
            gst_element_sync_state_with_parent(sink);
            auto sinkPad = gst::PadRef::adopt(gst_element_get_static_pad(sink, "sink"));
            gst_pad_link(pad, sinkPad);
            return;
        }
        std::vector<GstElement*> chain;
        if (g_ascii_strcasecmp(encoding, "H264") == 0) {
            GstElement* depay = gst::make("rtph264depay");
            g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
            GstElement* dec = gst::make("avdec_h264");
            gst_util_set_object_arg(G_OBJECT(dec), "thread-type", "slice");
            chain = {depay, gst::make("h264parse"), dec};
        } else if (g_ascii_strcasecmp(encoding, "VP8") == 0) {
            GstElement* depay = gst::make("rtpvp8depay");
            g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
            GstElement* dec = gst::make("vp8dec");
            g_object_set(dec, "threads", 2u, nullptr);
            chain = {depay, dec};
        } else {
            qWarning().noquote() << "[rtc] cannot decode" << encoding;
            return;
        }
        trackLifetime(chain.back(), "decoder");
        for (auto* e : chain)
            gst_bin_add(bin, e);
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            gst_element_link(chain[i], chain[i + 1]);
        auto tee = teeFor(mline);
        gst_element_link(chain.back(), tee);
        auto decSrc = gst::PadRef::adopt(gst_element_get_static_pad(chain.back(), "src"));
        countFramesOn(decSrc, framesDecoded);
        gst_pad_add_probe(
            decSrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
                GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
                    GstCaps* c = nullptr;
                    gst_event_parse_caps(ev, &c);
                    GstVideoInfo vi;
                    if (c && gst_video_info_from_caps(&vi, c)) {
                        auto& self = *static_cast<std::shared_ptr<Receiving>*>(data);
                        self->width = GST_VIDEO_INFO_WIDTH(&vi);
                        self->height = GST_VIDEO_INFO_HEIGHT(&vi);
                    }
                }
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<Receiving>(shared_from_this()),
            [](gpointer d) { delete static_cast<std::shared_ptr<Receiving>*>(d); });
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            gst_element_sync_state_with_parent(*it);
        auto depaySink = gst::PadRef::adopt(gst_element_get_static_pad(chain.front(), "sink"));
        if (gst_pad_link(pad, depaySink) != GST_PAD_LINK_OK)
            qWarning().noquote() << "[rtc] could not link the incoming video";
    }
};

// ----------------------------------------------------- peer connection
class PeerConnectionImpl : public PeerConnection, public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    ~PeerConnectionImpl() override { shutdown(); }

    void setup(const Json& configuration)
    {
        initialize();
        _pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
        _webrtc = gst::ElementRef::share(gst::make("webrtcbin"));
        trackLifetime(_pipeline, "peer connection pipeline");
        trackLifetime(_webrtc, "webrtcbin");
        gst_bin_add(GST_BIN(_pipeline.get()), _webrtc);
        gst_util_set_object_arg(G_OBJECT(_webrtc.get()), "bundle-policy", "max-bundle");
        g_object_set(_webrtc, "latency", kJitterLatencyMs, nullptr);
        applyIceServers(configuration);
        // One LAN: UDP host candidates are all it takes; TCP ones only add
        // candidate requests and pairs to check.
        GObject* agent = nullptr;
        g_object_get(_webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "ice-tcp"))
                g_object_set(agent, "ice-tcp", FALSE, nullptr);
            g_object_unref(agent);
        }
        _receiving = std::make_shared<Receiving>();
        _receiving->pipeline = _pipeline;

        std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
        _signals.push_back(gst::connect<void(GstElement*, guint, gchar*)>(
            _webrtc, "on-ice-candidate", [weak](GstElement*, guint mline, gchar* candidate) {
                gst::post([weak, mline, text = QString::fromUtf8(candidate)] {
                    if (auto self = weak.lock())
                        self->localCandidate(mline, text);
                });
            }));
        auto receiving = _receiving;
        _signals.push_back(gst::connect<void(GstElement*, GstPad*)>(_webrtc, "pad-added",
                                                                    [receiving](GstElement*, GstPad* pad) {
                                                                        if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
                                                                            receiving->link(pad);
                                                                    }));
        _signals.push_back(gst::connect<void(GstElement*, GParamSpec*)>(
            _webrtc, "notify::connection-state", [weak](GstElement* webrtc, GParamSpec*) {
                GstWebRTCPeerConnectionState state;
                g_object_get(webrtc, "connection-state", &state, nullptr);
                if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                    gst::post([weak] {
                        if (auto self = weak.lock())
                            self->connected();
                    });
            }));

        auto bus = gst::BusRef::adopt(gst_element_get_bus(_pipeline));
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
                if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                    GError* e = nullptr;
                    gchar* dbg = nullptr;
                    gst_message_parse_error(msg, &e, &dbg);
                    gst::Owned<GError> oe(e);
                    gst::Owned<gchar> od(dbg);
                    qWarning().noquote() << "[rtc] peer connection error:" << gst::errorMessage(e)
                                         << (dbg ? dbg : "");
                }
                gst_message_unref(msg); // a dropping sync handler owns the message
                return GST_BUS_DROP;
            },
            nullptr, nullptr);
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw EngineError("The peer connection could not start");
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
        sender->_self = sender;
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
        g_signal_emit_by_name(_webrtc, signal, nullptr, promiseFor(done));
        auto reply = co_await done->future();
        throwIfFailed(reply, signal[7] == 'o' ? "createOffer" : "createAnswer");
        if (!reply.get())
            throw EngineError(std::string("No ") + field + " was created");
        GstWebRTCSessionDescription* desc = nullptr;
        gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (!desc)
            throw EngineError(std::string("No ") + field + " was created");
        DescriptionPtr owned(desc);
        co_return SessionDescription {sdpText(desc), QString::fromLatin1(typeName(desc->type))};
    }

    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto desc = toGst(description);
        _localMids = mids(desc->sdp);
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_webrtc, "set-local-description", desc.get(), promiseFor(done));
        auto reply = co_await done->future();
        throwIfFailed(reply, "setLocalDescription");
        co_return;
    }

    QCoro::Task<> setRemoteDescription(SessionDescription description) override
    {
        ensureOpen();
        auto self = shared_from_this();
        auto desc = toGst(description);
        if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER)
            buildSenders(desc->sdp);
        auto done = std::make_shared<ReplyCompletion>();
        g_signal_emit_by_name(_webrtc, "set-remote-description", desc.get(), promiseFor(done));
        auto reply = co_await done->future();
        throwIfFailed(reply, "setRemoteDescription");
        if (_closed)
            co_return;
        _remote = description;
        _remoteMids = mids(desc->sdp);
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
        g_signal_emit_by_name(_webrtc, "add-ice-candidate", *mline, text.toUtf8().constData());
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
        g_signal_emit_by_name(_webrtc, "get-stats", nullptr, promiseFor(done));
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

private:
    void ensureOpen() const
    {
        if (_closed)
            throw EngineError("The peer connection is closed");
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
                sender->build(_pipeline, _webrtc, *codec);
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
            if (!s->built())
                continue;
            v["kind"] = "video";
            v["framesEncoded"] = std::int64_t(s->framesEncoded()->frames());
            v["framesSent"] = std::int64_t(s->framesEncoded()->frames());
            v["framesPerSecond"] = s->framesEncoded()->framesPerSecond();
            if (auto size = s->sentSize()) {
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
        auto frames = _receiving->framesDecoded;
        v["kind"] = "video";
        v["framesDecoded"] = std::int64_t(frames->frames());
        v["framesReceived"] = std::int64_t(frames->frames());
        v["framesPerSecond"] = frames->framesPerSecond();
        if (_receiving->width > 0) {
            v["frameWidth"] = _receiving->width.load();
            v["frameHeight"] = _receiving->height.load();
        }
        return true;
    }

    void localCandidate(guint mline, const QString& text)
    {
        if (_closed || !onIceCandidate)
            return;
        IceCandidate c;
        c.candidate = text.startsWith(QLatin1String("a=")) ? text.mid(2) : text;
        c.sdpMid = mline < _localMids.size() ? _localMids[mline] : QString::number(mline);
        c.sdpMLineIndex = mline;
        auto handler = onIceCandidate;
        handler(c);
    }

    void connected()
    {
        if (_closed)
            return;
        for (auto& s : _senders)
            s->requestKeyFrame();
    }

    void shutdown()
    {
        if (_closed)
            return;
        _closed = true;
        onIceCandidate = nullptr;
        onTrack = nullptr;
        for (auto& s : _senders)
            s->detach();
        if (_receiving)
            _receiving->closed = true;
        if (_pipeline) {
            gst_element_set_state(_pipeline, GST_STATE_NULL);
            auto bus = gst::BusRef::adopt(gst_element_get_bus(_pipeline));
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        }
        _signals.clear();
        for (auto& [i, t] : _remoteTracks)
            t->stop();
        if (_receiving) {
            std::lock_guard lock(_receiving->mutex);
            _receiving->tees.clear();
            _receiving->pipeline.reset();
        }
        _webrtc.reset();
        _pipeline.reset();
    }

    gst::ElementRef _pipeline, _webrtc;
    std::vector<gst::SignalConnection> _signals;
    std::vector<std::shared_ptr<SenderImpl>> _senders;
    std::shared_ptr<Receiving> _receiving;
    std::map<guint, TrackPtr> _remoteTracks;
    std::map<QString, std::shared_ptr<MediaStreamImpl>> _remoteStreams;
    std::optional<SessionDescription> _remote;
    std::vector<QString> _localMids, _remoteMids;
    bool _closed = false;
    LiveCount<kPeerConnectionKind> _live;
};

} // namespace
} // namespace detail

QCoro::Task<std::shared_ptr<PeerConnection>> PeerConnection::create(Json configuration)
{
    co_await warmedUp(); // never make the certificate on the Qt thread
    auto pc = std::make_shared<detail::PeerConnectionImpl>();
    pc->setup(configuration);
    co_return pc;
}

} // namespace lumen::rtc

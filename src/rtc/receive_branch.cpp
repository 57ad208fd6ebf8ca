#include "rtc/receive_branch.h"

#include "rtc/engine_log.h"
#include "rtc/h264_decoder.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace lumen::rtc::detail {

// How long the sound's jitter buffer waits for a packet that is missing,
// in ms (the pipeline's default is the picture's, which waits for repairs).
constexpr guint kSoundJitterMs = 20;

namespace {

// Our own libavcodec decoder; GStreamer's libav plugin where libavcodec
// cannot be loaded on its own.
gst::ElementRef makeH264Decoder()
{
    if (const char* own = h264DecoderElement())
        return gst::element(own);
    auto dec = gst::element("avdec_h264");
    gst_util_set_object_arg(G_OBJECT(dec.get()), "thread-type", "slice");
    return dec;
}

// RFC 6184: a single NAL unit, an aggregation (STAP-A) or a fragment (FU-A).
// A key picture is headed by its sequence parameter set (senders put the
// parameter sets ahead of every key picture); without it nothing after it
// can be decoded.
bool startsH264KeyPicture(const guint8* p, guint size)
{
    constexpr int kSps = 7;
    if (size < 1)
        return false;
    const int type = p[0] & 0x1f;
    if (type == 24) { // STAP-A: any NAL unit in it
        for (guint i = 1; i + 2 < size;) {
            const guint len = (guint(p[i]) << 8) | p[i + 1];
            if (len > 0 && (p[i + 2] & 0x1f) == kSps)
                return true;
            i += 2 + len;
        }
        return false;
    }
    if (type == 28) // FU-A: its first fragment only
        return size > 1 && (p[1] & 0x80) && (p[1] & 0x1f) == kSps;
    return type == kSps;
}

// RFC 7741: the payload descriptor, then, at the start of partition 0, the
// frame tag whose lowest bit is 0 for a key frame.
bool startsVp8KeyFrame(const guint8* p, guint size)
{
    if (size < 1)
        return false;
    const bool start = p[0] & 0x10, partition0 = (p[0] & 0x07) == 0;
    guint at = 1;
    if (p[0] & 0x80) { // extension bits: I, L, T, K
        if (size < 2)
            return false;
        const guint8 x = p[1];
        at = 2;
        if (x & 0x80) { // picture ID, 7 or 15 bits
            if (size <= at)
                return false;
            at += (p[at] & 0x80) ? 2 : 1;
        }
        if (x & 0x40) // TL0PICIDX
            ++at;
        if (x & 0x30) // TID / KEYIDX
            ++at;
    }
    return start && partition0 && size > at && (p[at] & 0x01) == 0;
}

// The first packet of a stream comes marked as a discontinuity: nothing came
// before it. The depayloader takes every discontinuity for a loss and asks
// the sender for a key frame. When the stream starts with a key picture, as
// a sender's new stream does, that request would only cost the sender (and
// every viewer of its shared encoder) a second full key frame; so the mark
// is taken off that packet. A stream whose first packets were lost, and
// every later loss, still ask.
void dontTakeAKeyStartForALoss(GstPad* depaySink, const char* encoding)
{
    gst::addProbe(
        depaySink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [encoding](GstPad*, GstPadProbeInfo* info) {
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                if (gst_buffer_list_length(list) == 0)
                    return GST_PAD_PROBE_OK; // nothing yet: still waiting for the first
                GstBuffer* first = gst_buffer_list_get(list, 0);
                if (GST_BUFFER_IS_DISCONT(first) && startsKeyPicture(encoding, first)) {
                    list = gst_buffer_list_make_writable(list);
                    GST_PAD_PROBE_INFO_DATA(info) = list;
                    GST_BUFFER_FLAG_UNSET(gst_buffer_list_get_writable(list, 0), GST_BUFFER_FLAG_DISCONT);
                }
            } else {
                GstBuffer* first = GST_PAD_PROBE_INFO_BUFFER(info);
                if (GST_BUFFER_IS_DISCONT(first) && startsKeyPicture(encoding, first)) {
                    first = gst_buffer_make_writable(first);
                    GST_PAD_PROBE_INFO_DATA(info) = first;
                    GST_BUFFER_FLAG_UNSET(first, GST_BUFFER_FLAG_DISCONT);
                }
            }
            return GST_PAD_PROBE_REMOVE;
        });
}

} // namespace

bool startsKeyPicture(const char* encoding, GstBuffer* packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!encoding || !packet || !gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp))
        return false;
    const auto* p = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
    const guint size = gst_rtp_buffer_get_payload_len(&rtp);
    bool key = false;
    if (g_ascii_strcasecmp(encoding, "H264") == 0)
        key = startsH264KeyPicture(p, size);
    else if (g_ascii_strcasecmp(encoding, "VP8") == 0)
        key = startsVp8KeyFrame(p, size);
    gst_rtp_buffer_unmap(&rtp);
    return key;
}

std::vector<gst::ElementRef> makeDecodeChain(const char* encoding)
{
    // Every element is held from the moment it is made, so a failure below
    // leaves nothing behind.
    std::vector<gst::ElementRef> chain;
    const char* known = nullptr; // the encoding's name, kept for the process
    if (g_ascii_strcasecmp(encoding, "H264") == 0) {
        known = "H264";
        auto depay = gst::element("rtph264depay");
        g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        // An Annex B stream: parameter sets stay in it as they come. Made
        // into "avc", the depayloader drops whatever precedes the first ones
        // (an access unit delimiter) and asks the sender for a key frame.
        auto byteStream = gst::element("capsfilter");
        auto caps = gst::capsFromString("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(byteStream, "caps", caps.get(), nullptr);
        auto parse = gst::element("h264parse");
        chain = {depay, byteStream, parse, makeH264Decoder()};
    } else if (g_ascii_strcasecmp(encoding, "VP8") == 0) {
        known = "VP8";
        auto depay = gst::element("rtpvp8depay");
        g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        auto dec = gst::element("vp8dec");
        g_object_set(dec, "threads", 2u, nullptr);
        chain = {depay, dec};
    } else {
        throw EngineError(std::string("no decoder for ") + encoding);
    }
    auto depaySink = gst::PadRef::adopt(gst_element_get_static_pad(chain.front(), "sink"));
    dontTakeAKeyStartForALoss(depaySink, known);
    return chain;
}

ReceiveSide::ReceiveSide(gst::ElementRef pipeline, FailureFn onFailure)
    : _pipeline(std::move(pipeline)), _onFailure(std::move(onFailure))
{
}

gst::ElementRef ReceiveSide::teeFor(guint mline)
{
    std::lock_guard lock(_mutex);
    auto& tee = _tees[mline];
    if (!tee) {
        if (_closed || !_pipeline)
            throw EngineError("The peer connection is closed");
        auto made = gst::element("tee");
        g_object_set(made, "allow-not-linked", TRUE, nullptr);
        gst_bin_add(GST_BIN(_pipeline.get()), made);
        gst_element_sync_state_with_parent(made);
        tee = made;
    }
    return tee;
}

void ReceiveSide::close()
{
    _closed = true;
    std::lock_guard lock(_mutex);
    _tees.clear();
    _soundGates.clear();
    _jitterBuffers.clear();
    _onFailure = nullptr;
    _pipeline.reset();
}

void ReceiveSide::padAdded(GstPad* pad) noexcept
{
    if (_closed || GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    logMoment("incoming stream");
    QString failure;
    try {
        link(pad);
        return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    qCWarning(lcRtc).noquote() << "cannot receive an incoming stream:" << failure;
    try {
        discard(pad);
        FailureFn report;
        {
            std::lock_guard lock(_mutex);
            report = _onFailure;
        }
        if (report)
            report(failure);
    } catch (...) {
        // nothing more to do on this thread
    }
}

// What cannot be decoded flows into a sink that drops it, so that the
// stream does not stop the rest of the session with a not-linked error.
void ReceiveSide::discard(GstPad* pad)
{
    gst::ElementRef pipeline;
    {
        std::lock_guard lock(_mutex);
        pipeline = _pipeline;
    }
    if (!pipeline)
        return;
    GstElement* made = gst_element_factory_make("fakesink", nullptr);
    if (!made)
        return;
    auto sink = gst::ElementRef::adopt(made);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), sink);
    gst_element_sync_state_with_parent(sink);
    auto sinkPad = gst::PadRef::adopt(gst_element_get_static_pad(sink, "sink"));
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        gst::dropFromPipeline(pipeline, sink);
}

void ReceiveSide::link(GstPad* pad)
{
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
    const GstStructure* s = caps && !gst_caps_is_empty(caps.get()) ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const char* media = s ? gst_structure_get_string(s, "media") : nullptr;
    const char* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    // The statistics of a bundle label each stream with the kind of
    // whichever pad was asked last: the stream's SSRC tells them apart.
    guint ssrc = 0;
    if (s && media && gst_structure_get_uint(s, "ssrc", &ssrc)) {
        gst::ElementRef jitterBuffer;
        {
            std::lock_guard lock(_mutex);
            _ssrcIsVideo[ssrc] = g_strcmp0(media, "video") == 0;
            if (auto it = _jitterBuffers.find(ssrc); it != _jitterBuffers.end()) {
                jitterBuffer = it->second;
                _jitterBuffers.erase(it);
            }
        }
        // The picture is shown as it arrives and its jitter buffer only
        // waits for repairs; sound is played on the pipeline's clock, late
        // by every ms its jitter buffer may wait. A lost sound packet is
        // concealed by the decoder rather than waited for.
        if (jitterBuffer && g_strcmp0(media, "audio") == 0)
            g_object_set(jitterBuffer, "latency", kSoundJitterMs, nullptr);
    }
    if (media && encoding && g_strcmp0(media, "audio") == 0 && g_ascii_strcasecmp(encoding, "OPUS") == 0) {
        linkSound(pad, encoding);
        return;
    }
    if (!media || g_strcmp0(media, "video") != 0 || !encoding) {
        discard(pad); // what we neither show nor play
        return;
    }
    std::vector<gst::ElementRef> chain = makeDecodeChain(encoding);
    auto tee = teeFor(mline);
    gst::ElementRef pipeline;
    {
        std::lock_guard lock(_mutex);
        pipeline = _pipeline;
    }
    if (!pipeline)
        return;
    GstBin* bin = GST_BIN(pipeline.get());
    std::vector<GstElement*> added;
    auto undo = [&] {
        for (auto* e : added)
            gst::dropFromPipeline(pipeline, e);
    };
    for (const auto& e : chain) {
        if (!gst_bin_add(bin, e)) {
            undo();
            throw EngineError("Could not add the video decoder");
        }
        added.push_back(e);
    }
    bool linked = true;
    for (size_t i = 0; linked && i + 1 < chain.size(); ++i)
        linked = gst_element_link(chain[i], chain[i + 1]);
    if (!linked || !gst_element_link(chain.back(), tee)) {
        undo();
        throw EngineError("Could not link the video decoder");
    }
    trackLifetime(chain.back(), "decoder");
    auto depaySrc = gst::PadRef::adopt(gst_element_get_static_pad(chain.front(), "src"));
    logFirstBuffer(depaySrc, "first picture depayloaded");
    auto decSrc = gst::PadRef::adopt(gst_element_get_static_pad(chain.back(), "src"));
    countFramesOn(decSrc, _framesDecoded);
    logFirstBuffer(decSrc, "first frame decoded");
    gst::addProbe(decSrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                  [weak = weak_from_this()](GstPad*, GstPadProbeInfo* info) {
                      GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                      if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
                          GstCaps* c = nullptr;
                          gst_event_parse_caps(ev, &c);
                          GstVideoInfo vi;
                          auto self = weak.lock();
                          if (self && c && gst_video_info_from_caps(&vi, c)) {
                              self->_width = GST_VIDEO_INFO_WIDTH(&vi);
                              self->_height = GST_VIDEO_INFO_HEIGHT(&vi);
                          }
                      }
                      return GST_PAD_PROBE_OK;
                  });
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    auto depaySink = gst::PadRef::adopt(gst_element_get_static_pad(chain.front(), "sink"));
    logFirstBuffer(depaySink, "first video packet received");
    if (gst_pad_link(pad, depaySink) != GST_PAD_LINK_OK) {
        undo();
        throw EngineError("Could not link the incoming video");
    }
}

namespace {

// The output's own buffering: 10 ms writes into at most 30 ms held, which
// is what the sound waits in the output beyond the jitter buffer (less
// plays out in gaps on a busy machine). The output follows the pipeline's
// clock to within 10 ms: by default it lets its start drift by up to 40, and
// where it started decided a quarter of the sound's delay.
constexpr gint64 kPlayBufferUs = 30000, kPlayWriteUs = 10000, kPlayDriftUs = 10000;
// A sink waits by default another 20 ms for the elements before it to do
// their work; here that is one Opus frame's decoding (well under 1 ms). A
// packet later than the jitter buffer's wait is concealed anyway, and the
// output's own 20-30 ms still lie between the decoder and the sound server,
// so the wait only made every sound 20 ms later.
constexpr guint64 kPlayDeadlineNs = 0;
// Sound played later than its time (the machine was busy for a moment) would
// by default stay that late as long as it is less than 40 ms off, and is
// only put back after a whole second: each hold-up made the sound later for
// the rest of the share. The output returns to the sound's own times once
// they are 10 ms off for 200 ms (a skip of a few ms, where there was a gap
// already).
constexpr guint64 kPlayAlignNs = 10 * GST_MSECOND, kPlayRealignNs = 200 * GST_MSECOND;

// The sound server's default output, opened now; null when there is no
// server (or no output), and then nothing is played.
gst::ElementRef openSoundOutput()
{
    GstElement* made = gst_element_factory_make("pulsesink", nullptr);
    if (!made)
        return {};
    auto sink = gst::ElementRef::adopt(made);
    g_object_set(sink, "buffer-time", kPlayBufferUs, "latency-time", kPlayWriteUs, "drift-tolerance", kPlayDriftUs,
                 "processing-deadline", kPlayDeadlineNs, "alignment-threshold", kPlayAlignNs, "discont-wait",
                 kPlayRealignNs, nullptr);
    auto props = gst::StructurePtr(gst_structure_new("props", "media.role", G_TYPE_STRING, "music",
                                                     "application.name", G_TYPE_STRING, "Lumenframe", nullptr));
    g_object_set(sink, "stream-properties", props.get(), nullptr);
    // Opening connects to the server: without one this fails at once.
    if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_SUCCESS) {
        gst_element_set_state(sink, GST_STATE_NULL);
        return {};
    }
    return sink;
}

} // namespace

void ReceiveSide::setSoundEnabled(bool enabled)
{
    _soundEnabled = enabled;
    std::lock_guard lock(_mutex);
    for (const auto& gate : _soundGates)
        g_object_set(gate, "mute", enabled ? FALSE : TRUE, nullptr);
}

// Opus -> decoder (concealing a lost packet) -> the default output, timed
// by the stream's clock: the jitter buffer's delay and the output's, the
// picture's delay untouched (its renderer shows each frame as it comes).
void ReceiveSide::jitterBufferMade(GstElement* jitterBuffer, guint ssrc)
{
    if (_closed)
        return;
    std::lock_guard lock(_mutex);
    _jitterBuffers[ssrc] = gst::ElementRef::share(jitterBuffer);
}

void ReceiveSide::linkSound(GstPad* pad, const char*)
{
    auto sink = openSoundOutput();
    if (!sink) {
        qCInfo(lcRtc).noquote() << "no sound server: the sound received is not played";
        discard(pad);
        return;
    }
    gst::ElementRef pipeline;
    {
        std::lock_guard lock(_mutex);
        pipeline = _pipeline;
    }
    if (!pipeline) {
        gst_element_set_state(sink, GST_STATE_NULL);
        return;
    }
    auto depay = gst::element("rtpopusdepay");
    auto decode = gst::element("opusdec");
    g_object_set(decode, "plc", TRUE, nullptr);
    auto convert = gst::element("audioconvert");
    auto resample = gst::element("audioresample");
    auto gate = gst::element("volume");
    g_object_set(gate, "mute", _soundEnabled ? FALSE : TRUE, nullptr);
    const std::vector<gst::ElementRef> chain {depay, decode, convert, resample, gate, sink};
    GstBin* bin = GST_BIN(pipeline.get());
    std::vector<GstElement*> added;
    auto undo = [&] {
        for (auto* e : added)
            gst::dropFromPipeline(pipeline, e);
        gst_element_set_state(sink, GST_STATE_NULL);
    };
    for (const auto& e : chain) {
        if (!gst_bin_add(bin, e)) {
            undo();
            throw EngineError("Could not add the sound decoder");
        }
        added.push_back(e);
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        if (!gst_element_link(chain[i], chain[i + 1])) {
            undo();
            throw EngineError("Could not link the sound decoder");
        }
    }
    {
        std::lock_guard lock(_mutex);
        _soundGates.push_back(gate);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    // The pipeline's delay was set when it started, before there was an
    // output that waits for anything: it is worked out again once the
    // output knows its own (it has its format with the first sound).
    auto sinkPad = gst::PadRef::adopt(gst_element_get_static_pad(sink, "sink"));
    gst::addProbe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, [weak = weak_from_this()](GstPad*, GstPadProbeInfo*) {
        gst::post([weak] {
            auto self = weak.lock();
            gst::ElementRef now;
            if (self) {
                std::lock_guard lock(self->_mutex);
                now = self->_pipeline;
            }
            if (now)
                gst_bin_recalculate_latency(GST_BIN(now.get()));
        });
        return GST_PAD_PROBE_REMOVE;
    });
    auto depaySink = gst::PadRef::adopt(gst_element_get_static_pad(depay, "sink"));
    logFirstBuffer(depaySink, "first sound packet received");
    if (gst_pad_link(pad, depaySink) != GST_PAD_LINK_OK) {
        undo();
        throw EngineError("Could not link the incoming sound");
    }
}

std::vector<ReceiveSide::Incoming> ReceiveSide::tracksOf(const GstSDPMessage* sdp,
                                                          const std::map<guint, TrackPtr>& known)
{
    std::vector<Incoming> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
        if (known.count(i) || gst_sdp_media_get_port(media) == 0)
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
            track = std::make_shared<RemoteVideoTrack>(trackId, std::make_shared<TeeHub>(_pipeline, teeFor(i)));
        else if (g_strcmp0(kind, "audio") == 0)
            track = std::make_shared<RemoteAudioTrack>(trackId, weak_from_this());
        else
            continue;
        out.push_back({i, std::move(track), streamId});
    }
    return out;
}

std::optional<bool> ReceiveSide::isVideo(std::uint32_t ssrc) const
{
    std::lock_guard lock(_mutex);
    auto it = _ssrcIsVideo.find(ssrc);
    if (it == _ssrcIsVideo.end())
        return std::nullopt;
    return it->second;
}

bool ReceiveSide::fillStats(Json& v) const
{
    v["kind"] = "video";
    v["framesDecoded"] = std::int64_t(_framesDecoded->frames());
    v["framesReceived"] = std::int64_t(_framesDecoded->frames());
    v["framesPerSecond"] = _framesDecoded->framesPerSecond();
    if (_width > 0) {
        v["frameWidth"] = int(_width);
        v["frameHeight"] = int(_height);
    }
    return true;
}

} // namespace lumen::rtc::detail

#include "rtc/encoders.h"

#include "rtc/gst_util.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace lumen::rtc::detail {

namespace {

// x264's rate buffer, in ms of the bit rate (its default is 600).
constexpr int kX264VbvMs = 150;
// ...and never fewer bits than this a pixel of the picture, up to
// kX264VbvMaxMs: a key picture squeezed into less comes out without any
// detail (x264 drops every coefficient to stay in the buffer), a flat grey
// that the pictures after it, at such a rate, take many seconds to fill in.
// A 1080p screen's key picture at 0.2 Mbit/s was grey in 5 KB and whole in
// 9 KB; this gives it 13 KB.
constexpr double kX264BufferBitsPerPixel = 0.05;
constexpr int kX264VbvMaxMs = 1000;
// The lowest quantiser for text: text stays sharp (SSIM about 0.99 on a
// card of 11 px text, bench/sharpness-bench) and a still picture stops
// costing bits within a second; lower floors kept 4-5 Mbit/s going on a
// picture that no longer changed.
constexpr int kX264TextQpMin = 18;

std::mutex g_workingMutex;
std::vector<QString> g_working;

// Sets a property from text when the element has it (hardware encoders
// differ between plugin versions); the text is parsed for the property's type.
void setArg(GstElement* e, const char* property, const QString& value)
{
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), property))
        gst_util_set_object_arg(G_OBJECT(e), property, value.toUtf8().constData());
}

// Plays a pipeline of its own until the end of its stream (true) or its
// first error, for at most `timeout`, and stops it.
bool playToEnd(GstElement* pipeline, GstClockTime timeout)
{
    bool ended = false;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        auto bus = gst::BusRef::adopt(gst_element_get_bus(pipeline));
        gst::Owned<GstMessage> msg(
            gst_bus_timed_pop_filtered(bus, timeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        ended = msg && GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ended;
}

QString factoryOf(GstElement* e)
{
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? QString::fromUtf8(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) : QString();
}

} // namespace

const std::vector<QString>& h264EncoderCandidates()
{
    static const std::vector<QString> candidates {QStringLiteral("vah264enc"), QStringLiteral("vaapih264enc"),
                                                  QStringLiteral("nvh264enc"), QStringLiteral("x264enc"),
                                                  QStringLiteral("openh264enc")};
    return candidates;
}

std::vector<QString> workingH264Encoders()
{
    std::lock_guard lock(g_workingMutex);
    return g_working;
}

GstElement* makeVideoEncoder(const QString& factory, int bitrateKbps, int keyIntervalFrames,
                             const QString& contentHint)
{
    GstElement* e = gst_element_factory_make(factory.toUtf8().constData(), nullptr);
    if (!e)
        return nullptr;
    const QString key = QString::number(std::max(1, keyIntervalFrames));
    if (factory == QLatin1String("x264enc")) {
        setArg(e, "tune", QStringLiteral("zerolatency"));
        setArg(e, "speed-preset", QStringLiteral("ultrafast"));
        setArg(e, "bframes", QStringLiteral("0"));
        setArg(e, "rc-lookahead", QStringLiteral("0"));
        setArg(e, "key-int-max", key);
        // No picture larger than this many ms of the rate: a key frame of a
        // busy screen would otherwise be a burst of a few hundred KB, more
        // than the queue of a weak link holds (it loses the tail, and the
        // viewer asks for another).
        setArg(e, "vbv-buf-capacity", QString::number(kX264VbvMs));
        if (contentHint == QLatin1String("text") || contentHint == QLatin1String("detail")) {
            // Text and flat colour: no psychovisual shaping and no adaptive
            // quantisation (both move bits from sharp edges to texture that
            // a screen does not have), and a floor under the quantiser: a
            // still picture converges to near-lossless and no further, so
            // its bits go to the next change.
            setArg(e, "psy-tune", QStringLiteral("psnr"));
            setArg(e, "qp-min", QString::number(kX264TextQpMin));
        }
    } else if (factory == QLatin1String("openh264enc")) {
        setArg(e, "complexity", QStringLiteral("low"));
        setArg(e, "rate-control", QStringLiteral("bitrate"));
        setArg(e, "gop-size", key);
    } else if (factory == QLatin1String("vah264enc")) {
        setArg(e, "b-frames", QStringLiteral("0"));
        setArg(e, "rate-control", QStringLiteral("cbr"));
        setArg(e, "target-usage", QStringLiteral("7")); // fastest
        setArg(e, "key-int-max", key);
    } else if (factory == QLatin1String("vaapih264enc")) {
        setArg(e, "max-bframes", QStringLiteral("0"));
        setArg(e, "rate-control", QStringLiteral("cbr"));
        setArg(e, "quality-level", QStringLiteral("7")); // fastest
        setArg(e, "keyframe-period", key);
    } else if (factory == QLatin1String("nvh264enc")) {
        setArg(e, "bframes", QStringLiteral("0"));
        setArg(e, "rc-lookahead", QStringLiteral("0"));
        setArg(e, "preset", QStringLiteral("low-latency-hp"));
        setArg(e, "rc-mode", QStringLiteral("cbr"));
        setArg(e, "zerolatency", QStringLiteral("true"));
        setArg(e, "gop-size", key);
    } else if (factory == QLatin1String("vp8enc")) {
        g_object_set(e, "deadline", gint64(1), "cpu-used", 8, "lag-in-frames", 0, "threads", 2, "keyframe-max-dist",
                     std::max(1, keyIntervalFrames), "error-resilient", 1, nullptr);
        setArg(e, "end-usage", QStringLiteral("cbr"));
    }
    setEncoderBitrate(e, bitrateKbps);
    return e;
}

void setEncoderBitrate(GstElement* encoder, int bitrateKbps)
{
    const qint64 kbps = std::max(1, bitrateKbps);
    const QString factory = factoryOf(encoder);
    if (factory == QLatin1String("vp8enc"))
        setArg(encoder, "target-bitrate", QString::number(std::min<qint64>(kbps * 1000, G_MAXINT)));
    else if (factory == QLatin1String("openh264enc"))
        setArg(encoder, "bitrate", QString::number(std::min<qint64>(kbps * 1000, G_MAXUINT)));
    else // x264enc and the hardware encoders take kbit/s
        setArg(encoder, "bitrate", QString::number(kbps));
}

bool keepsRateAtLowerFramerate(const QString& factory) { return factory == QLatin1String("x264enc"); }

void setEncoderRate(GstElement* encoder, int bitrateKbps, int framerate, int openedFramerate, int pixels)
{
    if (!keepsRateAtLowerFramerate(factoryOf(encoder))) {
        setEncoderBitrate(encoder, bitrateKbps);
        return;
    }
    const bool lower = framerate > 0 && framerate < openedFramerate;
    const std::int64_t kbps = lower ? std::int64_t(bitrateKbps) * openedFramerate / framerate : bitrateKbps;
    // The same buffer in time as at the full rate, and never less than a
    // frame and a half (x264 would take a single frame's worth instead,
    // which leaves it no room for a frame above the average).
    guint vbvMs = lower ? guint(std::max((3000 + 2 * openedFramerate - 1) / (2 * openedFramerate),
                                         kX264VbvMs * framerate / openedFramerate))
                        : guint(kX264VbvMs);
    if (pixels > 0 && kbps > 0) {
        // In steps of 25 ms: the buffer is set again only when it moves.
        const double floorMs = kX264BufferBitsPerPixel * double(pixels) / double(kbps);
        vbvMs = std::max(vbvMs, guint(std::min<double>(kX264VbvMaxMs, std::ceil(floorMs / 25) * 25)));
    }
    guint currentVbvMs = 0;
    g_object_get(encoder, "vbv-buf-capacity", &currentVbvMs, nullptr);
    if (currentVbvMs != vbvMs) // each change reconfigures the encoder
        g_object_set(encoder, "vbv-buf-capacity", vbvMs, nullptr);
    setEncoderBitrate(encoder, int(std::min<std::int64_t>(kbps, G_MAXINT)));
}

bool encodesFrames(GstElement* encoder, const char* outputCaps)
{
    auto enc = gst::ElementRef::adopt(encoder);
    if (!enc)
        return false;
    auto pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = gst::ElementRef::adopt(gst_element_factory_make("videotestsrc", nullptr));
    auto rawCaps = gst::ElementRef::adopt(gst_element_factory_make("capsfilter", nullptr));
    auto convert = gst::ElementRef::adopt(gst_element_factory_make("videoconvert", nullptr));
    auto encCaps = gst::ElementRef::adopt(gst_element_factory_make("capsfilter", nullptr));
    auto sink = gst::ElementRef::adopt(gst_element_factory_make("fakesink", nullptr));
    if (!pipeline || !src || !rawCaps || !convert || !encCaps || !sink)
        return false;
    g_object_set(src, "num-buffers", 3, nullptr);
    {
        auto raw = gst::capsFromString("video/x-raw,width=1280,height=720,framerate=30/1");
        auto out = gst::capsFromString(outputCaps);
        if (!raw || !out)
            return false;
        g_object_set(rawCaps, "caps", raw.get(), nullptr);
        g_object_set(encCaps, "caps", out.get(), nullptr);
    }
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), rawCaps.get(), convert.get(), enc.get(), encCaps.get(),
                     sink.get(), nullptr);
    if (!gst_element_link_many(src.get(), rawCaps.get(), convert.get(), enc.get(), encCaps.get(), sink.get(), nullptr))
        return false;

    // Encoded bytes that passed the output caps.
    std::atomic<int> encoded {0};
    auto sinkPad = gst::PadRef::adopt(gst_element_get_static_pad(sink, "sink"));
    gst::addProbe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, [&encoded](GstPad*, GstPadProbeInfo* info) {
        if (gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) > 0)
            ++encoded;
        return GST_PAD_PROBE_OK;
    });

    // A hardware encoder may take a while to open its device; one that
    // hangs counts as not working.
    return playToEnd(pipeline, 5 * GST_SECOND) && encoded.load() > 0;
}

std::vector<QString> probeH264Encoders(const std::vector<QString>& candidates,
                                       const std::function<GstElement*(const QString&)>& make, std::size_t wanted)
{
    std::vector<QString> out;
    for (const QString& factory : candidates) {
        if (out.size() >= wanted)
            break;
        if (encodesFrames(make(factory), kH264SendCaps))
            out.push_back(factory);
    }
    return out;
}

double encoderMsPerFrame(const QString& factory, int width, int height, const QString& contentHint)
{
    constexpr int kFrames = 30;
    auto pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = gst::ElementRef::adopt(gst_element_factory_make("videotestsrc", nullptr));
    auto caps = gst::ElementRef::adopt(gst_element_factory_make("capsfilter", nullptr));
    auto enc = gst::ElementRef::adopt(makeVideoEncoder(factory, 8000, 300, contentHint));
    auto sink = gst::ElementRef::adopt(gst_element_factory_make("fakesink", nullptr));
    if (!pipeline || !src || !caps || !enc || !sink || width <= 0 || height <= 0)
        return -1;
    // A changing picture: every frame is new to the encoder.
    g_object_set(src, "num-buffers", kFrames, nullptr);
    setArg(src, "pattern", QStringLiteral("ball"));
    const QByteArray rawCaps =
        QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=30/1").arg(width).arg(height).toUtf8();
    auto raw = gst::capsFromString(rawCaps.constData());
    g_object_set(caps, "caps", raw.get(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), caps.get(), enc.get(), sink.get(), nullptr);
    if (!gst_element_link_many(src.get(), caps.get(), enc.get(), sink.get(), nullptr))
        return -1;
    // The time from a frame entering the encoder to its encoding leaving
    // it (no look-ahead: one in, one out), the first frame left out (it
    // sets the encoder up).
    struct Timing {
        std::atomic<gint64> in {0}, total {0};
        std::atomic<int> frames {0};
    } timing;
    auto encSink = gst::PadRef::adopt(gst_element_get_static_pad(enc, "sink"));
    auto encSrc = gst::PadRef::adopt(gst_element_get_static_pad(enc, "src"));
    gst::addProbe(encSink, GST_PAD_PROBE_TYPE_BUFFER, [&timing](GstPad*, GstPadProbeInfo*) {
        timing.in = g_get_monotonic_time();
        return GST_PAD_PROBE_OK;
    });
    gst::addProbe(encSrc, GST_PAD_PROBE_TYPE_BUFFER, [&timing](GstPad*, GstPadProbeInfo*) {
        if (timing.frames++ > 0)
            timing.total += g_get_monotonic_time() - timing.in;
        return GST_PAD_PROBE_OK;
    });
    const bool ended = playToEnd(pipeline, 20 * GST_SECOND);
    const int timed = timing.frames - 1;
    return ended && timed > 0 ? double(timing.total) / 1000.0 / timed : -1;
}

void findWorkingH264Encoders()
{
    auto found = probeH264Encoders(h264EncoderCandidates(), [](const QString& factory) {
        return makeVideoEncoder(factory, 2000, 300);
    }, 1);
    std::lock_guard lock(g_workingMutex);
    g_working = std::move(found);
}

} // namespace lumen::rtc::detail

#include "rtc/encoders.h"

#include "rtc/gst_util.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace lumen::rtc::detail {

namespace {

// x264's rate buffer, in ms of the bit rate (its default is 600).
constexpr int kX264VbvMs = 150;

std::mutex g_workingMutex;
std::vector<QString> g_working;

// Sets a property from text when the element has it (hardware encoders
// differ between plugin versions); the text is parsed for the property's type.
void setArg(GstElement* e, const char* property, const QString& value)
{
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), property))
        gst_util_set_object_arg(G_OBJECT(e), property, value.toUtf8().constData());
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

GstElement* makeVideoEncoder(const QString& factory, int bitrateKbps, int keyIntervalFrames)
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

    bool ended = false;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        // A hardware encoder may take a while to open its device; one that
        // hangs counts as not working.
        auto bus = gst::BusRef::adopt(gst_element_get_bus(pipeline));
        gst::Owned<GstMessage> msg(gst_bus_timed_pop_filtered(
            bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        ended = msg && GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ended && encoded.load() > 0;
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

void findWorkingH264Encoders()
{
    auto found = probeH264Encoders(h264EncoderCandidates(), [](const QString& factory) {
        return makeVideoEncoder(factory, 2000, 300);
    }, 1);
    std::lock_guard lock(g_workingMutex);
    g_working = std::move(found);
}

} // namespace lumen::rtc::detail

// Nothing unwinds into GStreamer: a pad probe or a signal handler that
// throws is stopped at the boundary to C, logged once, and the media goes on.
#include "rtc/gst_util.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QStringList>

#include <atomic>
#include <stdexcept>

using namespace lumen::rtc;

namespace {

// The warnings logged while it lives.
class Warnings {
public:
    // s_self is set before the handler goes in, so collect() has an object to write to from the
    // first message on. Both pointers are static, so only one Warnings may live at a time: a
    // second would take over s_self and overwrite the saved handler.
    Warnings() { s_self = this, s_previous = qInstallMessageHandler(&collect); }
    // The handler is put back first, and only then is s_self cleared.
    ~Warnings() { qInstallMessageHandler(s_previous), s_self = nullptr; }
    QStringList lines()
    {
        QMutexLocker lock(&_mutex);
        return _lines;
    }

private:
    // Qt takes a plain function pointer, hence a static function that finds its object through
    // s_self. It runs on whichever thread logs, which may be one of the pipeline's streaming
    // threads, so the mutex guards the list. Messages are not passed on to the previous handler.
    static void collect(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type != QtWarningMsg || !s_self)
            return;
        QMutexLocker lock(&s_self->_mutex);
        s_self->_lines << text;
    }
    static inline Warnings* s_self = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    QMutex _mutex;
    QStringList _lines;
};

constexpr int kBuffers = 10;

// src (kBuffers buffers) ! identity ! fakesink, played to its end; whether
// the end was reached.
struct Played {
    gst::ElementRef pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
    gst::ElementRef identity = gst::element("identity");
    gst::ElementRef sink = gst::element("fakesink");
    Played()
    {
        auto src = gst::element("videotestsrc");
        g_object_set(src, "num-buffers", kBuffers, nullptr);
        // The elements must share a bin before they can be linked, so adding comes first.
        gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), identity.get(), sink.get(), nullptr);
        EXPECT_TRUE(gst_element_link_many(src.get(), identity.get(), sink.get(), nullptr));
    }
    bool toTheEnd()
    {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        auto bus = gst::BusRef::adopt(gst_element_get_bus(pipeline));
        // Waits up to ten seconds for end of stream or an error. A timeout gives a null message,
        // so toTheEnd() is false for a stalled pipeline as well as for a failed one.
        gst::Owned<GstMessage> msg(gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                              GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        // Going to NULL stops the streaming threads, so the counters the tests read afterwards no
        // longer change.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        return msg && GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS;
    }
    // Buffers that reached the sink.
    std::atomic<int> arrived {0};
    void countArrivals()
    {
        auto pad = gst::PadRef::adopt(gst_element_get_static_pad(sink, "sink"));
        // The probe captures this, so the object must stay where it is while the pipeline runs.
        // Call it before toTheEnd(), or the first buffers go uncounted.
        gst::addProbe(pad, GST_PAD_PROBE_TYPE_BUFFER, [this](GstPad*, GstPadProbeInfo*) {
            ++arrived;
            return GST_PAD_PROBE_OK;
        });
    }
};

} // namespace

TEST(BoundaryGuard, ProbeThatThrowsIsStoppedLoggedOnceAndTheBuffersPass)
{
    gst_init(nullptr, nullptr);
    Warnings warnings;
    Played run;
    run.countArrivals();
    std::atomic<int> calls {0};
    auto pad = gst::PadRef::adopt(gst_element_get_static_pad(run.identity, "src"));
    ASSERT_NE(gst::addProbe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                            [&calls](GstPad*, GstPadProbeInfo*) -> GstPadProbeReturn {
                                ++calls;
                                throw std::runtime_error("probe failed on purpose");
                            }),
              0u);
    EXPECT_TRUE(run.toTheEnd());
    // The probe has to stay installed after its first throw: all ten buffers call it, and all ten
    // calls throw.
    EXPECT_EQ(calls, kBuffers);
    EXPECT_EQ(run.arrived, kBuffers) << "a probe that threw must let its buffer pass";
    // Filtering by the exception's text keeps unrelated warnings out of the count. Ten throws must
    // leave exactly one line.
    const QStringList lines = warnings.lines().filter(QStringLiteral("probe failed on purpose"));
    ASSERT_EQ(lines.size(), 1) << warnings.lines().join(u'\n').toStdString();
    EXPECT_TRUE(lines.front().contains(QStringLiteral("pad probe")));
}

TEST(BoundaryGuard, SignalHandlerThatThrowsIsStoppedAndTheBuffersPass)
{
    gst_init(nullptr, nullptr);
    Warnings warnings;
    Played run;
    run.countArrivals();
    // identity emits "handoff" for a buffer only while this property is on; without the signal,
    // calls would stay at 0.
    g_object_set(run.identity, "signal-handoffs", TRUE, nullptr);
    std::atomic<int> calls {0};
    auto connection = gst::connect<void(GstElement*, GstBuffer*)>(run.identity, "handoff", [&calls](GstElement*, GstBuffer*) {
        ++calls;
        throw std::runtime_error("handler failed on purpose");
    });
    EXPECT_TRUE(run.toTheEnd());
    EXPECT_EQ(calls, kBuffers);
    EXPECT_EQ(run.arrived, kBuffers);
    EXPECT_EQ(warnings.lines().filter(QStringLiteral("handler failed on purpose")).size(), 1)
        << warnings.lines().join(u'\n').toStdString();
}

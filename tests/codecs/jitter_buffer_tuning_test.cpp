// The picture's jitter buffer as a session tunes it, fed real packets on
// the pipeline's clock: a frame that comes late is waited for, never asked
// for again nor given up as lost; a packet that is really missing (a later
// one came) is asked for at once.
#include "rtc/transport_tuning.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lumen::rtc::detail::tuneTransportElement;

constexpr int kPacketsPerFrame = 3;
constexpr guint32 kFrameTicks = 3000; // 30 fps at 90 kHz
constexpr auto kFrameInterval = 33ms;
// What webrtcbin gives the picture's jitter buffer (see session_pipeline.cpp).
constexpr guint kLatencyMs = 50;

struct Case {
    const char* name;
    std::chrono::milliseconds stall; // before the frame after the first 15
    bool skipPacket;                  // one packet of that frame never sent
    bool wantRequests;                // retransmissions asked for
    bool wantLost;                    // packets given up as lost
};

class JitterBufferTuning : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

GstBuffer* packet(guint16 seq, guint32 rtptime, bool last)
{
    GstBuffer* b = gst_rtp_buffer_new_allocate(100, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, rtptime);
    gst_rtp_buffer_set_marker(&rtp, last);
    gst_rtp_buffer_unmap(&rtp);
    return b;
}

TEST_P(JitterBufferTuning, LateFramesAreWaitedForAndMissingPacketsAskedFor)
{
    const Case& c = GetParam();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* jb = gst_element_factory_make("rtpjitterbuffer", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(pipeline && src && jb && sink);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(caps);
    // As webrtcbin sets it for a transceiver that asks for lost packets.
    g_object_set(jb, "latency", kLatencyMs, "do-retransmission", TRUE, "do-lost", TRUE, nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, jb, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, jb, sink, nullptr));
    tuneTransportElement(jb, std::make_shared<std::atomic<std::int64_t>>(0), nullptr);

    // Retransmission requests travel upstream out of the jitter buffer.
    std::atomic<int> requests {0};
    GstPad* srcPad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(
        srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (gst_event_has_name(GST_PAD_PROBE_INFO_EVENT(info), "GstRTPRetransmissionRequest"))
                ++*static_cast<std::atomic<int>*>(data);
            return GST_PAD_PROBE_OK;
        },
        &requests, nullptr);
    gst_object_unref(srcPad);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    guint16 seq = 1000;
    guint32 rtptime = 90000;
    auto sendFrame = [&](bool skipOne) {
        for (int i = 0; i < kPacketsPerFrame; ++i, ++seq) {
            if (skipOne && i == 1)
                continue;
            gst_app_src_push_buffer(GST_APP_SRC(src), packet(seq, rtptime, i == kPacketsPerFrame - 1));
        }
        rtptime += kFrameTicks;
    };
    for (int f = 0; f < 15; ++f) { // the jitter buffer learns the frames' spacing
        sendFrame(false);
        std::this_thread::sleep_for(kFrameInterval);
    }
    std::this_thread::sleep_for(c.stall);
    sendFrame(c.skipPacket);
    for (int f = 0; f < 5; ++f) {
        std::this_thread::sleep_for(kFrameInterval);
        sendFrame(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLatencyMs));

    GstStructure* stats = nullptr;
    g_object_get(jb, "stats", &stats, nullptr);
    guint64 lost = 0, late = 0;
    ASSERT_TRUE(stats);
    gst_structure_get(stats, "num-lost", G_TYPE_UINT64, &lost, "num-late", G_TYPE_UINT64, &late, nullptr);
    const std::string described = gst_structure_to_string(stats);
    gst_structure_free(stats);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    EXPECT_EQ(requests.load() > 0, c.wantRequests) << requests.load() << " requests; " << described;
    EXPECT_EQ(lost > 0, c.wantLost) << described;
    EXPECT_EQ(late, 0u) << described;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, JitterBufferTuning,
    testing::Values(
        // The sender's frames come steadily: nothing to ask for.
        Case {"Steady", 0ms, false, false, false},
        // A frame 250 ms late (a capture or a sender that stalls for a
        // moment): its packets were not sent yet, and come whole.
        Case {"LateFrame", 250ms, false, false, false},
        // A packet of a frame missing, the next one came: asked for at once,
        // and given up once the latency has passed without it.
        Case {"MissingPacket", 0ms, true, true, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

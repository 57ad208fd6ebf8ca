// What goes on the wire for H.264: the parameter sets a receiver needs ahead
// of every key picture, and never in the middle of a picture. x264 cuts each
// picture into slices (one per thread with sliced threads), so a payloader
// that inserts them ahead of every key slice would put them between slices.
#include "rtc/encoders.h"
#include "rtc/rtc.h"
#include "rtc/send_branch.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumen::rtc::detail;
using lumen::rtc::gst::ElementRef;

namespace {

enum NalType { kSlice = 1, kIdrSlice = 5, kSps = 7, kPps = 8, kStapA = 24, kFuA = 28 };

// The NAL unit types of each picture sent (the marker bit ends a picture),
// read off the RTP packets.
std::vector<std::vector<int>> picturesOnTheWire(const std::vector<GstBuffer*>& packets)
{
    std::vector<std::vector<int>> pictures(1);
    for (GstBuffer* packet : packets) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp))
            continue;
        const auto* p = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
        const guint size = gst_rtp_buffer_get_payload_len(&rtp);
        auto& nals = pictures.back();
        const int type = size > 0 ? p[0] & 0x1f : 0;
        if (type == kStapA) {
            for (guint i = 1; i + 2 < size;) {
                const guint len = (guint(p[i]) << 8) | p[i + 1];
                nals.push_back(p[i + 2] & 0x1f);
                i += 2 + len;
            }
        } else if (type == kFuA) {
            if (size > 1 && (p[1] & 0x80)) // the first fragment
                nals.push_back(p[1] & 0x1f);
        } else if (type > 0) {
            nals.push_back(type);
        }
        if (gst_rtp_buffer_get_marker(&rtp))
            pictures.emplace_back();
        gst_rtp_buffer_unmap(&rtp);
    }
    if (pictures.back().empty())
        pictures.pop_back();
    return pictures;
}

std::string describe(const std::vector<int>& nals)
{
    std::string text;
    for (int t : nals)
        text += std::to_string(t) + " ";
    return text;
}

} // namespace

TEST(H264Packets, ParameterSetsLeadEveryKeyPictureAndNeverSplitOne)
{
    lumen::rtc::initialize();
    // The sending chain as the engine builds it after the encoder, on a
    // 720p picture with a key frame every 10 frames and four slices a picture.
    auto pipeline = ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = lumen::rtc::gst::element("videotestsrc");
    g_object_set(src, "num-buffers", 40, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "pattern", "ball");
    auto raw = lumen::rtc::gst::element("capsfilter");
    auto rawCaps = lumen::rtc::gst::capsFromString("video/x-raw,format=I420,width=1280,height=720,framerate=30/1");
    g_object_set(raw, "caps", rawCaps.get(), nullptr);
    auto encoder = ElementRef::adopt(makeVideoEncoder(QStringLiteral("x264enc"), 2000, 10));
    ASSERT_TRUE(encoder) << "x264enc is not installed";
    g_object_set(encoder, "threads", 4u, nullptr);
    auto encoded = lumen::rtc::gst::element("capsfilter");
    auto encodedCaps = lumen::rtc::gst::capsFromString(kH264SendCaps);
    g_object_set(encoded, "caps", encodedCaps.get(), nullptr);
    auto inserter = makeH264ParameterSetInserter();
    auto pay = makePayloader(QStringLiteral("H264"));
    g_object_set(pay, "mtu", 1200u, nullptr);
    auto sink = lumen::rtc::gst::element("appsink");
    g_object_set(sink, "sync", FALSE, nullptr);
    for (GstElement* e : {src.get(), raw.get(), encoder.get(), encoded.get(), inserter.get(), pay.get(), sink.get()})
        ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e))));
    ASSERT_TRUE(gst_element_link_many(src.get(), raw.get(), encoder.get(), encoded.get(), inserter.get(), pay.get(), sink.get(),
                                       nullptr));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<GstBuffer*> packets;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND)) {
        packets.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    const auto pictures = picturesOnTheWire(packets);
    for (GstBuffer* b : packets)
        gst_buffer_unref(b);

    ASSERT_EQ(pictures.size(), 40u);
    int keyPictures = 0, slicedPictures = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto& nals = pictures[i];
        SCOPED_TRACE("picture " + std::to_string(i) + ": " + describe(nals));
        int slices = 0;
        bool sps = false, pps = false, key = false;
        for (int t : nals) {
            if (t == kSlice || t == kIdrSlice) {
                ++slices;
                key = key || t == kIdrSlice;
            } else if (t == kSps || t == kPps) {
                EXPECT_EQ(slices, 0) << "a parameter set between the slices of a picture";
                (t == kSps ? sps : pps) = true;
            }
        }
        if (key) {
            ++keyPictures;
            EXPECT_TRUE(sps && pps) << "a key picture without its parameter sets";
        }
        slicedPictures += slices > 1;
    }
    EXPECT_EQ(keyPictures, 4);
    // Otherwise the stream could not show the fault.
    EXPECT_GT(slicedPictures, 0);
}

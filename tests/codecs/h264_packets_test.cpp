// What goes on the wire for H.264: the parameter sets a receiver needs ahead
// of every key picture, and never in the middle of a picture. x264 cuts each
// picture into slices (one per thread with sliced threads), so a payloader
// that inserts them ahead of every key slice would put them between slices.
// And what the receiving chain makes of those packets when some are lost.
#include "rtc/encoders.h"
#include "rtc/receive_branch.h"
#include "rtc/rtc.h"
#include "rtc/send_branch.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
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

// The sending chain as the engine builds it after the encoder, on a 720p
// picture of the pattern at the rate with a key frame every 10 frames and
// four slices a picture: the RTP packets of `frames` pictures (owned by the caller).
std::vector<GstBuffer*> sentPackets(int frames, const char* pattern = "ball", int kbps = 2000)
{
    lumen::rtc::initialize();
    std::vector<GstBuffer*> packets;
    auto pipeline = ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = lumen::rtc::gst::element("videotestsrc");
    g_object_set(src, "num-buffers", frames, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "pattern", pattern);
    auto raw = lumen::rtc::gst::element("capsfilter");
    auto rawCaps = lumen::rtc::gst::capsFromString("video/x-raw,format=I420,width=1280,height=720,framerate=30/1");
    g_object_set(raw, "caps", rawCaps.get(), nullptr);
    auto encoder = ElementRef::adopt(makeVideoEncoder(QStringLiteral("x264enc"), kbps, 10));
    EXPECT_TRUE(encoder) << "x264enc is not installed";
    if (!encoder)
        return packets;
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
        gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e)));
    EXPECT_TRUE(gst_element_link_many(src.get(), raw.get(), encoder.get(), encoded.get(), inserter.get(), pay.get(),
                                      sink.get(), nullptr));
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND)) {
        packets.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return packets;
}

} // namespace

TEST(H264Packets, ParameterSetsLeadEveryKeyPictureAndNeverSplitOne)
{
    const std::vector<GstBuffer*> packets = sentPackets(40);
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

namespace {

struct Loss {
    const char* name;
    int picture;      // which picture loses packets
    bool wholePicture; // all of it, or one slice's first packet (not the first slice's)
    std::vector<int> shown; // the pictures that must come out of the decoder
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whether the packet is the first fragment of a slice that does not begin
// its picture (first_mb_in_slice is not 0).
bool startsALaterSlice(GstBuffer* packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp))
        return false;
    const auto* p = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
    const guint size = gst_rtp_buffer_get_payload_len(&rtp);
    const int type = size > 0 ? p[0] & 0x1f : 0;
    bool later = false;
    if (type == kFuA) // its first fragment
        later = size > 2 && (p[1] & 0x80) && ((p[1] & 0x1f) == kSlice || (p[1] & 0x1f) == kIdrSlice) && !(p[2] & 0x80);
    else if (type == kSlice || type == kIdrSlice)
        later = size > 1 && !(p[1] & 0x80);
    gst_rtp_buffer_unmap(&rtp);
    return later;
}

class BrokenPicture : public ::testing::TestWithParam<Loss> {};

} // namespace

// Packets lost for good (the jitter buffer gave up on them and marked the
// next one as a discontinuity) go through the receiving chain as the engine
// builds it: no picture that lost packets reaches the screen, nor any after
// it until the next whole key picture (every 10th), which is asked for.
TEST_P(BrokenPicture, NothingIsShownUntilTheNextWholeKeyPicture)
{
    const Loss& loss = GetParam();
    // Noise at a high rate: every slice of every picture takes several packets.
    std::vector<GstBuffer*> packets = sentPackets(30, "snow", 20000);
    ASSERT_FALSE(packets.empty());
    // Each packet's picture, by the marker bit that ends one.
    std::vector<int> pictureOf;
    std::vector<GstClockTime> ptsOf;
    for (GstBuffer* packet : packets) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp));
        const int picture = int(ptsOf.size());
        pictureOf.push_back(picture);
        if (gst_rtp_buffer_get_marker(&rtp))
            ptsOf.push_back(GST_BUFFER_PTS(packet));
        gst_rtp_buffer_unmap(&rtp);
    }
    ASSERT_EQ(ptsOf.size(), 30u);
    std::vector<bool> lost(packets.size(), false);
    bool anyLost = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (pictureOf[i] != loss.picture)
            continue;
        if (loss.wholePicture || (!anyLost && startsALaterSlice(packets[i])))
            lost[i] = anyLost = true;
    }
    ASSERT_TRUE(anyLost) << "picture " << loss.picture << " has a single slice";

    auto pipeline = ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = lumen::rtc::gst::element("appsrc");
    auto caps = lumen::rtc::gst::capsFromString(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96");
    g_object_set(src, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
    auto sink = lumen::rtc::gst::element("appsink");
    g_object_set(sink, "sync", FALSE, nullptr);
    std::vector<ElementRef> chain = makeDecodeChain("H264");
    chain.insert(chain.begin(), src);
    chain.push_back(sink);
    for (const auto& e : chain)
        ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e))));
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        ASSERT_TRUE(gst_element_link(chain[i], chain[i + 1]));
    std::atomic<int> keyRequests {0};
    auto srcPad = lumen::rtc::gst::PadRef::adopt(gst_element_get_static_pad(src, "src"));
    lumen::rtc::gst::addProbe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [&keyRequests](GstPad*, GstPadProbeInfo* info) {
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
            ++keyRequests;
        return GST_PAD_PROBE_OK;
    });
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The stream starts whole (its first packet is not marked): every key
    // picture asked for is asked for because of the loss.
    bool discont = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (lost[i]) {
            discont = true;
            gst_buffer_unref(packets[i]);
            continue;
        }
        GstBuffer* packet = gst_buffer_make_writable(packets[i]);
        if (std::exchange(discont, false))
            GST_BUFFER_FLAG_SET(packet, GST_BUFFER_FLAG_DISCONT);
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()), packet), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    std::vector<int> shown;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)) {
        const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
        const auto at = std::find(ptsOf.begin(), ptsOf.end(), pts);
        shown.push_back(at == ptsOf.end() ? -1 : int(at - ptsOf.begin()));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);

    EXPECT_EQ(shown, loss.shown);
    EXPECT_GE(keyRequests.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, BrokenPicture,
    ::testing::Values(Loss {"aSliceOfTheFirstKeyPicture", 0, false, range(10, 30)},
                      Loss {"aSliceOfAPictureBetween", 3, false, joined(range(0, 3), range(10, 30))},
                      Loss {"aWholePictureBetween", 13, true, joined(range(0, 13), range(20, 30))}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

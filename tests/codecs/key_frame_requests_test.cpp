// When a viewer asks its sharer for a key frame: after a real loss, or when
// its stream did not start with one; never merely because a stream began
// (every such request makes the sharer send all its viewers a full key
// frame). Real encoders and payloaders make the packets; the viewer's own
// decoding chain takes them, and the requests it sends upstream are counted.
#include "rtc/encoders.h"
#include "rtc/receive_branch.h"
#include "rtc/rtc.h"
#include "rtc/send_branch.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <string>
#include <vector>

using namespace lumen::rtc::detail;
using lumen::rtc::gst::ElementRef;

namespace {

constexpr int kPictures = 30;

// The packets of kPictures pictures of a moving test picture, a key frame
// first and no other, grouped by picture (the marker bit ends one).
std::vector<std::vector<GstBuffer*>> encodePictures(const QString& codec)
{
    auto pipeline = ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = lumen::rtc::gst::element("videotestsrc");
    g_object_set(src, "num-buffers", kPictures, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "pattern", "ball");
    auto raw = lumen::rtc::gst::element("capsfilter");
    auto rawCaps = lumen::rtc::gst::capsFromString("video/x-raw,format=I420,width=640,height=360,framerate=30/1");
    g_object_set(raw, "caps", rawCaps.get(), nullptr);
    const bool h264 = codec == QLatin1String("H264");
    auto encoder = ElementRef::adopt(makeVideoEncoder(h264 ? QStringLiteral("x264enc") : QStringLiteral("vp8enc"), 1000, 1000));
    if (!encoder)
        return {};
    std::vector<GstElement*> chain {src.get(), raw.get(), encoder.get()};
    ElementRef encoded, inserter;
    if (h264) {
        encoded = lumen::rtc::gst::element("capsfilter");
        auto encodedCaps = lumen::rtc::gst::capsFromString(kH264SendCaps);
        g_object_set(encoded, "caps", encodedCaps.get(), nullptr);
        inserter = makeH264ParameterSetInserter();
        chain.push_back(encoded.get());
        chain.push_back(inserter.get());
    }
    auto pay = makePayloader(codec);
    g_object_set(pay, "mtu", 400u, nullptr); // several packets a picture
    auto sink = lumen::rtc::gst::element("appsink");
    g_object_set(sink, "sync", FALSE, nullptr);
    chain.push_back(pay.get());
    chain.push_back(sink.get());
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e)));
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::vector<GstBuffer*>> pictures(1);
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND)) {
        GstBuffer* packet = gst_buffer_ref(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
        pictures.back().push_back(packet);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) {
            if (gst_rtp_buffer_get_marker(&rtp))
                pictures.emplace_back();
            gst_rtp_buffer_unmap(&rtp);
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (pictures.back().empty())
        pictures.pop_back();
    return pictures;
}

struct Received {
    int keyFrameRequests = 0;
    int picturesDecoded = 0;
};

// Feeds the packets, as they would come out of the jitter buffer (the first
// marked as a discontinuity), through the viewer's decoding chain.
Received receive(const QString& codec, const std::vector<GstBuffer*>& packets)
{
    auto pipeline = ElementRef::adopt(gst_pipeline_new(nullptr));
    auto src = lumen::rtc::gst::element("appsrc");
    const std::string caps = "application/x-rtp,media=video,clock-rate=90000,payload=96,encoding-name="
        + codec.toStdString();
    auto rtpCaps = lumen::rtc::gst::capsFromString(caps.c_str());
    g_object_set(src, "caps", rtpCaps.get(), "format", GST_FORMAT_TIME, nullptr);
    auto chain = makeDecodeChain(codec.toUtf8().constData());
    auto sink = lumen::rtc::gst::element("fakesink");
    g_object_set(sink, "sync", FALSE, nullptr);
    std::vector<GstElement*> all {src.get()};
    for (auto& e : chain)
        all.push_back(e.get());
    all.push_back(sink.get());
    for (GstElement* e : all)
        gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e)));
    for (size_t i = 0; i + 1 < all.size(); ++i)
        EXPECT_TRUE(gst_element_link(all[i], all[i + 1]));

    std::atomic<int> requests {0}, decoded {0};
    auto srcPad = lumen::rtc::gst::PadRef::adopt(gst_element_get_static_pad(src, "src"));
    gst_pad_add_probe(
        srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                ++*static_cast<std::atomic<int>*>(data);
            return GST_PAD_PROBE_OK;
        },
        &requests, nullptr);
    auto decSrc = lumen::rtc::gst::PadRef::adopt(gst_element_get_static_pad(chain.back(), "src"));
    gst_pad_add_probe(
        decSrc, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            ++*static_cast<std::atomic<int>*>(data);
            return GST_PAD_PROBE_OK;
        },
        &decoded, nullptr);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    bool first = true;
    for (GstBuffer* packet : packets) {
        GstBuffer* copy = gst_buffer_copy(packet);
        if (std::exchange(first, false))
            GST_BUFFER_FLAG_SET(copy, GST_BUFFER_FLAG_DISCONT);
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), copy);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    auto bus = lumen::rtc::gst::BusRef::adopt(gst_element_get_bus(pipeline));
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << "the chain did not take the whole stream";
    if (end)
        gst_message_unref(end);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return {requests.load(), decoded.load()};
}

class KeyFrameRequests : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { lumen::rtc::initialize(); }
    void SetUp() override
    {
        pictures = encodePictures(QString::fromLatin1(GetParam()));
        ASSERT_EQ(pictures.size(), size_t(kPictures)) << "could not encode the test stream";
        // Otherwise a lost picture could not be told from a lost packet.
        ASSERT_GT(pictures[0].size(), 1u);
    }
    void TearDown() override
    {
        for (auto& picture : pictures)
            for (GstBuffer* packet : picture)
                gst_buffer_unref(packet);
    }
    std::vector<GstBuffer*> packetsOf(int from, int to, int skipPicture = -1, bool skipAllOfIt = false) const
    {
        std::vector<GstBuffer*> out;
        for (int i = from; i < to; ++i) {
            const auto& picture = pictures[size_t(i)];
            for (size_t k = 0; k < picture.size(); ++k)
                if (i != skipPicture || (!skipAllOfIt && k != picture.size() / 2))
                    out.push_back(picture[k]);
        }
        return out;
    }
    std::vector<std::vector<GstBuffer*>> pictures;
};

} // namespace

TEST_P(KeyFrameRequests, PacketsOfTheStreamTellWhetherAKeyPictureStarts)
{
    // The first packet starts the key frame; the first packet of every other
    // picture, and every packet inside a picture, does not.
    EXPECT_TRUE(startsKeyPicture(GetParam(), pictures[0].front()));
    for (size_t k = 1; k < pictures[0].size(); ++k)
        EXPECT_FALSE(startsKeyPicture(GetParam(), pictures[0][k])) << "packet " << k << " of the key frame";
    for (size_t i = 1; i < pictures.size(); ++i)
        EXPECT_FALSE(startsKeyPicture(GetParam(), pictures[i].front())) << "picture " << i;
}

TEST_P(KeyFrameRequests, AStreamThatStartsWithAKeyFrameAsksForNone)
{
    const Received got = receive(QString::fromLatin1(GetParam()), packetsOf(0, kPictures));
    EXPECT_EQ(got.keyFrameRequests, 0);
    EXPECT_EQ(got.picturesDecoded, kPictures);
}

TEST_P(KeyFrameRequests, ALossAsksForAKeyFrame)
{
    // A packet from the middle of picture 10, then all of picture 20.
    for (bool wholePicture : {false, true}) {
        SCOPED_TRACE(wholePicture ? "a whole picture lost" : "one packet lost");
        const int lost = wholePicture ? 20 : 10;
        const Received got = receive(QString::fromLatin1(GetParam()), packetsOf(0, kPictures, lost, wholePicture));
        EXPECT_GE(got.keyFrameRequests, 1);
        EXPECT_GE(got.picturesDecoded, 10); // the pictures before the loss
    }
}

TEST_P(KeyFrameRequests, AStreamThatStartsAfterItsKeyFrameAsksForOne)
{
    // Its first packets were lost: nothing can be decoded until a key frame,
    // and none comes unless asked for.
    const Received got = receive(QString::fromLatin1(GetParam()), packetsOf(5, kPictures));
    EXPECT_GE(got.keyFrameRequests, 1);
    EXPECT_EQ(got.picturesDecoded, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, KeyFrameRequests, ::testing::Values("H264", "VP8"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

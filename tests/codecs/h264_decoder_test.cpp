// The receive side's H.264 decoder: the pictures of a real x264 stream, as
// our sender makes it (slices, parameter sets ahead of each key picture),
// against GStreamer's libav decoder on the same stream.
#include "rtc/h264_decoder.h"
#include "rtc/rtc.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace lumen::rtc::detail;

namespace {

struct Picture {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::string caps;
    std::vector<std::vector<guint8>> planes; // the visible rows, stride removed
    guint memories = 0;                      // blocks of memory the buffer is made of
};

std::vector<Picture> pullAll(GstElement* pipeline, const char* sinkName)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), sinkName);
    std::vector<Picture> out;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
        Picture p;
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        gchar* text = gst_caps_to_string(caps);
        p.caps = text;
        g_free(text);
        p.pts = GST_BUFFER_PTS(buffer);
        p.memories = gst_buffer_n_memory(buffer);
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, caps) && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&frame); ++i) {
                const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, i);
                const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, i);
                const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
                std::vector<guint8> rows;
                for (int y = 0; y < height; ++y)
                    rows.insert(rows.end(), data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i),
                                data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i) + width);
                p.planes.push_back(std::move(rows));
            }
            gst_video_frame_unmap(&frame);
        }
        out.push_back(std::move(p));
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    return out;
}

// The caps without the fields only one of the two decoders sets.
std::string comparable(const std::string& caps)
{
    GstCaps* c = gst_caps_from_string(caps.c_str());
    GstStructure* s = gst_caps_get_structure(c, 0);
    const char* keep[] = {"format", "width", "height", "colorimetry", "framerate", "pixel-aspect-ratio", nullptr};
    GstStructure* kept = gst_structure_new_empty(gst_structure_get_name(s));
    for (const char** k = keep; *k; ++k) {
        if (const GValue* v = gst_structure_get_value(s, *k))
            gst_structure_set_value(kept, *k, v);
    }
    gchar* text = gst_structure_to_string(kept);
    std::string out = text;
    g_free(text);
    gst_structure_free(kept);
    gst_caps_unref(c);
    return out;
}

// 30 frames at an odd size (a cropped last macroblock row and column), a key
// frame every 10, four slices a picture, tagged as our capture tags them.
std::string stream()
{
    return "videotestsrc num-buffers=30 pattern=ball ! "
           "video/x-raw,format=I420,width=642,height=362,framerate=30/1,colorimetry=bt601 ! "
           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 threads=4 sliced-threads=true ! "
           "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! ";
}

GstElement* launch(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return pipeline;
}

class H264Decoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        lumen::rtc::initialize();
        factory = h264DecoderElement();
        ASSERT_NE(factory, nullptr) << "libavcodec could not be loaded (gstreamer1.0-libav brings it)";
    }
    const char* factory = nullptr;
};

} // namespace

// The sink says, as our pipelines' consumers do, that it maps pictures by
// their video meta.
void mapsByVideoMeta(GstElement* pipeline, const char* sinkName)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), sinkName);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
            if (GST_QUERY_TYPE(q) != GST_QUERY_ALLOCATION)
                return GST_PAD_PROBE_OK;
            gst_query_add_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
            return GST_PAD_PROBE_HANDLED;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
}

// The same pictures whether they are copied into buffers laid out by
// default or handed on as the decoder made them (its planes apart, with
// their own strides, described by the video meta).
class H264DecoderOutput : public H264Decoder, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(CopiedOrHandedOn, H264DecoderOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandedOn" : "Copied"; });

TEST_P(H264DecoderOutput, GivesTheSamePicturesAsGStreamersLibavDecoder)
{
    const bool handedOn = GetParam();
    GstElement* pipeline = launch(stream() + "tee name=t t. ! queue ! " + factory
                                  + " ! appsink name=own sync=false t. ! queue ! avdec_h264 ! appsink name=ref sync=false");
    ASSERT_NE(pipeline, nullptr);
    if (handedOn)
        mapsByVideoMeta(pipeline, "own");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto own = pullAll(pipeline, "own");
    const auto ref = pullAll(pipeline, "ref");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    ASSERT_EQ(own.size(), 30u);
    ASSERT_EQ(ref.size(), 30u);
    for (size_t i = 0; i < own.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(comparable(own[i].caps), comparable(ref[i].caps));
        EXPECT_EQ(own[i].pts, ref[i].pts);
        EXPECT_EQ(own[i].memories, handedOn ? 3u : 1u);
        ASSERT_EQ(own[i].planes.size(), 3u);
        ASSERT_EQ(ref[i].planes.size(), 3u);
        for (size_t p = 0; p < 3; ++p)
            EXPECT_TRUE(own[i].planes[p] == ref[i].planes[p]) << "plane " << p << " differs";
    }
    EXPECT_NE(own.front().caps.find("width=(int)642, height=(int)362"), std::string::npos) << own.front().caps;
    EXPECT_NE(own.front().caps.find("colorimetry=(string)bt601"), std::string::npos) << own.front().caps;
}

// A stream joined after its key frame (packets lost at a viewer's start):
// the frames the decoder cannot give a picture for are dropped, and every
// picture that comes out carries its own frame's time, from the next key
// frame on without a gap.
TEST_F(H264Decoder, APictureKeepsItsFramesTimeWhenFramesBeforeItHadNone)
{
    GstElement* pipeline = launch(stream() + "identity name=cut ! " + factory + " ! appsink name=own sync=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* cut = gst_bin_get_by_name(GST_BIN(pipeline), "cut");
    GstPad* pad = gst_element_get_static_pad(cut, "src");
    std::vector<GstClockTime> sent; // every frame's time, dropped ones too
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* times = static_cast<std::vector<GstClockTime>*>(data);
            times->push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            return times->size() <= 3 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK; // the key frame and two after it
        },
        &sent, nullptr);
    gst_object_unref(pad);
    gst_object_unref(cut);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto own = pullAll(pipeline, "own");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    ASSERT_EQ(sent.size(), 30u);
    // The fourth frame refers to the lost ones only: no picture for it.
    ASSERT_GE(own.size(), 20u);
    ASSERT_LE(own.size(), 26u);
    // Each picture is one of the frames given, in order, from the next key
    // frame (the eleventh) on every one.
    size_t at = 3;
    for (const Picture& p : own) {
        while (at < sent.size() && sent[at] != p.pts)
            ++at;
        ASSERT_LT(at, sent.size()) << "a picture with the time of no frame, or out of order";
        ++at;
    }
    std::vector<GstClockTime> lastTwenty;
    for (size_t i = own.size() - 20; i < own.size(); ++i)
        lastTwenty.push_back(own[i].pts);
    EXPECT_EQ(lastTwenty, std::vector<GstClockTime>(sent.begin() + 10, sent.end()));
}

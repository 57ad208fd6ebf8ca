// The screen capture's conversion to I420: every byte order a grabber may
// deliver, odd sizes (padded rows, rounded-up chroma), the colours the frames
// are tagged with, and frames that outlive the pipeline that made them.
#include "rtc/capture_convert.h"
#include "rtc/rtc.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace lumen::rtc::detail;

namespace {

struct Rgb {
    int r, g, b;
};

// BT.601, limited range: what the frames are tagged with.
int expectedY(Rgb c) { return int(std::lround(16 + 0.256788 * c.r + 0.504129 * c.g + 0.097906 * c.b)); }
int expectedU(Rgb c) { return int(std::lround(128 - 0.148223 * c.r - 0.290993 * c.g + 0.439216 * c.b)); }
int expectedV(Rgb c) { return int(std::lround(128 + 0.439216 * c.r - 0.367788 * c.g - 0.071427 * c.b)); }

struct Sample {
    GstSample* sample = nullptr;
    ~Sample()
    {
        if (sample)
            gst_sample_unref(sample);
    }
};

// One solid picture of the colour in the given format through the element;
// the pipeline is gone when this returns, the sample is all that is left.
void convertOne(const char* format, Rgb c, int width, int height, Sample& out)
{
    lumen::rtc::initialize();
    char color[16];
    std::snprintf(color, sizeof color, "0xff%02x%02x%02x", c.r, c.g, c.b);
    const std::string text = std::string("videotestsrc num-buffers=1 pattern=solid-color foreground-color=") + color
        + " ! video/x-raw,format=" + format + ",width=" + std::to_string(width) + ",height=" + std::to_string(height)
        + " ! " + rgbToI420Element() + " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "no pipeline");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    out.sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    ASSERT_TRUE(out.sample) << "no frame for " << format;
}

// Every sample of the plane (up to its width, not the row padding) within
// `tolerance` of the value; the first that is not is reported.
::testing::AssertionResult planeIs(const GstVideoFrame& frame, int plane, int value, int tolerance)
{
    const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane), h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::abs(data[y * stride + x] - value) > tolerance)
                return ::testing::AssertionFailure() << "plane " << plane << " at " << x << "," << y << " is "
                                                     << int(data[y * stride + x]) << ", expected " << value;
    return ::testing::AssertionSuccess();
}

// The sample's Y, U and V planes hold the colour throughout.
::testing::AssertionResult frameIs(GstSample* sample, Rgb c)
{
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        || !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return ::testing::AssertionFailure() << "not a video frame";
    auto result = planeIs(frame, 0, expectedY(c), 2);
    if (result)
        result = planeIs(frame, 1, expectedU(c), 2);
    if (result)
        result = planeIs(frame, 2, expectedV(c), 2);
    gst_video_frame_unmap(&frame);
    return result;
}

} // namespace

TEST(CaptureConvert, EveryByteOrderGivesTheSameColoursTaggedAsBt601)
{
    const char* formats[] = {"BGRx", "BGRA", "RGBx", "RGBA", "xRGB", "ARGB", "xBGR", "ABGR"};
    const Rgb colours[] = {{255, 255, 255}, {0, 0, 0}, {0xc0, 0x40, 0x20}, {0x20, 0x40, 0xc0}, {0, 200, 0}};
    for (const char* format : formats) {
        for (const Rgb c : colours) {
            SCOPED_TRACE(std::string(format) + " rgb " + std::to_string(c.r) + "," + std::to_string(c.g) + ","
                         + std::to_string(c.b));
            Sample s;
            // An odd size: rows padded, the last chroma column and row cover one pixel.
            convertOne(format, c, 50, 31, s);
            if (!s.sample)
                return;
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s.sample)));
            EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 50);
            EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 31);
            EXPECT_TRUE(gst_video_colorimetry_matches(&GST_VIDEO_INFO_COLORIMETRY(&info), GST_VIDEO_COLORIMETRY_BT601));
            EXPECT_TRUE(frameIs(s.sample, c));
        }
    }
}

// The converter's frames come from memory it keeps for reuse; a frame held
// after the pipeline (and the converter) are gone must stay whole.
TEST(CaptureConvert, AFrameOutlivesItsPipeline)
{
    const Rgb c {0x10, 0x80, 0xf0};
    Sample kept;
    convertOne("BGRx", c, 1920, 1080, kept);
    ASSERT_TRUE(kept.sample);
    Sample other; // another pipeline in between: its blocks must not be this frame's
    convertOne("BGRx", Rgb {0, 0, 0}, 1920, 1080, other);
    EXPECT_TRUE(frameIs(kept.sample, c));
}

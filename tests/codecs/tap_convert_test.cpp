// Pictures for the taps: an I420 frame, tagged with any of the usual colour
// descriptions, scaled and converted to BGRx gives back the colours it was
// made from, at the size asked for or, when none is, at its own.
#include "rtc/rtc.h"
#include "rtc/tap_convert.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>

using namespace lumen::rtc::detail;

namespace {

struct Picture {
    int width = 0, height = 0;
    std::string format;
    std::vector<guint32> pixels; // 0xRRGGBB per pixel
};

// A solid picture of the colour, made I420 with the given colorimetry by the
// general converter, then through the element into `outCaps`.
Picture throughTheTap(guint32 rgb, const char* colorimetry, const std::string& outCaps)
{
    lumen::rtc::initialize();
    char color[16];
    std::snprintf(color, sizeof color, "0xff%06x", rgb);
    const std::string text = std::string("videotestsrc num-buffers=1 pattern=solid-color foreground-color=") + color
        + " ! video/x-raw,format=BGRx,width=320,height=180 ! videoconvert ! video/x-raw,format=I420,colorimetry="
        + colorimetry + " ! " + i420ToRgbElement() + " ! " + outCaps + " ! appsink name=sink sync=false";
    Picture out;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    EXPECT_TRUE(pipeline) << (error ? error->message : "no pipeline");
    if (!pipeline)
        return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
            && gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            out.width = GST_VIDEO_INFO_WIDTH(&info);
            out.height = GST_VIDEO_INFO_HEIGHT(&info);
            out.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
            const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width; ++x) {
                    const guint8* p = data + y * stride + x * 4; // B, G, R, x
                    out.pixels.push_back(guint32(p[2]) << 16 | guint32(p[1]) << 8 | p[0]);
                }
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

// Every pixel at least `border` pixels inside the edges within `tolerance`
// of the colour in each component.
::testing::AssertionResult allNear(const Picture& p, guint32 rgb, int tolerance, int border = 0)
{
    if (p.pixels.empty())
        return ::testing::AssertionFailure() << "no picture";
    for (size_t i = 0; i < p.pixels.size(); ++i)
        for (int shift : {16, 8, 0}) {
            const int x = int(i % p.width), y = int(i / p.width);
            if (x < border || y < border || x >= p.width - border || y >= p.height - border)
                continue;
            const int got = int(p.pixels[i] >> shift & 0xff), want = int(rgb >> shift & 0xff);
            if (std::abs(got - want) > tolerance)
                return ::testing::AssertionFailure()
                    << "pixel " << x << "," << y << " is " << std::hex << p.pixels[i] << ", expected " << rgb;
        }
    return ::testing::AssertionSuccess();
}

} // namespace

// BT.601 (what captures and the streams made from them carry) is converted
// here, every pixel exact to rounding; the other descriptions go through
// GStreamer's general converter, which when it also scales is up to 5 levels
// off on saturated colours (measured; as the taps always were).
TEST(TapConvert, EachColourDescriptionGivesBackTheColours)
{
    const char* colorimetries[] = {"bt601", "bt709", "bt2020", "1:4:0:0" /* BT.601, full range */,
                                   "1:3:5:1" /* BT.709, full range */};
    const guint32 colours[] = {0xffffff, 0x000000, 0xc04020, 0x2040c0, 0x00c800, 0x808080};
    for (const char* c : colorimetries)
        for (guint32 rgb : colours) {
            SCOPED_TRACE(std::string(c) + " colour " + std::to_string(rgb));
            const Picture p = throughTheTap(rgb, c, "video/x-raw,format=BGRx,width=160,height=90");
            EXPECT_EQ(p.width, 160);
            EXPECT_EQ(p.height, 90);
            const bool bt601 = std::string(c) == "bt601" || std::string(c) == "1:4:0:0";
            EXPECT_TRUE(allNear(p, rgb, bt601 ? 4 : 6));
        }
}

TEST(TapConvert, TakesTheSizeAskedForOrElseTheFramesOwn)
{
    struct Case {
        std::string caps;
        int width, height;
        const char* format;
    } cases[] = {
        {"video/x-raw,format=BGRx", 320, 180, "BGRx"},                                 // no size: its own
        {"video/x-raw,format={BGRx,BGRA}", 320, 180, "BGRx"},                          // a choice of formats
        {"video/x-raw,format=BGRA,width=101,height=57,pixel-aspect-ratio=1/1", 101, 57, "BGRA"}, // odd sizes
        {"video/x-raw,format=BGRx,width=640,height=360", 640, 360, "BGRx"},            // enlarged when asked
        // A box: fitted into it, aspect ratio kept, never enlarged.
        {"video/x-raw,format=BGRx,width=[2,160],height=[2,160]", 160, 90, "BGRx"},
        {"video/x-raw,format=BGRx,width=[2,400],height=[2,45]", 80, 45, "BGRx"},
        {"video/x-raw,format=BGRx,width=[2,1000],height=[2,1000]", 320, 180, "BGRx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        const Picture p = throughTheTap(0xc04020, "bt601", c.caps);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.format, c.format);
        // Area averaging at a ratio that is not whole rounds down by up to a
        // level in Y, U and V: a few levels in RGB.
        EXPECT_TRUE(allNear(p, 0xc04020, 6));
    }
}

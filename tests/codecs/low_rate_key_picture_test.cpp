// A key picture at a rate far below what the picture needs: a 1080p screen
// with a flat block beside a noisy area, at the rates a narrow link leaves
// (x264 fed half its opened frame rate, as a screen on such a link is).
// The first picture out of the decoder must already show the block in its
// colour, not a flat grey that the pictures after it fill in only slowly.
#include "rtc/encoders.h"
#include "rtc/gst_util.h"
#include "rtc/h264_decoder.h"
#include "rtc/rtc.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace lumen::rtc::detail;
using lumen::rtc::gst::ElementRef;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Rgb {
    int r = -1, g = -1, b = -1;
};
struct Point {
    int x, y;
};

// The RGB of the first decoded picture at each point.
std::vector<Rgb> firstPictureAt(int kbps, const std::vector<Point>& points)
{
    lumen::rtc::initialize();
    const std::string description =
        "compositor name=mix background=black sink_1::xpos=1120 sink_1::ypos=180 "
        "! video/x-raw,format=I420,width=1920,height=1080,framerate=15/1 ! identity name=encoderIn "
        "videotestsrc pattern=solid-color foreground-color=0xff3366cc num-buffers=3 "
        "! video/x-raw,width=960,height=1080,framerate=15/1 ! mix.sink_0 "
        "videotestsrc pattern=snow num-buffers=3 ! video/x-raw,width=640,height=720,framerate=15/1 ! mix.sink_1";
    GError* error = nullptr;
    auto pipeline = ElementRef::adopt(gst_parse_launch(description.c_str(), &error));
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::vector<Rgb>(points.size());
    }
    auto encoder = ElementRef::adopt(makeVideoEncoder(QStringLiteral("x264enc"), 2000, 300, QStringLiteral("detail")));
    if (!encoder) {
        ADD_FAILURE() << "x264enc is not installed";
        return std::vector<Rgb>(points.size());
    }
    // Opened for 30 frames a second, fed 15.
    setEncoderRate(encoder, kbps, 15, 30, kWidth * kHeight);
    const char* decoderName = h264DecoderElement();
    auto decoder = lumen::rtc::gst::element(decoderName ? decoderName : "avdec_h264");
    auto convert = lumen::rtc::gst::element("videoconvert");
    auto rgb = lumen::rtc::gst::element("capsfilter");
    auto rgbCaps = lumen::rtc::gst::capsFromString("video/x-raw,format=RGBx");
    g_object_set(rgb, "caps", rgbCaps.get(), nullptr);
    auto sink = lumen::rtc::gst::element("appsink");
    g_object_set(sink, "sync", FALSE, nullptr);
    auto in = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "encoderIn"));
    for (GstElement* e : {encoder.get(), decoder.get(), convert.get(), rgb.get(), sink.get()})
        gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e)));
    EXPECT_TRUE(gst_element_link_many(in.get(), encoder.get(), decoder.get(), convert.get(), rgb.get(), sink.get(),
                                      nullptr));
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<Rgb> seen(points.size());
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND)) {
        GstVideoInfo info;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            for (size_t i = 0; i < points.size(); ++i) {
                const guint8* p =
                    map.data + points[i].y * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + points[i].x * 4;
                seen[i] = {p[0], p[1], p[2]};
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return seen;
}

class LowRateKeyPicture : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(LowRateKeyPicture, ShowsTheFlatBlockInItsColour)
{
    const int kbps = GetParam();
    const std::vector<Point> points = {{20, 20}, {480, 540}};
    const std::vector<Rgb> colours = firstPictureAt(kbps, points);
    for (size_t i = 0; i < points.size(); ++i) {
        const Rgb& seen = colours[i];
        SCOPED_TRACE("at " + std::to_string(kbps) + " kbit/s, pixel " + std::to_string(points[i].x) + "," +
                     std::to_string(points[i].y));
        EXPECT_LE(std::abs(seen.r - 0x33), 24) << seen.r;
        EXPECT_LE(std::abs(seen.g - 0x66), 24) << seen.g;
        EXPECT_LE(std::abs(seen.b - 0xcc), 24) << seen.b;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LowRateKeyPicture, ::testing::Values(150, 300, 600),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "kbps"; });

// What the engine's warm-up loads: the sending side at start, the decoders
// (libav, large and slow to load) only once receiving is asked for, and of
// the H.264 encoders only those probed up to the first that works.
#include "rtc/encoders.h"
#include "rtc/rtc.h"
#include "rtc/warm_up.h"
#include "support/async_test.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace lumen;

namespace {

bool pluginLoaded(const char* name)
{
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
    const bool loaded = plugin && gst_plugin_is_loaded(plugin);
    if (plugin)
        gst_object_unref(plugin);
    return loaded;
}

} // namespace

// Each test runs in a process of its own under CTest, and nothing else in
// this binary decodes.
TEST(WarmUp, DecodersLoadOnlyOnceReceivingIsAskedFor)
{
    testsupport::runTask(rtc::warmedUp());
    EXPECT_FALSE(pluginLoaded("libav")) << "the decoders were loaded before receiving was asked for";
    EXPECT_TRUE(pluginLoaded("x264")) << "the sending side is not warm";
    EXPECT_TRUE(pluginLoaded("webrtc"));
    rtc::prepareToReceive();
    rtc::prepareToReceive(); // asking twice is harmless
    EXPECT_TRUE(testsupport::waitUntil([] { return pluginLoaded("libav"); }, 60000)) << "the decoders were not loaded";
    EXPECT_TRUE(testsupport::waitUntil([] { return pluginLoaded("vpx"); }, 60000));
}

// Each encoder probed stays loaded for good, and only the best one that
// works is ever used: the probe stops there.
TEST(WarmUp, EncodersAreProbedOnlyUpToTheFirstThatWorks)
{
    testsupport::runTask(rtc::warmedUp());
    const auto working = rtc::detail::workingH264Encoders();
    ASSERT_EQ(working.size(), 1u) << "x264enc at least works here (scripts/install-deps.sh)";
    const auto& candidates = rtc::detail::h264EncoderCandidates();
    const auto chosen = std::find(candidates.begin(), candidates.end(), working.front());
    ASSERT_NE(chosen, candidates.end());
    // OpenH264 is the last candidate: probed only when nothing before it works.
    if (working.front() != QStringLiteral("openh264enc")) {
        EXPECT_FALSE(pluginLoaded("openh264")) << "an encoder after the chosen " << working.front().toStdString()
                                               << " was probed too";
    }
}

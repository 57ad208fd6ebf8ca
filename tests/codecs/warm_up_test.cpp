// What the engine's warm-up loads: the sending side at start, the decoders
// (libav, large and slow to load) only once receiving is asked for.
#include "rtc/rtc.h"
#include "rtc/warm_up.h"
#include "support/async_test.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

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

// What the engine's warm-up loads: the sending side at start (unless the
// process comes to view: then once sharing becomes likely), the decoders
// (libavcodec, large and slow to load) only once receiving is asked for, and of
// the H.264 encoders only those probed up to the first that works.
#include "rtc/encoders.h"
#include "rtc/rtc.h"
#include "rtc/warm_up.h"
#include "support/async_test.h"

#include <QFile>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

// Whether a library whose file name contains `name` is mapped into this
// process.
bool mapped(const char* name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

} // namespace

// Each test runs in a process of its own under CTest, and nothing else in
// this binary decodes.
TEST(WarmUp, DecodersLoadOnlyOnceReceivingIsAskedFor)
{
    testsupport::runTask(rtc::warmedUp());
    EXPECT_FALSE(mapped("libavcodec.so")) << "the decoders were loaded before receiving was asked for";
    EXPECT_TRUE(pluginLoaded("x264")) << "the sending side is not warm";
    EXPECT_TRUE(pluginLoaded("webrtc"));
    rtc::prepareToReceive();
    rtc::prepareToReceive(); // asking twice is harmless
    EXPECT_TRUE(testsupport::waitUntil([] { return mapped("libavcodec.so"); }, 60000)) << "the decoders were not loaded";
    EXPECT_TRUE(testsupport::waitUntil([] { return pluginLoaded("vpx"); }, 60000));
    // The H.264 decoder is libavcodec's, loaded on its own: GStreamer's
    // libav plugin would bring in libavformat and libavfilter too, with
    // their own dependencies (about 15 MB resident).
    EXPECT_FALSE(pluginLoaded("libav"));
    EXPECT_FALSE(mapped("libavformat.so"));
    EXPECT_FALSE(mapped("libavfilter.so"));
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

namespace {

// The plugins loaded in this process now.
std::set<std::string> loadedPlugins()
{
    std::set<std::string> out;
    GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
    for (GList* p = plugins; p; p = p->next) {
        if (gst_plugin_is_loaded(GST_PLUGIN(p->data)))
            out.insert(gst_plugin_get_name(GST_PLUGIN(p->data)));
    }
    gst_plugin_list_free(plugins);
    return out;
}

} // namespace

// An offer and its answer build the transports (DTLS, SRTP, ICE sources and
// sinks) on both sides. Whatever they need is loaded by the warm-up, not
// while a viewer waits for its answer. Nothing is sent: no candidates are
// gathered and no descriptions are applied locally.
TEST(WarmUp, AnOfferAndItsAnswerLoadNothingMore)
{
    testsupport::runTask(rtc::warmedUp());
    const std::set<std::string> before = loadedPlugins();

    auto task = []() -> QCoro::Task<> {
        auto offering = rtc::PeerConnection::create(rtc::Json::object());
        auto viewer = co_await std::move(offering);
        co_await viewer->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly);
        co_await viewer->addTransceiver(QStringLiteral("audio"), rtc::TransceiverDirection::recvonly);
        const rtc::SessionDescription offer = co_await viewer->createOffer();
        auto answering = rtc::PeerConnection::create(rtc::Json::object());
        auto sharer = co_await std::move(answering);
        co_await sharer->setRemoteDescription(offer);
        const rtc::SessionDescription answer = co_await sharer->createAnswer();
        EXPECT_TRUE(answer.sdp && answer.sdp->contains(QLatin1String("a=fingerprint:")));
        co_await sharer->close();
        co_await viewer->close();
    };
    testsupport::runTask(task());

    std::vector<std::string> loadedLate;
    for (const std::string& name : loadedPlugins())
        if (!before.count(name))
            loadedLate.push_back(name);
    EXPECT_TRUE(loadedLate.empty()) << "loaded by the offer or the answer: " << testing::PrintToString(loadedLate);
}

// A process started to view is spared the encoders (their libraries and the
// probe of which of them work) until sharing becomes likely; then a peer
// connection's wait for the warm-up includes them.
TEST(WarmUp, AViewingProcessProbesTheEncodersOnlyOnceSharingBecomesLikely)
{
    rtc::deferSendingWarmUp(); // before the engine starts, as main() does
    testsupport::runTask(rtc::warmedUp());
    EXPECT_TRUE(pluginLoaded("webrtc"));
    EXPECT_FALSE(pluginLoaded("x264")) << "the encoders were loaded in a process that only views";
    EXPECT_TRUE(rtc::detail::workingH264Encoders().empty());
    rtc::prepareToShare();
    testsupport::runTask(rtc::warmedUp());
    EXPECT_TRUE(pluginLoaded("x264"));
    EXPECT_FALSE(rtc::detail::workingH264Encoders().empty()) << "no H.264 encoder was probed";
}

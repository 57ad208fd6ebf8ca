// stop() on a service that holds nothing.
#include "utils/log.h"
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace lumen;

namespace {

// What one stop() writes to the "server" log, in this order; the test compares whole lists, so a
// missing, extra or reordered line fails it.
const QStringList kStopLines = {
    QStringLiteral("===Lumenframe服务端:开始停止共享====="),
    QStringLiteral("===Lumenframe服务端:停止广播成功"),
    QStringLiteral("===Lumenframe服务端:关闭广播socket成功"),
    QStringLiteral("===Lumenframe服务端:关闭信令服务成功"),
    QStringLiteral("===Lumenframe服务端:关闭媒体"),
    QStringLiteral("===Lumenframe服务端:关闭webrtc"),
};

} // namespace

TEST(ServerStopTest, NeverStartedAndRepeatedStopsWriteTheirLinesAndReleaseNothing)
{
    ScreenServer server;
    server.pin = QStringLiteral("123456");
    // A made-up interface keeps the chosen address independent of the machine the test runs on.
    ScreenServerSeam(server).setInterfaces({NetInterface{QStringLiteral("eth0"), {QStringLiteral("10.0.0.9")}}});
    testsupport::runTask(ScreenServerSeam(server).chooseAddress());
    ASSERT_EQ(server.localIp(), QStringLiteral("10.0.0.9"));
    server.videoSource = ShareVideoSource::cameraBack;
    int notifications = 0;
    QObject::connect(server.stats, &ObservableBase::changed, [&] { ++notifications; });

    LogRecorder capture;
    testsupport::runTask(server.stop());
    testsupport::runTask(server.stop());
    // Gives a late notification or log line time to arrive before the checks below.
    testsupport::spin(20);
    const QStringList lines = capture.messages("server");

    // Six lines per call, twelve in all: the second stop() runs through every step again instead
    // of returning early.
    EXPECT_EQ(lines, kStopLines + kStopLines);
    EXPECT_EQ(server.stats->value(), RtcStats::zero());
    EXPECT_EQ(notifications, 0) << "the zero sample was already held";
    expectNothingHeld(server);
    // The PIN, address and video source are settings, not session state, so they outlive both
    // stops.
    EXPECT_EQ(server.pin, QStringLiteral("123456"));
    EXPECT_EQ(server.localIp(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(server.videoSource, ShareVideoSource::cameraBack);
}

TEST(ServerStopTest, StopPublishesTheZeroSampleOverAnEarlierOne)
{
    ScreenServer server;
    // Without a non-zero sample first, the check below could pass even if stop() published
    // nothing.
    server.stats->set(makeStats(12.5, 0.0, 30));
    testsupport::runTask(server.stop());
    EXPECT_EQ(server.stats->value(), RtcStats::zero());
}

TEST(ServerEngineMapsTest, ConfigurationAndCaptureConstraints)
{
    // The dumped text is compared whole, so key order counts as well as the values.
    EXPECT_EQ(peerConfiguration().dump(), R"({"iceServers":[],"sdpSemantics":"unified-plan"})");
    EXPECT_EQ(desktopConstraints("screen:0:0").dump(),
              R"({"video":{"mandatory":{"chromeMediaSource":"desktop","chromeMediaSourceId":"screen:0:0",)"
              R"("minWidth":1280,"minHeight":720,"maxWidth":1920,"maxHeight":1080,"minFrameRate":30}},"audio":false})");
    // With no quality given, only the facing mode is requested: "user" for the front camera,
    // "environment" for the back.
    EXPECT_EQ(cameraConstraints(ShareVideoSource::cameraFront).dump(), R"({"video":{"facingMode":"user"},"audio":false})");
    EXPECT_EQ(cameraConstraints(ShareVideoSource::cameraBack).dump(),
              R"({"video":{"facingMode":"environment"},"audio":false})");
    // The saver quality adds upper bounds of 1280 by 720 and leaves the facing mode as it was.
    EXPECT_EQ(cameraConstraints(ShareVideoSource::cameraFront, std::nullopt, ShareQuality::saver).dump(),
              R"({"video":{"facingMode":"user","width":{"max":1280},"height":{"max":720}},"audio":false})");
}

// Sender parameters applied live to a running session, measured at both ends.
#include "session.h"

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;

namespace {

// Sent bits per second over the given time.
double measuredBitrate(SharerSession& s, int ms)
{
    const auto before = s.outbound().value("bytesSent", std::int64_t(0));
    spin(ms);
    const auto after = s.outbound().value("bytesSent", std::int64_t(0));
    return double(after - before) * 8.0 * 1000.0 / ms;
}

bool set(SharerSession& s, rtc::RtpEncodingParameters e)
{
    auto sender = runTask(s.pc->getSenders()).front();
    auto p = sender->getParameters();
    p.encodings = {e};
    return runTask(sender->setParameters(p));
}

} // namespace

TEST(Senders, ParametersApplyToTheRunningEncoder)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "user"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    SharerSession s(stream);
    ASSERT_TRUE(s.ready);

    auto senders = runTask(s.pc->getSenders());
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders.front()->track(), stream->getVideoTracks().front());
    const auto params = senders.front()->getParameters();
    ASSERT_EQ(params.encodings.size(), 1u);
    EXPECT_EQ(params.encodings[0].maxBitrate, 6291456);
    EXPECT_FALSE(params.transactionId.isEmpty());

    // Bitrate: the cap holds the measured rate (after the encoder settles).
    const double uncapped = measuredBitrate(s, 2000);
    ASSERT_TRUE(set(s, {true, 300'000, 30.0, 1, 1.0}));
    spin(1500);
    const double capped = measuredBitrate(s, 3000);
    std::printf("bitrate: uncapped %.0f bit/s, capped at 300000: %.0f bit/s\n", uncapped, capped);
    EXPECT_LT(capped, 300'000 * 1.35);
    EXPECT_GT(uncapped, capped * 2) << "the cap did not lower the rate";

    // Frame rate cap and resolution scaling, as the viewer sees them.
    ASSERT_TRUE(set(s, {true, 2'000'000, 10.0, 1, 2.0}));
    spin(2500);
    const Json out = s.outbound();
    const Json seen = s.viewerReport();
    EXPECT_GE(out.value("framesPerSecond", 0.0), 6.0);
    EXPECT_LE(out.value("framesPerSecond", 0.0), 11.0);
    EXPECT_EQ(seen.value("width", 0), 640);
    EXPECT_EQ(seen.value("height", 0), 360);
    EXPECT_GE(seen["inbound"].value("framesPerSecond", 0.0), 6.0);
    EXPECT_LE(seen["inbound"].value("framesPerSecond", 0.0), 11.0);

    // Inactive: nothing is encoded any more.
    ASSERT_TRUE(set(s, {false, 2'000'000, 30.0, 1, 1.0}));
    spin(500);
    const auto frozen = s.outbound().value("framesEncoded", std::int64_t(0));
    spin(800);
    EXPECT_EQ(s.outbound().value("framesEncoded", std::int64_t(0)), frozen);

    // Refused: what the encoder cannot do.
    for (auto bad : {rtc::RtpEncodingParameters {true, -5, {}, {}, {}},
                     rtc::RtpEncodingParameters {true, {}, {}, 3, {}},
                     rtc::RtpEncodingParameters {true, {}, {}, {}, 0.5}})
        EXPECT_FALSE(set(s, bad));
    auto p = senders.front()->getParameters();
    p.encodings.clear();
    EXPECT_FALSE(runTask(senders.front()->setParameters(p)));
    s.finish();
    stream->getVideoTracks().front()->stop();
}

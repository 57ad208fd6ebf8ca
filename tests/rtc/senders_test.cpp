// Sender parameters applied live to a running session, measured at both ends.
#include "session.h"

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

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

    // Bitrate: the encoder's setting, read back (what it achieves is the
    // benchmark's business).
    EXPECT_EQ(s.outbound().value("targetBitrate", 0.0), 6291456.0);
    ASSERT_TRUE(set(s, {true, 300'000, 30.0, 1, 1.0}));
    EXPECT_EQ(s.outbound().value("targetBitrate", 0.0), 300000.0);

    // Frame rate cap and resolution scaling: the cap read back from the
    // rate limiter, the size as the viewer sees it.
    ASSERT_TRUE(set(s, {true, 2'000'000, 10.0, 1, 2.0}));
    const Json out = s.outbound();
    EXPECT_EQ(out.value("targetBitrate", 0.0), 2000000.0);
    EXPECT_EQ(out.value("framerateCap", 0), 10);
    EXPECT_EQ(out.value("frameWidth", 0), 640);
    EXPECT_EQ(out.value("frameHeight", 0), 360);
    EXPECT_TRUE(waitUntil([&] { return s.viewerReport().value("width", 0) == 640; }, 15000));
    const Json seen = s.viewerReport();
    EXPECT_EQ(seen.value("width", 0), 640);
    EXPECT_EQ(seen.value("height", 0), 360);

    // Inactive: nothing is sent any more, once what was on its way is out.
    ASSERT_TRUE(set(s, {false, 2'000'000, 30.0, 1, 1.0}));
    auto sent = [&] { return s.outbound().value("framesEncoded", std::int64_t(0)); };
    std::int64_t frozen = sent();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto before = frozen;
            spin(300);
            frozen = sent();
            return frozen == before;
        },
        10000))
        << "frames are still sent";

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

// The arithmetic of one sampler tick: which reports count, the frame rate,
// and the KiB/s rate against the previous tick.
#include "services/link_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <optional>

using namespace lumen;

namespace {

rtc::StatsReport report(const char* type, rtc::Json values)
{
    return rtc::StatsReport{QStringLiteral("r"), QString::fromLatin1(type), std::move(values)};
}

rtc::StatsReport outVideo(rtc::Json bytesSent, rtc::Json fps = nullptr, rtc::Json encoded = nullptr)
{
    rtc::Json v = {{"kind", "video"}, {"bytesSent", bytesSent}};
    if (!fps.is_null())
        v["framesPerSecond"] = fps;
    if (!encoded.is_null())
        v["framesEncoded"] = encoded;
    return report("outbound-rtp", std::move(v));
}

rtc::StatsReport inVideo(rtc::Json bytesReceived, rtc::Json fps = nullptr, rtc::Json encoded = nullptr)
{
    rtc::Json v = {{"kind", "video"}, {"bytesReceived", bytesReceived}};
    if (!fps.is_null())
        v["framesPerSecond"] = fps;
    if (!encoded.is_null())
        v["framesEncoded"] = encoded;
    return report("inbound-rtp", std::move(v));
}

// One tick of a sequence and what it must publish.
struct Tick {
    std::vector<rtc::StatsReport> reports;
    std::int64_t nowMs;
    double rate;
    std::int64_t fps;
};

void runTicks(SamplerSide side, const std::vector<Tick>& ticks, SamplerState state = {})
{
    int n = 0;
    for (const auto& t : ticks) {
        SCOPED_TRACE("tick " + std::to_string(++n));
        const auto sample = computeSample(side, t.reports, state, t.nowMs);
        ASSERT_TRUE(sample);
        const double rate = side == SamplerSide::sender ? sample->sendKbps : sample->recvKbps;
        const double other = side == SamplerSide::sender ? sample->recvKbps : sample->sendKbps;
        EXPECT_DOUBLE_EQ(rate, t.rate);
        EXPECT_EQ(other, 0.0);
        EXPECT_EQ(sample->fps, t.fps);
        EXPECT_EQ(state.lastTimeMs, t.nowMs); // advanced on every tick, also a forced 0.0
    }
}

constexpr std::int64_t T0 = 1'765'000'000'000; // some wall-clock time in ms

TEST(SamplerTick, SenderSequence)
{
    runTicks(SamplerSide::sender,
             {
                 // The first tick measures nothing, however much went out; fps already counts.
                 {{outVideo(5'000'000, 30)}, T0, 0.0, 30},
                 // 1536000 more bytes in 1000 ms: 1500 KiB/s.
                 {{outVideo(6'536'000, 30)}, T0 + 1000, 1500.0, 30},
                 // Same millisecond: no elapsed time, 0.0.
                 {{outVideo(7'000'000, 30)}, T0 + 1000, 0.0, 30},
                 // Counters went back: 0.0, and the next tick measures from the lower total.
                 {{outVideo(1000, 30)}, T0 + 2000, 0.0, 30},
                 {{outVideo(1000 + 102'400, 30)}, T0 + 2500, 200.0, 30},
                 // Uneven interval: (bytes * 1000) / ms / 1024.
                 {{outVideo(103'400 + 1'000'000, 30)}, T0 + 3333, 1'000'000'000.0 / 833.0 / 1024.0, 30},
             });
}

TEST(SamplerTick, ReceiverSequence)
{
    runTicks(SamplerSide::receiver,
             {
                 {{inVideo(0, 29.97)}, T0, 0.0, 29},
                 {{inVideo(1'536'000, 29.97)}, T0 + 1000, 1500.0, 29},
                 // No video report at all: byte total 0 (went back), rate 0.0, fps 0; still a sample.
                 {{}, T0 + 2000, 0.0, 0},
                 {{inVideo(2048)}, T0 + 3000, 2.0, 0},
             });
}

TEST(SamplerTick, RestartedStateForcesZero)
{
    // A fresh state (last time 0) gives 0.0; a last time below 0 too.
    runTicks(SamplerSide::sender, {{{outVideo(10'000'000)}, T0, 0.0, 0}}, SamplerState{0, 0});
    runTicks(SamplerSide::sender, {{{outVideo(10'000'000)}, T0, 0.0, 0}}, SamplerState{0, -5});
    // A state from a previous tick measures against it.
    runTicks(SamplerSide::sender, {{{outVideo(3072)}, T0, 2.0, 0}}, SamplerState{1024, T0 - 1000});
}

// Which reports count and where the frame rate comes from, one tick after a
// tick at T0 with 0 bytes, one second later.
struct ReportCase {
    const char* name;
    SamplerSide side;
    std::vector<rtc::StatsReport> reports;
    double rate;
    std::int64_t fps;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class SamplerReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SamplerReports, CountsTheRightValues)
{
    const auto& c = GetParam();
    SamplerState state{0, T0};
    const auto sample = computeSample(c.side, c.reports, state, T0 + 1000);
    const double rate = c.side == SamplerSide::sender ? sample->sendKbps : sample->recvKbps;
    EXPECT_DOUBLE_EQ(rate, c.rate);
    EXPECT_EQ(sample->fps, c.fps);
}

const rtc::Json audioOut = {{"kind", "audio"}, {"bytesSent", 1'024'000}, {"framesPerSecond", 50}};
const rtc::Json audioIn = {{"kind", "audio"}, {"bytesReceived", 1'024'000}, {"framesPerSecond", 50}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerReports,
    ::testing::Values(
        ReportCase{"SenderSumsVideoReportsFpsFromTheLastUsable", SamplerSide::sender,
                   {outVideo(1024, 30), outVideo(2048, 0), outVideo(1024)}, 4.0, 30},
        ReportCase{"SenderFpsFromTheLastOfSeveral", SamplerSide::sender, {outVideo(0, 30), outVideo(0, 25)}, 0.0, 25},
        ReportCase{"SenderFallsBackToFramesEncoded", SamplerSide::sender, {outVideo(0, nullptr, 1234)}, 0.0, 1234},
        ReportCase{"SenderZeroFpsFallsBackToFramesEncoded", SamplerSide::sender, {outVideo(0, 0, 1234)}, 0.0, 1234},
        ReportCase{"SenderFramesEncodedFractionDropped", SamplerSide::sender, {outVideo(0, -1, 12.9)}, 0.0, 12},
        ReportCase{"SenderFpsWinsOverFramesEncoded", SamplerSide::sender, {outVideo(0, 24.5, 1234)}, 0.0, 24},
        ReportCase{"ReceiverIgnoresFramesEncoded", SamplerSide::receiver, {inVideo(0, nullptr, 1234)}, 0.0, 0},
        ReportCase{"ReceiverFpsFractionDropped", SamplerSide::receiver, {inVideo(0, 29.97)}, 0.0, 29},
        ReportCase{"ReceiverFpsBelowOneGivesZero", SamplerSide::receiver, {inVideo(0, 0.5)}, 0.0, 0},
        ReportCase{"SenderAudioNeverCounted", SamplerSide::sender,
                   {report("outbound-rtp", audioOut), outVideo(1024)}, 1.0, 0},
        ReportCase{"ReceiverAudioNeverCounted", SamplerSide::receiver,
                   {report("inbound-rtp", audioIn), inVideo(1024)}, 1.0, 0},
        ReportCase{"SenderSkipsInboundReports", SamplerSide::sender, {inVideo(1'024'000, 30)}, 0.0, 0},
        ReportCase{"ReceiverSkipsOutboundReports", SamplerSide::receiver, {outVideo(1'024'000, 30)}, 0.0, 0},
        ReportCase{"ReceiverSkipsOtherTypes", SamplerSide::receiver,
                   {report("remote-inbound-rtp", {{"kind", "video"}, {"bytesReceived", 1'024'000}}),
                    report("transport", {{"bytesReceived", 1'024'000}})},
                   0.0, 0},
        ReportCase{"KindMissingOrNotText", SamplerSide::sender,
                   {report("outbound-rtp", {{"bytesSent", 1'024'000}, {"framesPerSecond", 30}}),
                    report("outbound-rtp", {{"kind", 1}, {"bytesSent", 1'024'000}}),
                    report("outbound-rtp", {{"kind", "VIDEO"}, {"bytesSent", 1'024'000}})},
                   0.0, 0},
        ReportCase{"BytesNotIntegerAddNothing", SamplerSide::sender,
                   {outVideo(1024.0), outVideo("1024"), outVideo(nullptr), outVideo(2048)}, 2.0, 0},
        ReportCase{"ValuesNotAnObjectAreSkipped", SamplerSide::receiver,
                   {report("inbound-rtp", rtc::Json::array({1, 2})), inVideo(1024)}, 1.0, 0},
        ReportCase{"FpsNotANumberLeavesItUnchanged", SamplerSide::receiver,
                   {inVideo(0, 30), inVideo(0, "60"), inVideo(0, true)}, 0.0, 30}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The sharer sends to several viewers, one connection each: the rates add
// up, each against its own connection's previous tick, and viewers coming
// and going never make a negative or inflated rate.
TEST(SamplerTick, SenderOverSeveralConnections)
{
    int a = 0, b = 0, c = 0; // identities of three connections
    SenderSamplerState state;
    auto sample = [&](std::vector<ConnectionReports> conns) { return computeSenderSample(conns, state); };
    const std::int64_t T = 1'000'000;

    // First sight of each: nothing to compare with yet.
    auto s = sample({{&a, {outVideo(10 * 1024, 30)}, T}, {&b, {outVideo(50 * 1024, 30)}, T + 5}});
    EXPECT_DOUBLE_EQ(s->sendKbps, 0.0);
    EXPECT_EQ(s->fps, 30);
    EXPECT_EQ(s->recvKbps, 0.0);

    // One second later: 100 KiB more on a, 200 KiB more on b (its tick 5 ms
    // later, its own interval counted).
    s = sample({{&a, {outVideo(110 * 1024, 30)}, T + 1000}, {&b, {outVideo(250 * 1024, 29)}, T + 1005}});
    EXPECT_DOUBLE_EQ(s->sendKbps, 300.0);
    EXPECT_EQ(s->fps, 30) << "the capture's rate, not a sum";

    // c joins with a large counter already (its bytes before are not a rate);
    // b leaves (its counter drops out, no negative difference).
    s = sample({{&a, {outVideo(210 * 1024, 30)}, T + 2000}, {&c, {outVideo(900 * 1024, 30)}, T + 2000}});
    EXPECT_DOUBLE_EQ(s->sendKbps, 100.0);

    s = sample({{&a, {outVideo(260 * 1024, 30)}, T + 3000}, {&c, {outVideo(1000 * 1024, 30)}, T + 3000}});
    EXPECT_DOUBLE_EQ(s->sendKbps, 150.0);

    // b again (a new session at a known address) starts from nothing.
    s = sample({{&b, {outVideo(1 * 1024, 30)}, T + 4000}});
    EXPECT_DOUBLE_EQ(s->sendKbps, 0.0);
    EXPECT_EQ(state.perConnection.size(), 1u) << "connections that are gone are forgotten";

    // No connection at all: a zero-rate sample.
    s = sample({});
    EXPECT_DOUBLE_EQ(s->sendKbps, 0.0);
    EXPECT_EQ(s->fps, 0);
}

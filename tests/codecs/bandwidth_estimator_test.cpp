// The sender's link estimate against a simulated link: frames sent at the
// estimate (or at what the picture needs, if less) through a bottleneck of a
// given rate with a queue of 100 ms (what `tc tbf ... latency 100ms` keeps)
// and random loss, the receiver's feedback coming back every 50 ms.
#include "rtc/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

using lumen::rtc::detail::BandwidthEstimator;
using lumen::rtc::detail::PacketFeedback;

namespace {

constexpr std::int64_t kMax = 6'291'456, kMin = 150'000;
constexpr std::int64_t kUnlimited = 0;

struct Link {
    std::function<std::int64_t(std::int64_t ms)> capacity; // bits per second at a time; 0: unlimited
    int lossPerMille = 0;
    std::int64_t contentBps = kMax * 2; // what the picture needs at most
};

// Runs the loop for `ms` and calls `at(ms, estimator)` every 100 ms.
void simulate(const Link& link, std::int64_t durationMs, BandwidthEstimator& e,
              const std::function<void(std::int64_t, const BandwidthEstimator&)>& at)
{
    std::mt19937 random(7);
    constexpr int kPacket = 1200;
    constexpr std::int64_t kFrameUs = 33'333, kLineUsPerPacket = 100, kPropagationUs = 1000, kQueueUs = 100'000;
    std::int64_t queueFreeUs = 0, nextFrameUs = 0;
    std::multimap<std::int64_t, PacketFeedback> pending; // by the time the receiver knows
    for (std::int64_t ms = 0; ms < durationMs; ++ms) {
        const std::int64_t nowUs = ms * 1000;
        while (nextFrameUs <= nowUs) {
            const std::int64_t bits = std::min(e.targetBitrate(), link.contentBps) * kFrameUs / 1'000'000;
            const int packets = std::max<int>(1, int(bits / 8 / kPacket));
            for (int i = 0; i < packets; ++i) {
                PacketFeedback p;
                p.sentUs = nextFrameUs + i * kLineUsPerPacket;
                p.size = kPacket;
                const std::int64_t capacity = link.capacity(p.sentUs / 1000);
                std::int64_t arrived = p.sentUs + kPropagationUs;
                bool dropped = int(random() % 1000) < link.lossPerMille;
                if (capacity != kUnlimited) {
                    const std::int64_t start = std::max(p.sentUs, queueFreeUs);
                    if (start - p.sentUs > kQueueUs) {
                        dropped = true; // the queue is full
                    } else {
                        queueFreeUs = start + std::int64_t(kPacket) * 8 * 1'000'000 / capacity;
                        arrived = queueFreeUs + kPropagationUs;
                    }
                }
                if (!dropped)
                    p.arrivedUs = arrived;
                pending.emplace(arrived, p);
            }
            nextFrameUs += kFrameUs;
        }
        if (ms % 50 == 49) {
            std::vector<PacketFeedback> batch;
            while (!pending.empty() && pending.begin()->first <= nowUs) {
                batch.push_back(pending.begin()->second);
                pending.erase(pending.begin());
            }
            std::sort(batch.begin(), batch.end(),
                      [](const PacketFeedback& a, const PacketFeedback& b) { return a.sentUs < b.sentUs; });
            e.onFeedback(ms + 1, batch);
        }
        if (ms % 100 == 99)
            at(ms + 1, e);
    }
}

std::function<std::int64_t(std::int64_t)> constant(std::int64_t bps)
{
    return [bps](std::int64_t) { return bps; };
}

// The estimate's mean over (fromMs, toMs] lies in [low, high], and none of
// its readings there goes above peak (when given).
struct Check {
    std::int64_t fromMs, toMs, low, high, peak = 0;
};

struct Case {
    std::string name;
    Link link;
    std::int64_t durationMs;
    std::vector<Check> checks;
    double lossLow = 0, lossHigh = 0; // the loss seen at the end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BandwidthEstimatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(BandwidthEstimatorCases, EstimateFollowsTheLink)
{
    const Case& c = GetParam();
    BandwidthEstimator e(kMin, kMax);
    std::map<std::int64_t, std::int64_t> seen;
    simulate(c.link, c.durationMs, e, [&](std::int64_t ms, const BandwidthEstimator& est) {
        seen[ms] = est.targetBitrate();
    });
    for (const auto& check : c.checks) {
        double sum = 0;
        int n = 0;
        std::int64_t highest = 0;
        for (auto it = seen.upper_bound(check.fromMs); it != seen.end() && it->first <= check.toMs; ++it, ++n) {
            sum += double(it->second);
            highest = std::max(highest, it->second);
        }
        if (check.peak > 0)
            EXPECT_LE(highest, check.peak) << "from " << check.fromMs << " to " << check.toMs << " ms";
        ASSERT_GT(n, 0) << check.fromMs << "-" << check.toMs;
        EXPECT_GE(sum / n, double(check.low)) << "from " << check.fromMs << " to " << check.toMs << " ms";
        EXPECT_LE(sum / n, double(check.high)) << "from " << check.fromMs << " to " << check.toMs << " ms";
    }
    EXPECT_GE(e.lossRatio(), c.lossLow);
    EXPECT_LE(e.lossRatio(), c.lossHigh);
}

INSTANTIATE_TEST_SUITE_P(
    Links, BandwidthEstimatorCases,
    ::testing::Values(
        // Nothing limits: the rate stays at the ceiling.
        Case {"clean", {constant(kUnlimited)}, 10'000, {{0, 10'000, kMax, kMax}}, 0, 0},
        // Random loss that repair covers is no reason to send less.
        Case {"loss2", {constant(kUnlimited), 20}, 10'000, {{0, 10'000, kMax, kMax}}, 0.005, 0.04},
        Case {"loss5", {constant(kUnlimited), 50}, 10'000, {{0, 10'000, kMax, kMax}}, 0.025, 0.08},
        // Heavy loss brings it down.
        Case {"loss25", {constant(kUnlimited), 250}, 10'000, {{9'000, 10'000, kMin, kMax / 3}}, 0.15, 0.35},
        // A bottleneck: within a second the estimate is below it, and stays
        // below it, not far below, on average; its search upwards overshoots
        // the link by a fifth at most; the queue no longer overflows
        // (nothing lost at the end).
        Case {"cap4", {constant(4'000'000)}, 20'000,
              {{900, 1'000, 1'500'000, 4'000'000}, {1'000, 20'000, 2'800'000, 4'000'000, 4'800'000}}, 0, 0},
        // Far narrower than the ceiling from the start: the first second
        // floods the queue, and the estimate lands close to the link's rate,
        // not at the floor (the loss of the flood counts once).
        Case {"narrowFromTheStart", {constant(1'000'000)}, 10'000,
              {{0, 2'000, 500'000, 2'000'000}, {2'000, 10'000, 650'000, 1'000'000, 1'250'000}}, 0, 0.05},
        // The bottleneck comes at 5 s and goes at 15 s: below it within a
        // second, back at the ceiling within five seconds after.
        Case {"capDropsAndLifts",
              {[](std::int64_t ms) { return ms >= 5'000 && ms < 15'000 ? std::int64_t(3'000'000) : kUnlimited; }},
              25'000,
              {{0, 5'000, kMax, kMax},
               {5'900, 6'000, 1'000'000, 3'000'000},
               {6'000, 15'000, 2'000'000, 3'000'000},
               {20'000, 25'000, kMax, kMax}},
              0, 0},
        // A picture that needs little never fills the link: nothing to lower.
        Case {"stillPicture", {constant(4'000'000), 0, 400'000}, 10'000, {{0, 10'000, kMax, kMax}}, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(BandwidthEstimator, CeilingMovesTheEstimate)
{
    BandwidthEstimator e(kMin, kMax);
    e.setMaxBitrate(2'000'000);
    EXPECT_EQ(e.targetBitrate(), 2'000'000);
    e.setMaxBitrate(kMax); // nothing else held it down
    EXPECT_EQ(e.targetBitrate(), kMax);
}

} // namespace

// The rate of one encoding shared by several senders: the slowest link among
// those close together, never one far behind the rest; and which senders a
// second encoding takes.
#include "rtc/send_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lumen::rtc::detail::EncoderDemand;
using lumen::rtc::detail::placeOnSecond;
using lumen::rtc::detail::screenFramerate;
using lumen::rtc::detail::sharedBitrate;

namespace {

// The fallback for a sender without a ceiling of its own, and the ceiling demand() gives unless
// told otherwise. They differ so that a result shows which one was used.
constexpr std::int64_t kDefault = 4'000'000, kCeiling = 6'000'000;

// A link of 0 means no known limit, so the sender counts with its ceiling; a ceiling of 0 means
// none is set, and the default takes its place.
EncoderDemand demand(std::int64_t link, bool active = true, std::int64_t ceiling = kCeiling)
{
    EncoderDemand d;
    d.active = active;
    d.bitrate = ceiling;
    d.linkBitrate = link;
    return d;
}

struct Case {
    std::string name;
    std::vector<EncoderDemand> demands;
    std::int64_t want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SharedBitrate : public ::testing::TestWithParam<Case> {};

TEST_P(SharedBitrate, ServesTheSlowestOfTheCloseOnes)
{
    EXPECT_EQ(sharedBitrate(GetParam().demands, kDefault), GetParam().want);
}

// Close means at least half of the fastest, each link first cut to its ceiling: 3'000'000 beside
// 6'000'000 still sets the rate, while 2'000'000 beside 5'000'000 is passed over. Without an
// active sender the rate is 0.
INSTANTIATE_TEST_SUITE_P(
    Senders, SharedBitrate,
    ::testing::Values(Case {"noLinkLimit", {demand(0)}, kCeiling},
                      Case {"noCeilingTakesTheDefault", {demand(0, true, 0)}, kDefault},
                      Case {"linkBelowTheCeiling", {demand(3'000'000)}, 3'000'000},
                      Case {"linkAboveTheCeiling", {demand(9'000'000)}, kCeiling},
                      Case {"closeTogether", {demand(0), demand(5'000'000), demand(3'000'000)}, 3'000'000},
                      Case {"oneFarBehind", {demand(5'000'000), demand(2'000'000)}, 5'000'000},
                      Case {"inactiveIgnored", {demand(5'000'000), demand(3'000'000, false)}, 5'000'000},
                      Case {"highestCeilingServed", {demand(0, true, 2'000'000), demand(0, true, 3'000'000)}, 3'000'000},
                      Case {"noneActive", {demand(3'000'000, false)}, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SharedBitrate, ServesEveryoneWhenNoneIsLeftBehind)
{
    // The last argument turns off the passing over: 800'000 is under a fifth of the fastest link
    // and still sets the rate.
    EXPECT_EQ(sharedBitrate({demand(5'000'000), demand(2'000'000), demand(800'000)}, kDefault, false), 800'000);
}

struct Placement {
    std::string name;
    std::vector<EncoderDemand> demands;
    // One entry per sender, in the order of demands, true for the second encoding. An empty now
    // counts as everyone on the first.
    std::vector<bool> now, want;
};

void PrintTo(const Placement& c, std::ostream* os) { *os << c.name; }

class SecondEncoding : public ::testing::TestWithParam<Placement> {};

TEST_P(SecondEncoding, TakesThoseFarBehind)
{
    EXPECT_EQ(placeOnSecond(GetParam().demands, GetParam().now, kDefault), GetParam().want);
}

// Moving down and coming back have different limits, so a link that wavers between them does not
// switch back and forth. Against 6'000'000, a sender with 2'000'000 moves to the second encoding;
// 3'000'000 stays wherever it is, and 3'600'000, a share of 0.6, returns to the first. Inactive
// senders keep their place whatever their link.
INSTANTIATE_TEST_SUITE_P(
    Senders, SecondEncoding,
    ::testing::Values(
        Placement {"alone", {demand(1'000'000)}, {false}, {false}},
        Placement {"closeTogether", {demand(0), demand(4'000'000)}, {false, false}, {false, false}},
        Placement {"oneFarBehind", {demand(0), demand(0), demand(0), demand(2'000'000)}, {}, {false, false, false, true}},
        // Against the fastest link as far as the ceiling lets it count.
        Placement {"behindTheCeiling", {demand(20'000'000), demand(3'500'000)}, {false, false}, {false, false}},
        Placement {"staysBelowTheRejoinShare", {demand(0), demand(3'000'000)}, {false, true}, {false, true}},
        Placement {"rejoinsAtTheShare", {demand(0), demand(3'600'000)}, {false, true}, {false, false}},
        Placement {"halfwayDoesNotMoveDown", {demand(0), demand(3'000'000)}, {false, false}, {false, false}},
        Placement {"inactiveStays", {demand(0), demand(5'000'000, false), demand(500'000, false)}, {false, true, false},
                   {false, true, false}},
        // With the fast viewer gone the slow one is the fastest: back to the first.
        Placement {"fastOneLeft", {demand(2'000'000)}, {true}, {false}}),
    [](const ::testing::TestParamInfo<Placement>& info) { return info.param.name; });

// Screen content keeps every frame while the rate gives each one enough
// bits, and otherwise as many as it can give them to.
struct FramerateCase {
    const char* name;
    std::int64_t bitrate;
    // A width, height or captured rate of 0 means not known yet. Without a size the captured rate
    // is kept; without a captured rate 30 is assumed.
    int width, height, captured, want;
};

void PrintTo(const FramerateCase& c, std::ostream* os) { *os << c.name; }

class ScreenFramerate : public ::testing::TestWithParam<FramerateCase> {};

TEST_P(ScreenFramerate, LowersTheRateOnlyWhenTheBitsRunShort)
{
    const auto& c = GetParam();
    EXPECT_EQ(screenFramerate(c.bitrate, c.width, c.height, c.captured), c.want);
}

// The wanted rates fit 0.04 bits per pixel and frame, rounded down: 1'500'000 / (1920 * 1080 *
// 0.04) is 18.08, so 18, and 1'000'000 at 1280x720 gives 27. At 200'000 the same sum gives 2,
// which the floor lifts to 15. The captured rate is the upper limit and wins over the floor, so a
// capture of 3 stays at 3.
INSTANTIATE_TEST_SUITE_P(
    Rates, ScreenFramerate,
    ::testing::Values(FramerateCase {"fullRateOnALan", 6'000'000, 1920, 1080, 30, 30},
                      FramerateCase {"justEnough", 2'500'000, 1920, 1080, 30, 30},
                      FramerateCase {"narrowLink", 1'500'000, 1920, 1080, 30, 18},
                      FramerateCase {"neverBelowTheFloor", 200'000, 1920, 1080, 30, 15},
                      FramerateCase {"smallerScreenKeepsMore", 1'000'000, 1280, 720, 30, 27},
                      FramerateCase {"sixtyCaptured", 4'000'000, 1920, 1080, 60, 48},
                      FramerateCase {"sizeNotKnownYet", 1'000'000, 0, 0, 30, 30},
                      FramerateCase {"captureRateNotKnown", 6'000'000, 1920, 1080, 0, 30},
                      FramerateCase {"slowCaptureIsNotRaised", 6'000'000, 1920, 1080, 3, 3}),
    [](const ::testing::TestParamInfo<FramerateCase>& info) { return std::string(info.param.name); });

} // namespace

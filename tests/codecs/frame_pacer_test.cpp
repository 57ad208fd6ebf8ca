// A tap's frame pacer: which arriving frames pass a cap on the rate.
#include "rtc/media_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lumen::rtc::detail::FramePacer;

namespace {

// '1' for each frame (arriving at the given ms) that passes.
std::string passing(int fps, const std::vector<int>& arrivalsMs)
{
    FramePacer pacer;
    pacer.setMaxRate(fps);
    std::string out;
    for (int ms : arrivalsMs)
        out += pacer.admit(std::int64_t(ms) * 1000) ? '1' : '0';
    return out;
}

} // namespace

TEST(FramePacer, PassesAboutTheRateAskedFor)
{
    const std::vector<int> at30 {0, 33, 67, 100, 133, 167, 200, 233};
    const std::vector<int> jittered {0, 40, 61, 105, 128, 170, 195, 240}; // 30 fps, late and early by up to 7 ms
    const std::vector<int> at60 {0, 17, 33, 50, 67, 83, 100, 117, 133};
    EXPECT_EQ(passing(0, at30), "11111111");  // no cap
    EXPECT_EQ(passing(30, at30), "11111111"); // the source's own rate
    EXPECT_EQ(passing(15, at30), "10101010"); // every other, not every third
    EXPECT_EQ(passing(15, jittered), "10101010");
    EXPECT_EQ(passing(10, at30), "10010010");
    EXPECT_EQ(passing(15, at60), "100100100"); // at most the cap: 20 fps
}

TEST(FramePacer, ACapCanBeLiftedOrChangedWhileFramesFlow)
{
    FramePacer pacer;
    pacer.setMaxRate(15);
    EXPECT_TRUE(pacer.admit(0));
    EXPECT_FALSE(pacer.admit(33'000));
    pacer.setMaxRate(0);
    EXPECT_TRUE(pacer.admit(40'000));
    EXPECT_TRUE(pacer.admit(41'000));
}

// Repair never fills a link: retransmissions over a second take at most a
// share of what was sent (beyond a small allowance), and the budget comes
// back as the second passes.
#include "rtc/link_control.h"

#include <gtest/gtest.h>

using lumen::rtc::detail::RetransmissionBudget;

namespace {

constexpr int kPacket = 1200;
constexpr int kAllowance = 64; // packets always allowed

// Sends `packets` packets of kPacket bytes at 1 ms apart from `fromMs` on;
// returns the next ms.
std::int64_t send(RetransmissionBudget& b, std::int64_t fromMs, int packets)
{
    for (int i = 0; i < packets; ++i)
        b.sent(fromMs + i, kPacket);
    return fromMs + packets;
}

int allowed(RetransmissionBudget& b, std::int64_t atMs, int asked)
{
    int n = 0;
    for (int i = 0; i < asked; ++i)
        n += b.allow(atMs) ? 1 : 0;
    return n;
}

TEST(RetransmissionBudget, RepairTakesAtMostItsShareOfWhatWasSent)
{
    RetransmissionBudget b(0.25);
    const std::int64_t now = send(b, 0, 400);
    // A quarter of 400 packets, plus the allowance.
    EXPECT_EQ(allowed(b, now, 1000), 100 + kAllowance);
    EXPECT_FALSE(b.allow(now));
}

TEST(RetransmissionBudget, AQuietStreamStillGetsTheAllowance)
{
    RetransmissionBudget b(0.25);
    const std::int64_t now = send(b, 0, 1);
    EXPECT_EQ(allowed(b, now, 1000), kAllowance);
}

TEST(RetransmissionBudget, TheBudgetComesBackAfterASecond)
{
    RetransmissionBudget b(0.25);
    std::int64_t now = send(b, 0, 400);
    EXPECT_EQ(allowed(b, now, 1000), 100 + kAllowance);
    // A second later the repairs above have left the window; so have the
    // packets they were measured against, and new ones count.
    now = send(b, now + 1001, 200);
    EXPECT_EQ(allowed(b, now, 1000), 50 + kAllowance);
}

} // namespace

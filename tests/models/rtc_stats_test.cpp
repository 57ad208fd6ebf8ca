/*
 * Pins down the plain data behind the statistics display and the device list, with no network or
 * window involved. Rates go through formatKbps to become text, and toString builds its line from
 * two such rates and a frame count. A shared zero sample stands for "no data", and the observable
 * holder compares samples by pointer, so the tests on identity depend on zero() returning the same
 * object at every call. The last test covers the device table's order, lookup and removal.
 */
#include "models/discovered_device.h"
#include "models/rtc_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace lumen;

namespace {

TEST(FormatKbps, OneDecimalTiesAwayFromZeroOnTheExactValue)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Scaling by ten before rounding would break this table: 0.15 is stored slightly below 0.15,
    // yet 0.15 * 10 rounds to exactly 1.5 in a double, which would give 0.2 instead of 0.1.
    const Case cases[] = {
        {std::nan(""), "0.0"},
        {inf, "0.0"},
        {-inf, "0.0"},
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {5e-324, "0.0"},
        {1500.0, "1500.0"},
        {12.25, "12.3"}, // an exact tie: printf's "%.1f" gives 12.2
        {0.25, "0.3"},
        {0.75, "0.8"},
        {-12.25, "-12.3"},
        // Values that only look like ties: their binary value decides.
        {0.05, "0.1"},  // 0.05000000000000000277...
        {0.15, "0.1"},  // 0.14999999999999999444...
        {0.35, "0.3"},  // 0.34999999999999997779...
        {0.45, "0.5"},  // 0.45000000000000001110...
        {0.95, "0.9"},  // 0.94999999999999995559...
        {1.15, "1.1"},  // 1.14999999999999991118...
        {1.35, "1.4"},  // 1.35000000000000008881...
        {2.65, "2.6"},  // 2.64999999999999991118...
        {2.675, "2.7"},
        {8.15, "8.2"},  // 8.15000000000000035527...
        {9.95, "9.9"},  // 9.94999999999999928945...
        {99.95, "100.0"}, // 99.95000000000000284217...
        {-0.15, "-0.1"},
        {0.0499999, "0.0"},
        {1234567.89, "1234567.9"},
        // Large values: the tenths of 1e15 + 0.25 need more than a double's 53 bits.
        {1e15 + 0.25, "1000000000000000.3"},
        {4503599627370495.5, "4503599627370495.5"},
        {4503599627370496.0, "4503599627370496.0"},
        {1e20, "100000000000000000000.0"},
    };
    // The hexfloat output shows the exact bits of a failing value, which a short decimal print
    // would round away.
    for (const auto& c : cases)
        EXPECT_EQ(RtcStats::formatKbps(c.value), c.text) << std::hexfloat << c.value;
}

TEST(RtcStatsText, ToString)
{
    EXPECT_EQ(RtcStats::zero()->toString(), "RtcStats(send=0.0 KB/s, recv=0.0 KB/s, fps=0)");
    EXPECT_EQ(RtcStats(1500.0, 0.0, 30).toString(), "RtcStats(send=1500.0 KB/s, recv=0.0 KB/s, fps=30)");
    EXPECT_EQ(RtcStats(0.0, 12.25, 29).toString(), "RtcStats(send=0.0 KB/s, recv=12.3 KB/s, fps=29)");
    // Non-finite rates become 0.0, but a negative frame count is printed unchanged.
    EXPECT_EQ(RtcStats(std::nan(""), -std::numeric_limits<double>::infinity(), -1).toString(),
              "RtcStats(send=0.0 KB/s, recv=0.0 KB/s, fps=-1)");
    // Passing the count through a double would print ...808 here, since 2^63 - 1 has no exact
    // double.
    EXPECT_EQ(RtcStats(0.15, 0.0, std::numeric_limits<std::int64_t>::max()).toString(),
              "RtcStats(send=0.1 KB/s, recv=0.0 KB/s, fps=9223372036854775807)");
}

TEST(RtcStatsZero, IsOneSharedZeroRecord)
{
    const auto& z = RtcStats::zero();
    ASSERT_TRUE(z);
    EXPECT_EQ(z.get(), RtcStats::zero().get());
    EXPECT_EQ(z->sendKbps, 0.0);
    EXPECT_EQ(z->recvKbps, 0.0);
    EXPECT_EQ(z->fps, 0);
}

// The observable value compares samples as objects, never by their numbers.
TEST(ObservableStatsIdentity, NotifiesOnADifferentObjectOnly)
{
    ObservableStats stats(RtcStats::zero());
    int first = 0, second = 0;
    QObject::connect(&stats, &ObservableBase::changed, [&] { ++first; });
    QObject::connect(&stats, &ObservableBase::changed, [&] { ++second; });

    stats.set(RtcStats::zero()); // the zero sample again while it is held
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    const auto fresh = makeStats(0.0, 0.0, 0); // the same numbers, another object
    stats.set(fresh);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(stats.value().get(), fresh.get());

    stats.set(fresh); // the object already held
    EXPECT_EQ(first, 1);

    stats.set(makeStats(1500.0, 0.0, 30));
    EXPECT_EQ(first, 2);
    EXPECT_DOUBLE_EQ(stats.value()->sendKbps, 1500.0);

    stats.set(RtcStats::zero()); // teardown publishes the zero sample again
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 3);
    EXPECT_EQ(stats.value().get(), RtcStats::zero().get());
}

TEST(DeviceTableOrder, KeepsFirstSightingOrderAndRemoves)
{
    DeviceTable t;
    const QDateTime now = QDateTime::currentDateTime();
    // The addresses are not in sorted order, so a table that sorted them would fail the checks
    // below.
    for (const char* ip : {"10.0.0.9", "10.0.0.2", "10.0.0.5"})
        t.add({ip, now});
    ASSERT_NE(t.find("10.0.0.2"), nullptr);
    t.find("10.0.0.2")->lastSeen = now.addSecs(10); // seen again: keeps its place
    EXPECT_EQ(t.at(0).ip, "10.0.0.9");
    EXPECT_EQ(t.at(1).ip, "10.0.0.2");
    EXPECT_EQ(t.at(2).ip, "10.0.0.5");
    EXPECT_EQ(t.find("10.0.0.7"), nullptr);
    EXPECT_FALSE(t.contains("10.0.0.20"));

    // The entries .9 and .5 still carry `now` and go; .2 was moved ten seconds on through the
    // pointer from find(), so it stays and becomes index 0.
    t.removeIf([&](const DiscoveredDevice& d) { return d.lastSeen == now; });
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0).ip, "10.0.0.2");
}

} // namespace

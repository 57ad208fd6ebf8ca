// Wrong-PIN lock-out: the throttle on its own and on the exchange route.
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace lumen;

namespace {

struct FakeClock {
    std::int64_t now = 1'000'000;
    PinThrottle::Clock fn() { return [this] { return now; }; }
};

const QHostAddress A("10.0.0.1");
const QHostAddress B("10.0.0.2");

} // namespace

TEST(ServerPinThrottleTest, TenWrongPinsPassTheEleventhLocksThatAddressOnly)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(t.isLockedOut(A)) << i;
        t.recordWrongPin(A);
        clock.now += 5'000; // ten wrong PINs within 50 s
    }
    EXPECT_FALSE(t.isLockedOut(A));
    t.recordWrongPin(A); // the eleventh within 60 s
    EXPECT_TRUE(t.isLockedOut(A));
    EXPECT_FALSE(t.isLockedOut(B));
}

TEST(ServerPinThrottleTest, LockLastsSixtySecondsFromTheLastWrongPin)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 11; ++i) {
        t.recordWrongPin(A);
        clock.now += 1'000;
    }
    const std::int64_t last = clock.now - 1'000;
    clock.now = last + 59'999;
    EXPECT_TRUE(t.isLockedOut(A));
    clock.now = last + 60'000;
    EXPECT_FALSE(t.isLockedOut(A));
    // A fresh window: ten more wrong PINs are tolerated again.
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A);
    EXPECT_FALSE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, WrongPinsOlderThanTheWindowDoNotCount)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 10; ++i) {
        t.recordWrongPin(A);
        clock.now += 1'000;
    }
    clock.now += 60'000; // all ten have left the window
    t.recordWrongPin(A);
    EXPECT_FALSE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, MoreThanThirtyWrongPinsFromAllAddressesLockEveryone)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    auto addr = [](int i) { return QHostAddress(QStringLiteral("10.1.0.%1").arg(i + 1)); };
    for (int i = 0; i < 30; ++i) {
        t.recordWrongPin(addr(i)); // one each: no address reaches its own limit
        clock.now += 100;
    }
    EXPECT_FALSE(t.isLockedOut(B));
    t.recordWrongPin(addr(30));
    EXPECT_TRUE(t.isLockedOut(B)) << "an address that never tried is locked out too";
    EXPECT_TRUE(t.isLockedOut(addr(0)));
    clock.now += 59'999;
    EXPECT_TRUE(t.isLockedOut(B));
    clock.now += 1;
    EXPECT_FALSE(t.isLockedOut(B));
}

TEST(ServerPinThrottleTest, MappedIpv6IsTheSameHost)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 11; ++i)
        t.recordWrongPin(QHostAddress("::ffff:10.0.0.1"));
    EXPECT_TRUE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, AddressTableStaysBounded)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    // Many distinct addresses, each one wrong PIN, spread so that the global
    // limit never trips; the table must keep working and bounded.
    for (int i = 0; i < PinThrottle::maxTrackedAddresses + 500; ++i) {
        t.recordWrongPin(QHostAddress(quint32(0x0A000000u + i)));
        clock.now += 2'001; // 30 per minute at most
    }
    for (int i = 0; i < 11; ++i)
        t.recordWrongPin(A);
    EXPECT_TRUE(t.isLockedOut(A));
}

// ---- on the exchange route (no network: the handlers are called directly)

namespace {

SignalRequest json(const QByteArray& body, const QHostAddress& peer)
{
    return {body, "application/json", peer};
}

SignalAnswer exchange(ScreenServer& s, const QByteArray& body, const QHostAddress& peer)
{
    return testsupport::runTask(ScreenServerProbe::exchange(s, json(body, peer)));
}

} // namespace

TEST(ServerPinThrottleTest, ExchangeRouteAnswers429DuringLockOutWithoutCheckingThePin)
{
    FakeClock clock;
    ScreenServer server;
    ScreenServerProbe::setThrottleClock(server, clock.fn());
    server.pin = QStringLiteral("482915");
    const QByteArray wrong = R"({"pin":"000000","sdp":"v=0"})";
    const QByteArray right = R"({"pin":"482915","sdp":7})"; // passes the PIN, then fails on "sdp"

    for (int i = 0; i < 11; ++i) {
        const SignalAnswer a = exchange(server, wrong, A);
        EXPECT_EQ(a.status, 403) << i;
        EXPECT_EQ(a.body, "PIN error");
    }
    for (const QByteArray& body : {wrong, right, QByteArray("not json")}) {
        const SignalAnswer a = exchange(server, body, A);
        EXPECT_EQ(a.status, 429) << body.constData();
        EXPECT_EQ(a.body, "Too Many Requests");
    }
    // Another address is unaffected: its right PIN is checked (and then the
    // request fails on its own merits, not on the lock-out).
    EXPECT_THROW(exchange(server, right, B), std::exception);
    EXPECT_EQ(exchange(server, wrong, B).status, 403);

    // Candidate requests are never throttled.
    const SignalAnswer c = testsupport::runTask(ScreenServerProbe::candidate(
        server, json(R"({"pin":"000000","candidate":null,"sdpMid":null,"sdpMLineIndex":null})", A)));
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, "ok");

    clock.now += 60'000;
    EXPECT_THROW(exchange(server, right, A), std::exception) << "after the lock-out the PIN is checked again";
}

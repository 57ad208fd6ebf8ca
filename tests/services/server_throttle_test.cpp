// Wrong-PIN lock-out: the throttle on its own and on both routes, and the
// viewers' sessions that candidates are applied to.
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"
#include "utils/log.h"

#include <gtest/gtest.h>

using namespace lumen;

namespace {

struct FakeClock {
    std::int64_t now = 1'000'000;
    PinThrottle::Clock fn() { return [this] { return now; }; }
};

const QHostAddress A("10.0.0.1");
const QHostAddress B("10.0.0.2");

QByteArray guess(int i)
{
    return "\"" + QByteArray::number(100000 + i) + "\"";
}

} // namespace

TEST(ServerPinThrottleTest, TenDistinctWrongPinsPassTheEleventhLocksThatAddressOnly)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(t.isLockedOut(A)) << i;
        t.recordWrongPin(A, guess(i));
        clock.now += 5'000; // ten wrong PINs within 50 s
    }
    EXPECT_FALSE(t.isLockedOut(A));
    t.recordWrongPin(A, guess(10)); // the eleventh within 60 s
    EXPECT_TRUE(t.isLockedOut(A));
    EXPECT_FALSE(t.isLockedOut(B));
}

TEST(ServerPinThrottleTest, TheSameWrongPinAgainIsOneGuess)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    // One typo, sent with the exchange and with each of many candidates.
    for (int i = 0; i < 200; ++i)
        t.recordWrongPin(A, guess(0));
    EXPECT_FALSE(t.isLockedOut(A));
    // Nine more distinct ones make ten: still allowed; the eleventh is not.
    for (int i = 1; i < 10; ++i)
        t.recordWrongPin(A, guess(i));
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A, guess(i)); // all of them again
    EXPECT_FALSE(t.isLockedOut(A));
    t.recordWrongPin(A, guess(10));
    EXPECT_TRUE(t.isLockedOut(A));
    // Guesses differ by their bytes, whatever their size or kind.
    PinThrottle kinds(clock.fn());
    const QByteArray different[] = {"\"123456\"", "123456", "\"123456 \"", "null", "", "\"" + QByteArray(100000, '1') + "\"",
                                    "\"" + QByteArray(100000, '1') + "2\"", "[]", "{}", "true", "\"\""};
    for (const QByteArray& g : different)
        kinds.recordWrongPin(A, g);
    EXPECT_TRUE(kinds.isLockedOut(A)) << "eleven different guesses";
}

TEST(ServerPinThrottleTest, LockLastsSixtySecondsFromTheLastWrongPin)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 11; ++i) {
        t.recordWrongPin(A, guess(i));
        clock.now += 1'000;
    }
    const std::int64_t last = clock.now - 1'000;
    clock.now = last + 59'999;
    EXPECT_TRUE(t.isLockedOut(A));
    clock.now = last + 60'000;
    EXPECT_FALSE(t.isLockedOut(A));
    // A fresh window: ten more distinct wrong PINs are tolerated again.
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A, guess(100 + i));
    EXPECT_FALSE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, WrongPinsOlderThanTheWindowDoNotCount)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 10; ++i) {
        t.recordWrongPin(A, guess(i));
        clock.now += 1'000;
    }
    clock.now += 60'000; // all ten have left the window
    t.recordWrongPin(A, guess(10));
    EXPECT_FALSE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, MoreThanThirtyDistinctWrongPinsFromAllAddressesLockEveryone)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    auto addr = [](int i) { return QHostAddress(QStringLiteral("10.1.0.%1").arg(i + 1)); };
    // Addresses sharing out the PINs among themselves, one each.
    for (int i = 0; i < 30; ++i) {
        t.recordWrongPin(addr(i), guess(i));
        clock.now += 100;
    }
    EXPECT_FALSE(t.isLockedOut(B));
    t.recordWrongPin(addr(30), guess(30));
    EXPECT_TRUE(t.isLockedOut(B)) << "an address that never tried is locked out too";
    EXPECT_TRUE(t.isLockedOut(addr(0)));
    clock.now += 59'999;
    EXPECT_TRUE(t.isLockedOut(B));
    clock.now += 1;
    EXPECT_FALSE(t.isLockedOut(B));

    // The same PIN from many addresses tests one PIN: one guess overall.
    PinThrottle same(clock.fn());
    for (int i = 0; i < 200; ++i)
        same.recordWrongPin(addr(i), guess(7));
    EXPECT_FALSE(same.isLockedOut(B));
}

TEST(ServerPinThrottleTest, MappedIpv6IsTheSameHost)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 11; ++i)
        t.recordWrongPin(QHostAddress("::ffff:10.0.0.1"), guess(i));
    EXPECT_TRUE(t.isLockedOut(A));
    EXPECT_FALSE(t.isLockedOut(B));
}

TEST(ServerPinThrottleTest, AddressTableStaysBounded)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    // A crowd of addresses that all send the same guess: the global limit
    // never trips, so only the table's own bound keeps it small.
    const int crowd = PinThrottle::maxTrackedAddresses * 2;
    for (int i = 0; i < crowd; ++i) {
        t.recordWrongPin(QHostAddress(quint32(0x0B000000u + i)), guess(99));
        ASSERT_LE(t.trackedAddresses(), PinThrottle::maxTrackedAddresses) << i;
    }
    EXPECT_EQ(t.trackedAddresses(), PinThrottle::maxTrackedAddresses);

    // An address locked out while the table is full stays locked, however
    // many more come.
    clock.now += 30'000;
    for (int i = 0; i < 11; ++i)
        t.recordWrongPin(A, guess(i));
    ASSERT_TRUE(t.isLockedOut(A));
    for (int i = 0; i < 100; ++i)
        t.recordWrongPin(QHostAddress(quint32(0x0D000000u + i)), guess(99));
    EXPECT_EQ(t.trackedAddresses(), PinThrottle::maxTrackedAddresses);
    EXPECT_TRUE(t.isLockedOut(A)) << "a locked address is never the one forgotten";
    EXPECT_FALSE(t.isLockedOut(B)) << "the crowd did not trip the global limit";

    // The first crowd has been quiet for a window: it makes room at once.
    clock.now += 30'000;
    t.recordWrongPin(B, guess(1));
    EXPECT_EQ(t.trackedAddresses(), 1 + 100 + 1) << "A, the second crowd and B";
    EXPECT_TRUE(t.isLockedOut(A));
}

TEST(ServerPinThrottleTest, ClearForgetsGuessesAndLockOuts)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 31; ++i)
        t.recordWrongPin(QHostAddress(quint32(0x0A000000u + i % 3)), guess(i));
    ASSERT_TRUE(t.isLockedOut(B));
    t.clear();
    EXPECT_FALSE(t.isLockedOut(B));
    EXPECT_FALSE(t.isLockedOut(QHostAddress(quint32(0x0A000000u))));
    EXPECT_EQ(t.trackedAddresses(), 0);
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A, guess(i)); // counted from zero again
    EXPECT_FALSE(t.isLockedOut(A));
}

// ---- the viewers' sessions

namespace {

rtc::IceCandidate candidateNo(int i)
{
    return {QStringLiteral("candidate:%1 1 UDP 2122252543 10.77.1.2 %2 typ host").arg(i).arg(40000 + i),
            QStringLiteral("0"), 0};
}

} // namespace

TEST(ServerViewerSessionsTest, CandidatesAreHeldUntilTheirOwnViewersOfferIsApplied)
{
    ViewerSessions v;
    int pc = 0;
    v.reset(&pc);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v.takeCandidate(A, candidateNo(i)), ViewerSessions::CandidateRoute::held);
    EXPECT_EQ(v.takeCandidate(B, candidateNo(9)), ViewerSessions::CandidateRoute::held);
    EXPECT_EQ(v.heldFor(A), 3u);

    const auto released = v.offerApplied(A);
    ASSERT_EQ(released.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(released[std::size_t(i)].candidate, candidateNo(i).candidate) << "in the order they came";
    EXPECT_TRUE(v.isLive(A));
    EXPECT_EQ(v.heldFor(A), 0u);
    EXPECT_EQ(v.takeCandidate(A, candidateNo(3)), ViewerSessions::CandidateRoute::apply);
    EXPECT_EQ(v.takeCandidate(QHostAddress("::ffff:10.0.0.1"), candidateNo(4)), ViewerSessions::CandidateRoute::apply);

    // Another viewer's candidates never reach A's session; when B's own
    // exchange is applied to the one peer connection, A starts over.
    EXPECT_EQ(v.takeCandidate(B, candidateNo(10)), ViewerSessions::CandidateRoute::held);
    EXPECT_EQ(v.offerApplied(B).size(), 2u);
    EXPECT_FALSE(v.isLive(A));
    EXPECT_EQ(v.takeCandidate(A, candidateNo(5)), ViewerSessions::CandidateRoute::held);
}

TEST(ServerViewerSessionsTest, AtMostTwoHundredFiftySixHeldPerViewerAndEightViewers)
{
    ViewerSessions v;
    int pc = 0;
    v.reset(&pc);
    for (std::size_t i = 0; i < ViewerSessions::maxHeldCandidates; ++i)
        ASSERT_EQ(v.takeCandidate(A, candidateNo(int(i))), ViewerSessions::CandidateRoute::held) << i;
    EXPECT_EQ(v.takeCandidate(A, candidateNo(999)), ViewerSessions::CandidateRoute::dropped);
    EXPECT_EQ(v.heldFor(A), ViewerSessions::maxHeldCandidates);
    const auto released = v.offerApplied(A);
    ASSERT_EQ(released.size(), ViewerSessions::maxHeldCandidates);
    EXPECT_EQ(released.back().candidate, candidateNo(255).candidate) << "the first 256 are kept, later ones dropped";

    // Many addresses: the table keeps eight, and never the live one out.
    for (int i = 0; i < 50; ++i)
        v.takeCandidate(QHostAddress(quint32(0x0C000000u + i)), candidateNo(i));
    EXPECT_EQ(v.viewers(), ViewerSessions::maxViewers);
    EXPECT_TRUE(v.isLive(A));
    EXPECT_EQ(v.heldFor(QHostAddress(quint32(0x0C000000u + 49))), 1u);
    EXPECT_EQ(v.heldFor(QHostAddress(quint32(0x0C000000u))), 0u) << "the oldest waiting one made room";
}

TEST(ServerViewerSessionsTest, ANewPeerConnectionStartsEveryoneOver)
{
    ViewerSessions v;
    int first = 0, second = 0;
    v.reset(&first);
    v.takeCandidate(A, candidateNo(0));
    v.takeCandidate(B, candidateNo(1));
    v.offerApplied(B);
    v.noteApplied(B);
    ASSERT_EQ(v.appliedFor(B), 1u);
    v.reset(&second);
    EXPECT_EQ(v.connection(), &second);
    EXPECT_EQ(v.viewers(), 0u);
    EXPECT_EQ(v.heldFor(A), 0u);
    EXPECT_FALSE(v.isLive(B));
    EXPECT_EQ(v.appliedFor(B), 0u);
    EXPECT_EQ(v.takeCandidate(B, candidateNo(2)), ViewerSessions::CandidateRoute::held);
}

// ---- on the routes (no network: the handlers are called directly)

namespace {

SignalRequest json(const QByteArray& body, const QHostAddress& peer)
{
    return {body, "application/json", peer};
}

SignalAnswer exchange(ScreenServer& s, const QByteArray& body, const QHostAddress& peer)
{
    return testsupport::runTask(ScreenServerProbe::exchange(s, json(body, peer)));
}

SignalAnswer candidate(ScreenServer& s, const QByteArray& body, const QHostAddress& peer)
{
    return testsupport::runTask(ScreenServerProbe::candidate(s, json(body, peer)));
}

// The status a handler answers with, 500 when it fails.
int statusOf(const std::function<SignalAnswer()>& call)
{
    try {
        return call().status;
    } catch (const std::exception&) {
        return 500;
    }
}

QByteArray wrongExchange(int i)
{
    return R"({"pin":)" + guess(i) + R"(,"sdp":"v=0"})";
}

QByteArray wrongCandidate(int i)
{
    return R"({"pin":)" + guess(i) + R"(,"candidate":null,"sdpMid":null,"sdpMLineIndex":null})";
}

} // namespace

TEST(ServerPinThrottleTest, BothRoutesCountWrongPinsAndAnswer429DuringLockOut)
{
    FakeClock clock;
    ScreenServer server;
    ScreenServerProbe::setThrottleClock(server, clock.fn());
    server.pin = QStringLiteral("482915");
    const QByteArray right = R"({"pin":"482915","sdp":7})"; // passes the PIN, then fails on "sdp"
    const QByteArray rightCandidate = R"({"pin":"482915","candidate":null,"sdpMid":null,"sdpMLineIndex":null})";

    // A: six guesses by exchange and five by candidate make eleven.
    for (int i = 0; i < 6; ++i) {
        const SignalAnswer a = exchange(server, wrongExchange(i), A);
        EXPECT_EQ(a.status, 403) << i;
        EXPECT_EQ(a.body, "PIN error");
    }
    for (int i = 6; i < 11; ++i) {
        const SignalAnswer a = candidate(server, wrongCandidate(i), A);
        EXPECT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.body, "ok");
    }
    for (const QByteArray& body : {wrongExchange(0), right, QByteArray("not json")}) {
        const SignalAnswer a = exchange(server, body, A);
        EXPECT_EQ(a.status, 429) << body.constData();
        EXPECT_EQ(a.body, "Too Many Requests");
    }
    for (const QByteArray& body : {wrongCandidate(0), rightCandidate, QByteArray(R"({"sdpMLineIndex":"x"})")}) {
        const SignalAnswer a = candidate(server, body, A);
        EXPECT_EQ(a.status, 429) << body.constData();
        EXPECT_EQ(a.body, "Too Many Requests");
    }
    // Another address is unaffected: its right PIN is checked (and then the
    // request fails on its own merits, not on the lock-out).
    EXPECT_EQ(statusOf([&] { return exchange(server, right, B); }), 500);
    EXPECT_EQ(exchange(server, wrongExchange(0), B).status, 403);

    clock.now += 60'000;
    EXPECT_EQ(statusOf([&] { return exchange(server, right, A); }), 500) << "after the lock-out the PIN is checked again";
}

TEST(ServerPinThrottleTest, OneTypoInAnExchangeAndAllItsCandidatesLocksNothing)
{
    FakeClock clock;
    ScreenServer server;
    ScreenServerProbe::setThrottleClock(server, clock.fn());
    server.pin = QStringLiteral("482915");
    const QByteArray typo = R"("482916")";
    EXPECT_EQ(exchange(server, R"({"pin":)" + typo + R"(,"sdp":"v=0"})", A).status, 403);
    for (int i = 0; i < 40; ++i) {
        const SignalAnswer a = candidate(server,
                                         R"({"pin":)" + typo + R"(,"candidate":"candidate:)" + QByteArray::number(i) +
                                             R"( 1 UDP 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})",
                                         A);
        EXPECT_EQ(a.status, 200);
    }
    // The viewer tries again with the right PIN and is heard.
    EXPECT_EQ(statusOf([&] { return exchange(server, R"({"pin":"482915","sdp":7})", A); }), 500);
    EXPECT_EQ(candidate(server, R"({"pin":"482915","candidate":null,"sdpMid":null,"sdpMLineIndex":null})", A).status,
              200);
}

// A malformed candidate body gets the same answer whatever its PIN (here
// without a peer connection; the LAN suite repeats it with one).
TEST(ServerPinThrottleTest, MalformedCandidateFailsWhateverThePin)
{
    FakeClock clock;
    ScreenServer server;
    ScreenServerProbe::setThrottleClock(server, clock.fn());
    server.pin = QStringLiteral("482915");
    const QByteArray tails[] = {
        R"("candidate":"c","sdpMid":"0","sdpMLineIndex":"x")", R"("candidate":5,"sdpMid":"0","sdpMLineIndex":0)",
        R"("candidate":"c","sdpMid":{},"sdpMLineIndex":0)",    R"("candidate":"c","sdpMid":"0","sdpMLineIndex":1.5)",
        R"("candidate":[],"sdpMid":null,"sdpMLineIndex":null)",
    };
    for (const QByteArray& tail : tails) {
        for (const QByteArray& pin : {QByteArray(R"("482915")"), QByteArray(R"("000000")"), QByteArray("482915")}) {
            const QByteArray body = "{\"pin\":" + pin + "," + tail + "}";
            SCOPED_TRACE(body.constData());
            EXPECT_EQ(statusOf([&] { return candidate(server, body, B); }), 500);
        }
    }
    for (const QByteArray& body : {QByteArray("{\"pin\":\"482915\""), QByteArray("[\"482915\"]")})
        EXPECT_EQ(statusOf([&] { return candidate(server, body, B); }), 500) << body.constData();
    EXPECT_FALSE(ScreenServerProbe::throttle(server).isLockedOut(B)) << "malformed bodies are no guesses";
}

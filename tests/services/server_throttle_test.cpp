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

// Thirty distinct wrong PINs from all addresses together draw a new PIN and
// lock nobody out; within ten minutes of that, the count locks every address
// out as one address is locked; ten minutes on, the next thirty draw again.
TEST(ServerPinThrottleTest, TheGlobalLimitDrawsANewPinAtMostOnceEveryTenMinutes)
{
    using Verdict = PinThrottle::Verdict;
    FakeClock clock;
    PinThrottle t(clock.fn());
    auto addr = [](int i) { return QHostAddress(QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1)); };
    // Addresses sharing out the PINs among themselves, one each.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(t.recordWrongPin(addr(i), guess(i)), Verdict::counted) << i;
        clock.now += 100;
    }
    EXPECT_EQ(t.recordWrongPin(addr(29), guess(29)), Verdict::renewPin);
    const std::int64_t renewed = clock.now;
    EXPECT_FALSE(t.isLockedOut(B)) << "a viewer with the new PIN gets in at once";
    EXPECT_FALSE(t.isLockedOut(addr(0)));

    // The next thirty, within ten minutes: no second renewal; the one
    // beyond locks everyone out for a window.
    for (int i = 100; i < 130; ++i)
        EXPECT_EQ(t.recordWrongPin(addr(i), guess(i)), Verdict::counted) << i;
    EXPECT_FALSE(t.isLockedOut(B));
    EXPECT_EQ(t.recordWrongPin(addr(130), guess(130)), Verdict::counted);
    EXPECT_TRUE(t.isLockedOut(B)) << "an address that never tried is locked out too";
    clock.now += 59'999;
    EXPECT_TRUE(t.isLockedOut(B));
    clock.now += 1;
    EXPECT_FALSE(t.isLockedOut(B));

    // Ten minutes after the renewal, thirty draw a new PIN again.
    clock.now = renewed + PinThrottle::renewalIntervalMs;
    for (int i = 200; i < 229; ++i)
        EXPECT_EQ(t.recordWrongPin(addr(i), guess(i)), Verdict::counted) << i;
    EXPECT_EQ(t.recordWrongPin(addr(229), guess(229)), Verdict::renewPin);

    // The same PIN from many addresses tests one PIN: one guess overall.
    PinThrottle same(clock.fn());
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(same.recordWrongPin(addr(i), guess(7)), Verdict::counted);
    EXPECT_FALSE(same.isLockedOut(B));
}

// A renewal leaves each address's own count as it was.
TEST(ServerPinThrottleTest, ARenewalKeepsThePerAddressLimit)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A, guess(i));
    for (int i = 10; i < 29; ++i)
        t.recordWrongPin(QHostAddress(quint32(0x0C000000u + i)), guess(i));
    ASSERT_EQ(t.recordWrongPin(B, guess(29)), PinThrottle::Verdict::renewPin);
    EXPECT_FALSE(t.isLockedOut(A));
    t.recordWrongPin(A, guess(30)); // its eleventh within the window
    EXPECT_TRUE(t.isLockedOut(A));
    EXPECT_FALSE(t.isLockedOut(B));
}

// An attacker that sends as fast as it is answered, from one address, a few
// or a new one for every guess, over one day of the throttle's clock: the
// PINs it can test a day, and from that the average time to find a PIN of
// 900,000 (a guess hits at most 1 in 900,000, so on average half of them
// are tried, whatever the renewals: a new PIN only loses what was learnt).
TEST(ServerPinThrottleTest, GuessingThePinTakesAWeekOnAverageHoweverItIsSent)
{
    constexpr double kPins = 900'000;
    constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
    constexpr std::int64_t kTickMs = 100;
    constexpr int kPerTick = 1000; // up to 10,000 requests a second
    struct Strategy {
        const char* name;
        int addresses; // 0: a new address for every guess
    };
    for (const Strategy& strategy : {Strategy{"one address", 1}, Strategy{"three addresses", 3},
                                     Strategy{"thirty addresses", 30}, Strategy{"a new address each time", 0}}) {
        SCOPED_TRACE(strategy.name);
        FakeClock clock;
        PinThrottle t(clock.fn());
        std::int64_t tested = 0, sinceRenewal = 0, mostPerPin = 0, renewals = 0;
        std::uint32_t next = 0;
        const std::int64_t end = clock.now + kDayMs;
        for (; clock.now < end; clock.now += kTickMs) {
            for (int n = 0; n < kPerTick; ++n) {
                const QHostAddress from(strategy.addresses ? 0x0B000000u + next % std::uint32_t(strategy.addresses)
                                                           : 0x0B000000u + next);
                if (t.isLockedOut(from))
                    break; // answered 429: nothing tested
                ++tested;
                ++sinceRenewal;
                const bool renewed = t.recordWrongPin(from, guess(int(next))) == PinThrottle::Verdict::renewPin;
                ++next;
                mostPerPin = std::max(mostPerPin, sinceRenewal);
                if (renewed) {
                    ++renewals;
                    sinceRenewal = 0;
                }
            }
        }
        const double days = (kPins + 1) / 2 / double(tested);
        std::printf("[ throttle ] %s: %lld PINs tested in a day, %lld renewals, at most %lld against one PIN: "
                    "%.1f days on average\n",
                    strategy.name, static_cast<long long>(tested), static_cast<long long>(renewals),
                    static_cast<long long>(mostPerPin), days);
        EXPECT_LE(renewals, kDayMs / PinThrottle::renewalIntervalMs + 1);
        if (renewals > 0) {
            EXPECT_LE(mostPerPin, 340) << "ten windows of 31 and the 30 that draw the next PIN";
        }
        EXPECT_GE(days, 7.0);
    }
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

TEST(ServerPinThrottleTest, ClearForgetsGuessesLockOutsAndTheLastRenewal)
{
    FakeClock clock;
    PinThrottle t(clock.fn());
    // A renewal, then the global lock-out of the ten minutes after it.
    for (int i = 0; i < 61; ++i)
        t.recordWrongPin(QHostAddress(quint32(0x0A000000u + i)), guess(i));
    t.recordWrongPin(A, guess(0));
    ASSERT_TRUE(t.isLockedOut(B));
    t.clear();
    EXPECT_FALSE(t.isLockedOut(B));
    EXPECT_FALSE(t.isLockedOut(QHostAddress(quint32(0x0A000000u))));
    EXPECT_EQ(t.trackedAddresses(), 0);
    for (int i = 0; i < 10; ++i)
        t.recordWrongPin(A, guess(i)); // counted from zero again
    EXPECT_FALSE(t.isLockedOut(A));
    // A new session may renew its PIN at once.
    for (int i = 10; i < 29; ++i)
        t.recordWrongPin(QHostAddress(quint32(0x0A000000u + i)), guess(i));
    EXPECT_EQ(t.recordWrongPin(B, guess(29)), PinThrottle::Verdict::renewPin);
}

// ---- the viewers' sessions

namespace {

rtc::IceCandidate candidateNo(int i)
{
    return {QStringLiteral("candidate:%1 1 UDP 2122252543 10.77.1.2 %2 typ host").arg(i).arg(40000 + i),
            QStringLiteral("0"), 0};
}

// A real connection of the engine (nothing is negotiated, nothing sent).
rtc::PeerConnectionPtr connection()
{
    rtc::initialize();
    return testsupport::runTask(rtc::PeerConnection::create(peerConfiguration()));
}

// Admits `peer` with connection `pc`; the new session's id.
ViewerSessions::Id admitted(ViewerSessions& v, const QHostAddress& peer, const rtc::PeerConnectionPtr& pc,
                            std::int64_t now = 0)
{
    const auto a = v.admit(peer, now);
    EXPECT_TRUE(a.id.has_value());
    EXPECT_TRUE(v.attach(a.id.value_or(0), pc));
    return a.id.value_or(0);
}

using Route = ViewerSessions::CandidateRoute;

} // namespace

TEST(ServerViewerSessionsTest, CandidatesGoToTheirOwnViewersConnectionOnceItsOfferIsApplied)
{
    ViewerSessions v;
    const auto pcA = connection(), pcB = connection();
    // Before any exchange: held for the address.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v.takeCandidate(A, candidateNo(i)).kind, Route::held);
    EXPECT_EQ(v.takeCandidate(B, candidateNo(9)).kind, Route::held);
    EXPECT_EQ(v.heldFor(A), 3u);
    EXPECT_EQ(v.viewers(), 0u) << "candidates alone make no viewer";

    // A's exchange: still held until its offer is applied, then given back in order.
    const auto a = admitted(v, A, pcA);
    EXPECT_EQ(v.takeCandidate(A, candidateNo(3)).kind, Route::held);
    const auto released = v.offerApplied(a);
    ASSERT_TRUE(released.has_value());
    ASSERT_EQ(released->size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((*released)[std::size_t(i)].candidate, candidateNo(i).candidate) << "in the order they came";
    EXPECT_TRUE(v.isLive(A));
    EXPECT_EQ(v.heldFor(A), 0u);

    // From now on A's go to A's connection, also as IPv4-mapped IPv6.
    for (const QHostAddress& from : {A, QHostAddress("::ffff:10.0.0.1")}) {
        const Route r = v.takeCandidate(from, candidateNo(4));
        EXPECT_EQ(r.kind, Route::apply);
        EXPECT_EQ(r.pc, pcA);
        EXPECT_EQ(r.id, a);
    }

    // B is a viewer of its own: A stays live, each address to its connection.
    const auto b = admitted(v, B, pcB);
    EXPECT_EQ(v.takeCandidate(B, candidateNo(10)).kind, Route::held);
    EXPECT_EQ(v.offerApplied(b)->size(), 2u);
    EXPECT_TRUE(v.isLive(A));
    EXPECT_TRUE(v.isLive(B));
    EXPECT_EQ(v.takeCandidate(A, candidateNo(5)).pc, pcA);
    EXPECT_EQ(v.takeCandidate(B, candidateNo(11)).pc, pcB);
    v.noteApplied(a);
    EXPECT_EQ(v.appliedFor(A), 1u);
    EXPECT_EQ(v.appliedFor(B), 0u);
    EXPECT_EQ(v.connectionOf(B), pcB);
    for (auto& pc : {pcA, pcB})
        testsupport::runTask(pc->close());
}

TEST(ServerViewerSessionsTest, ANewExchangeFromTheSameAddressReplacesOnlyThatViewer)
{
    ViewerSessions v;
    const auto pcA = connection(), pcB = connection(), pcA2 = connection();
    const auto a = admitted(v, A, pcA);
    v.offerApplied(a);
    const auto b = admitted(v, B, pcB);
    v.offerApplied(b);
    // Candidates A's connection took: one long before, one lately (the
    // reconnecting viewer's first ones reach the old session).
    EXPECT_EQ(v.takeCandidate(A, candidateNo(7), 0).pc, pcA);
    EXPECT_EQ(v.takeCandidate(A, candidateNo(0), 9'000).pc, pcA);

    const auto again = v.admit(QHostAddress("::ffff:10.0.0.1"), 10'500);
    ASSERT_TRUE(again.id.has_value());
    EXPECT_NE(*again.id, a);
    EXPECT_EQ(again.replaced, pcA) << "the old connection is handed back to be closed";
    EXPECT_FALSE(v.isCurrent(a, pcA));
    EXPECT_FALSE(v.attach(a, pcA)) << "the old session is gone";
    EXPECT_FALSE(v.isLive(A)) << "its new offer is not in yet";
    EXPECT_EQ(v.takeCandidate(A, candidateNo(1)).kind, Route::held);
    EXPECT_TRUE(v.attach(*again.id, pcA2));
    const auto replayed = v.offerApplied(*again.id);
    ASSERT_EQ(replayed->size(), 2u) << "the late one again, then the new one; not the old one";
    EXPECT_EQ((*replayed)[0].candidate, candidateNo(0).candidate);
    EXPECT_EQ((*replayed)[1].candidate, candidateNo(1).candidate);
    EXPECT_EQ(v.takeCandidate(A, candidateNo(2)).pc, pcA2);
    // B is untouched.
    EXPECT_TRUE(v.isCurrent(b, pcB));
    EXPECT_TRUE(v.isLive(B));
    EXPECT_EQ(v.viewers(), 2u);
    EXPECT_FALSE(v.offerApplied(a).has_value());
    EXPECT_EQ(v.release(a), nullptr);
    for (auto& pc : {pcA, pcB, pcA2})
        testsupport::runTask(pc->close());
}

TEST(ServerViewerSessionsTest, EightViewersTheNinthChangesNothingAndStrangersPushNoViewerOut)
{
    ViewerSessions v;
    auto host = [](int i) { return QHostAddress(quint32(0x0A000100u + quint32(i))); };
    std::vector<rtc::PeerConnectionPtr> pcs;
    std::vector<ViewerSessions::Id> ids;
    for (std::size_t i = 0; i < ViewerSessions::maxViewers; ++i) {
        pcs.push_back(connection());
        ids.push_back(admitted(v, host(int(i)), pcs.back()));
        v.offerApplied(ids.back());
    }
    EXPECT_EQ(v.takeCandidate(host(8), candidateNo(0)).kind, Route::held);
    const auto ninth = v.admit(host(8), 0);
    EXPECT_FALSE(ninth.id.has_value());
    EXPECT_EQ(ninth.replaced, nullptr);
    EXPECT_EQ(v.viewers(), ViewerSessions::maxViewers);
    EXPECT_EQ(v.heldFor(host(8)), 1u) << "what the ninth sent before is kept as it was";
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(v.isCurrent(ids[i], pcs[i])) << i;

    // A reconnect of one of the eight is still served while full.
    const auto again = v.admit(host(3), 0);
    ASSERT_TRUE(again.id.has_value());
    EXPECT_EQ(again.replaced, pcs[3]);

    // Addresses that only send candidates: a table of their own, bounded,
    // the oldest forgotten first; no viewer is pushed out.
    for (int i = 0; i < 50; ++i)
        v.takeCandidate(QHostAddress(quint32(0x0C000000u + quint32(i))), candidateNo(i));
    EXPECT_EQ(v.viewers(), ViewerSessions::maxViewers);
    EXPECT_EQ(v.heldFor(QHostAddress(quint32(0x0C000000u + 49))), 1u);
    EXPECT_EQ(v.heldFor(QHostAddress(quint32(0x0C000000u))), 0u) << "the oldest waiting one made room";
    EXPECT_TRUE(v.isLive(host(0)));

    // At most 256 held per address, the first ones kept.
    for (std::size_t i = 0; i < ViewerSessions::maxHeldCandidates; ++i)
        ASSERT_EQ(v.takeCandidate(host(3), candidateNo(int(i))).kind, Route::held) << i;
    EXPECT_EQ(v.takeCandidate(host(3), candidateNo(999)).kind, Route::dropped);
    v.attach(*again.id, pcs[3]);
    const auto released = v.offerApplied(*again.id);
    ASSERT_EQ(released->size(), ViewerSessions::maxHeldCandidates);
    EXPECT_EQ(released->back().candidate, candidateNo(255).candidate);

    // Everything goes at once.
    const auto all = v.releaseAll();
    EXPECT_EQ(all.size(), ViewerSessions::maxViewers);
    EXPECT_TRUE(v.empty());
    for (auto& pc : pcs)
        testsupport::runTask(pc->close());
}

TEST(ServerViewerSessionsTest, WhenAViewerIsToBeReleased)
{
    using S = rtc::PeerConnectionState;
    struct Step {
        std::int64_t at;
        S state;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps; // admitted at 0
        std::int64_t notYet;     // a time at which it is still kept (-1: none to check)
        std::int64_t due;        // -1: not released at all (checked at 100 s)
    };
    const std::vector<Case> cases = {
        {"failed: at once", {{1000, S::connecting}, {2000, S::connected}, {5000, S::failed}}, -1, 5000},
        {"closed: at once", {{1000, S::connected}, {3000, S::closed}}, -1, 3000},
        {"disconnected for 10 s", {{1000, S::connected}, {4000, S::disconnected}}, 13999, 14000},
        {"disconnected, then back", {{1000, S::connected}, {4000, S::disconnected}, {9000, S::connected}}, -1, -1},
        {"disconnected twice: counted from the second time",
         {{1000, S::connected}, {4000, S::disconnected}, {9000, S::connected}, {12000, S::disconnected}}, 21999, 22000},
        {"never connected within 30 s", {{1000, S::connecting}}, 29999, 30000},
        {"never even tried", {}, 29999, 30000},
        {"connected late, then stays", {{29000, S::connected}}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSessions v;
        const auto id = v.admit(A, 0).id.value_or(0);
        for (const Step& s : c.steps)
            v.noteState(id, s.state, s.at);
        if (c.due < 0) {
            EXPECT_TRUE(v.expired(100'000).empty());
            continue;
        }
        if (c.notYet >= 0) {
            EXPECT_TRUE(v.expired(c.notYet).empty());
        }
        EXPECT_EQ(v.expired(c.due), std::vector<ViewerSessions::Id>{id});
    }

    // Only connected ones count as watching.
    ViewerSessions v;
    const auto a = v.admit(A, 0).id.value_or(0);
    const auto b = v.admit(B, 0).id.value_or(0);
    EXPECT_EQ(v.connectedCount(), 0);
    v.noteState(a, S::connected, 1);
    v.noteState(b, S::connected, 1);
    EXPECT_EQ(v.connectedCount(), 2);
    v.noteState(b, S::disconnected, 2);
    EXPECT_EQ(v.connectedCount(), 1);
    v.release(a);
    EXPECT_EQ(v.connectedCount(), 0);
}

// ---- on the routes (no network: the handlers are called directly)

namespace {

SignalRequest json(const QByteArray& body, const QHostAddress& peer)
{
    return {body, "application/json", peer};
}

SignalAnswer exchange(ScreenServer& s, const QByteArray& body, const QHostAddress& peer)
{
    return testsupport::runTask(ScreenServerSeam(s).exchange(json(body, peer)));
}

SignalAnswer candidate(ScreenServer& s, const QByteArray& body, const QHostAddress& peer)
{
    return testsupport::runTask(ScreenServerSeam(s).candidate(json(body, peer)));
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
    ScreenServerSeam(server).setThrottleClock(clock.fn());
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
    ScreenServerSeam(server).setThrottleClock(clock.fn());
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
    ScreenServerSeam(server).setThrottleClock(clock.fn());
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
    EXPECT_FALSE(ScreenServerSeam(server).throttle().isLockedOut(B)) << "malformed bodies are no guesses";
}

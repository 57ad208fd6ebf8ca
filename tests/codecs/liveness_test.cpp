// A session's state from what its transport says, its failures and the
// peer's silence: sequences of events in milliseconds against the states
// the session must report.
#include "rtc/liveness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lumen::rtc::PeerConnectionState;
using lumen::rtc::toString;
using lumen::rtc::detail::Liveness;

namespace {

// One step: at `ms`, an event, then the state expected.
struct Step {
    // Time is handed to state() with each step, so a case can cover a minute of silence without
    // waiting for it.
    std::int64_t ms;
    // heard moves only the time of the last packet and look changes nothing, so a look shows what
    // passing time alone does to the state.
    enum Kind { transport, heard, fail, look } kind;
    PeerConnectionState transportState = PeerConnectionState::new_; // for transport
    PeerConnectionState want = PeerConnectionState::new_;
};

Step transport(std::int64_t ms, PeerConnectionState s, PeerConnectionState want)
{
    return {ms, Step::transport, s, want};
}
Step heard(std::int64_t ms, PeerConnectionState want) { return {ms, Step::heard, {}, want}; }
Step fail(std::int64_t ms) { return {ms, Step::fail, {}, PeerConnectionState::failed}; }
Step look(std::int64_t ms, PeerConnectionState want) { return {ms, Step::look, {}, want}; }

struct Case {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LivenessCases : public ::testing::TestWithParam<Case> {};

constexpr auto kNew = PeerConnectionState::new_;
constexpr auto kConnecting = PeerConnectionState::connecting;
constexpr auto kConnected = PeerConnectionState::connected;
constexpr auto kDisconnected = PeerConnectionState::disconnected;
constexpr auto kFailed = PeerConnectionState::failed;
constexpr auto kClosed = PeerConnectionState::closed;

} // namespace

TEST_P(LivenessCases, StateFollowsTheEvents)
{
    // Disconnected after 3000 ms of silence, failed after 15000, both limits inclusive: with a
    // packet at 1000 the state changes at 4000 and at 16000, not a millisecond earlier.
    Liveness liveness(Liveness::Timing {3000, 15000});
    // The caller keeps the time of the last packet and passes it to each query. It starts at 0, so
    // a case without packets relies on the moment of connecting instead.
    std::int64_t lastHeard = 0;
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
        case Step::transport: liveness.transportState(step.transportState, step.ms); break;
        case Step::heard: lastHeard = step.ms; break;
        case Step::fail: liveness.fail(); break;
        case Step::look: break;
        }
        // Asking is part of the sequence: in longSilenceFailsForGood nothing but this query runs
        // at 16000, yet the packet at 16100 no longer brings the session back. Comparing the names
        // makes a mismatch readable.
        EXPECT_EQ(toString(liveness.state(step.ms, lastHeard)).toStdString(), toString(step.want).toStdString())
            << "at " << step.ms << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LivenessCases,
    ::testing::Values(
        Case {"startsNewAndConnects",
              {look(0, kNew), transport(10, kConnecting, kConnecting), transport(40, kConnected, kConnected)}},
        // Silence counts from the moment it connected, not from the last
        // packet before: a slow connect is not a silent peer.
        Case {"silenceCountsFromConnected",
              {heard(100, kNew), transport(5000, kConnected, kConnected), look(7999, kConnected),
               look(8000, kDisconnected)}},
        Case {"shortSilenceDisconnectsAndAPacketReconnects",
              {transport(0, kConnected, kConnected), heard(1000, kConnected), look(3999, kConnected),
               look(4000, kDisconnected), heard(4100, kConnected)}},
        Case {"longSilenceFailsForGood",
              {transport(0, kConnected, kConnected), heard(1000, kConnected), look(15999, kDisconnected),
               look(16000, kFailed), heard(16100, kFailed), transport(16200, kConnected, kFailed)}},
        Case {"silenceIsNotWatchedWhileConnecting", {transport(0, kConnecting, kConnecting), look(60000, kConnecting)}},
        Case {"transportDisconnectedThenBack",
              {transport(0, kConnected, kConnected), transport(500, kDisconnected, kDisconnected),
               heard(600, kDisconnected), transport(700, kConnected, kConnected)}},
        Case {"transportFailedOrClosedIsFailed",
              {transport(0, kFailed, kFailed), transport(10, kClosed, kFailed)}},
        Case {"aFailureOutlastsTheTransport",
              {transport(0, kConnected, kConnected), fail(100), transport(200, kConnected, kFailed),
               heard(300, kFailed)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Liveness, ResetStartsANewSession)
{
    Liveness liveness;
    liveness.transportState(PeerConnectionState::connected, 0);
    liveness.fail();
    // Stops here unless the failure has taken hold, as the checks after reset() would otherwise
    // prove nothing.
    ASSERT_EQ(liveness.state(10, 0), PeerConnectionState::failed);
    liveness.reset();
    EXPECT_FALSE(liveness.failed());
    // New rather than connected: reset() drops the transport's last state along with the failure.
    EXPECT_EQ(liveness.state(20, 0), PeerConnectionState::new_);
    // The last packet stays at 0, so at 100'010 the peer has been silent for 100'010 ms by that
    // count but for only 10 ms since this connect.
    liveness.transportState(PeerConnectionState::connected, 100'000);
    EXPECT_EQ(liveness.state(100'010, 0), PeerConnectionState::connected) << "silence counts from the new connect";
}

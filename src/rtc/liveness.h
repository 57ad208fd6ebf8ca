#pragma once
// A session's state from its parts: what webrtcbin says of its transport
// (ICE and DTLS), whether something in the session failed, and how long the
// peer has been silent. Plain C++ on a clock of milliseconds given to it:
// the session feeds it events and asks it the state; tested on its own.
#include "rtc/rtc.h"

#include <cstdint>

namespace lumen::rtc::detail {

class Liveness {
public:
    struct Timing {
        // Without a packet from the peer for this long a connected session
        // is disconnected, and for this long failed for good.
        std::int64_t disconnectedAfterMs = 3000;
        std::int64_t failedAfterMs = 15000;
    };
    explicit Liveness(Timing timing) : _timing(timing) {}
    Liveness() : Liveness(Timing {}) {}

    // A new session: nothing known yet.
    void reset();
    // webrtcbin's own state at nowMs; once connected, silence counts from
    // then at the earliest.
    void transportState(PeerConnectionState state, std::int64_t nowMs);
    PeerConnectionState transportState() const { return _transport; }
    // Something in the session failed (a pipeline error, a stream that
    // cannot be received): failed for good.
    void fail() { _failed = true; }
    bool failed() const { return _failed; }

    // The state at nowMs, the peer last heard at lastHeardMs. A silence of
    // failedAfterMs fails the session for good.
    PeerConnectionState state(std::int64_t nowMs, std::int64_t lastHeardMs);
    // Whether the state may change with time alone (the silence is
    // watched): while connected or disconnected.
    static bool watched(PeerConnectionState state)
    {
        return state == PeerConnectionState::connected || state == PeerConnectionState::disconnected;
    }

private:
    Timing _timing;
    PeerConnectionState _transport = PeerConnectionState::new_;
    std::int64_t _connectedAtMs = 0;
    bool _failed = false;
};

} // namespace lumen::rtc::detail

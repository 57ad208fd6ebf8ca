/*
 * Derives one session state from the last transport state and the peer's silence, with failure
 * kept until reset().
 */
#include "rtc/liveness.h"

#include <algorithm>

namespace lumen::rtc::detail {

void Liveness::reset()
{
    _transport = PeerConnectionState::new_;
    _connectedAtMs = 0;
    _failed = false;
}

void Liveness::transportState(PeerConnectionState state, std::int64_t nowMs)
{
    _transport = state;
    if (state == PeerConnectionState::connected)
        _connectedAtMs = std::max(_connectedAtMs, nowMs);
}

PeerConnectionState Liveness::state(std::int64_t nowMs, std::int64_t lastHeardMs)
{
    PeerConnectionState next = _transport;
    if (watched(next)) {
        // Counting from the later time keeps an old lastHeardMs from failing a fresh connection:
        // heard at 0, connected at 20000, asked at 21000 gives 1000 ms of silence, still
        // connected.
        const std::int64_t silent = nowMs - std::max(lastHeardMs, _connectedAtMs);
        if (silent >= _timing.failedAfterMs)
            _failed = true; // for good: the peer is gone
        else if (silent >= _timing.disconnectedAfterMs)
            next = PeerConnectionState::disconnected;
    }
    if (_failed || next == PeerConnectionState::closed)
        next = PeerConnectionState::failed;
    return next;
}

} // namespace lumen::rtc::detail

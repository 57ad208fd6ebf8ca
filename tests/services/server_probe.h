#pragma once
// Reaches into ScreenServer's private parts for tests.
#include "services/screen_server.h"

namespace lumen {

class ScreenServerProbe {
public:
    static void setInterfaces(ScreenServer& s, std::vector<NetInterface> list)
    {
        s._listInterfaces = [list] { return list; };
    }
    static void setThrottleClock(ScreenServer& s, PinThrottle::Clock clock) { s._pinThrottle.setClock(std::move(clock)); }
    static QCoro::Task<SignalAnswer> exchange(ScreenServer& s, SignalRequest r) { return s._handleExchange(std::move(r)); }
    static QCoro::Task<SignalAnswer> candidate(ScreenServer& s, SignalRequest r) { return s._handleCandidate(std::move(r)); }
    static std::size_t heldCandidates(const ScreenServer& s) { return s._heldFor ? s._heldCandidates.size() : 0; }
};

} // namespace lumen

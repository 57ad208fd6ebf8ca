#pragma once
// The viewers of one share session, one session per source address.
//
// A viewer's session begins with its first request that carries the right
// PIN. Its candidates are held until its own exchange has applied its offer
// ("live"), then handed on; candidates of an address whose exchange never
// succeeds are never applied. Every viewer shares the one peer connection of
// the share, so an exchange that succeeds makes its viewer the only live one:
// the others' candidates are held again from then on, and applied only if
// they exchange anew.
//
// Bounded: at most `maxViewers` addresses, `maxHeldCandidates` held each.
#include "rtc/rtc.h"

#include <QHostAddress>
#include <cstddef>
#include <vector>

namespace lumen {

// The same host whether it arrives as IPv4 or as IPv4-mapped IPv6.
QHostAddress normalisedPeer(const QHostAddress& address);

class ViewerSessions {
public:
    static constexpr std::size_t maxHeldCandidates = 256;
    static constexpr std::size_t maxViewers = 8;

    enum class CandidateRoute {
        apply, // hand it to the peer connection now
        held,  // kept until the viewer's offer is applied
        dropped,
    };

    // Forgets every viewer: the sessions now belong to `connection` (the
    // peer connection they are applied to; null when there is none).
    void reset(const void* connection);
    const void* connection() const { return _connection; }

    // A candidate with the right PIN from `peer`. Held candidates are kept
    // here; the caller applies the others when told to.
    CandidateRoute takeCandidate(const QHostAddress& peer, rtc::IceCandidate candidate);
    // `peer`'s exchange has applied its offer: `peer` becomes the live
    // viewer, every other session starts over. Gives back the candidates held
    // for `peer`, to be applied in the order they came.
    std::vector<rtc::IceCandidate> offerApplied(const QHostAddress& peer);
    // One of `peer`'s candidates was taken by the peer connection.
    void noteApplied(const QHostAddress& peer);

    bool isLive(const QHostAddress& peer) const;
    std::size_t heldFor(const QHostAddress& peer) const;
    std::size_t appliedFor(const QHostAddress& peer) const;
    std::size_t viewers() const { return _sessions.size(); }

private:
    struct Session {
        QHostAddress peer;
        bool live = false;
        std::vector<rtc::IceCandidate> held;
        std::size_t applied = 0; // candidates the peer connection took
    };
    Session* find(const QHostAddress& peer);
    const Session* find(const QHostAddress& peer) const;
    Session& open(const QHostAddress& peer);

    const void* _connection = nullptr;
    std::vector<Session> _sessions; // in the order they began
};

} // namespace lumen

#pragma once
// The viewers of one share session, one per source address, each with a
// peer connection of its own.
//
// A viewer is admitted by its exchange (the right PIN). A new exchange from
// the same address replaces that viewer's session (a reconnect); another
// address gets a session of its own, up to `maxViewers` at once.
//
// Candidates: a candidate with the right PIN from an address is held until
// that address's own exchange has applied its offer to its connection
// ("live"), then handed on in the order it came; afterwards candidates of
// that address go to its connection at once. Candidates of an address that
// never exchanges are never applied. Addresses that only sent candidates are
// bounded apart from the viewers (`maxViewers` of them, the oldest forgotten
// first), so they can never push a viewer out. A viewer that reconnects
// starts sending the candidates of its new connection before its new
// exchange arrives, while its old session still takes them: the candidates
// an address sent within `replayWindowMs` before the exchange that replaces
// its session are handed to the new connection as well.
//
// Leaving: a viewer whose connection failed or closed is to be released at
// once; `expired()` names those that stayed disconnected for
// `disconnectedLimitMs`, or never connected within `connectLimitMs` of their
// exchange (so that abandoned exchanges cannot hold the places for ever).
//
// This class keeps the book only; the caller creates, applies and closes the
// connections.
#include "rtc/rtc.h"

#include <QHostAddress>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumen {

// The same host whether it arrives as IPv4 or as IPv4-mapped IPv6.
QHostAddress normalisedPeer(const QHostAddress& address);

class ViewerSessions {
public:
    static constexpr std::size_t maxHeldCandidates = 256;
    static constexpr std::size_t maxViewers = 8;
    static constexpr std::int64_t disconnectedLimitMs = 10'000;
    static constexpr std::int64_t connectLimitMs = 30'000;
    static constexpr std::int64_t replayWindowMs = 10'000;
    static constexpr std::size_t maxRecentCandidates = 64;

    using Id = std::uint64_t; // one viewer session; never reused

    // Forgets every viewer and every held candidate.
    void clear();

    struct Admission {
        std::optional<Id> id;          // none: every place is taken
        rtc::PeerConnectionPtr replaced; // the connection of the session it replaces, if any
    };
    // An exchange with the right PIN from `peer`, at `nowMs`. Candidates the
    // address sent before are kept for the new session.
    Admission admit(const QHostAddress& peer, std::int64_t nowMs);
    // The session's connection is `pc`; false when the session is gone.
    bool attach(Id id, rtc::PeerConnectionPtr pc);
    // The session's offer is applied to its connection: gives back the
    // candidates held for it, in the order they came (none when gone).
    std::optional<std::vector<rtc::IceCandidate>> offerApplied(Id id);
    // Takes the session out; gives back its connection (null when it had none
    // or is gone).
    rtc::PeerConnectionPtr release(Id id);
    // Takes every session out; gives back their connections.
    std::vector<rtc::PeerConnectionPtr> releaseAll();

    struct CandidateRoute {
        enum Kind {
            apply,   // hand it to `pc` now
            held,    // kept until the viewer's offer is applied
            dropped, // over the bound
        } kind;
        rtc::PeerConnectionPtr pc;
        Id id = 0;
    };
    // A candidate with the right PIN from `peer`.
    CandidateRoute takeCandidate(const QHostAddress& peer, rtc::IceCandidate candidate, std::int64_t nowMs = 0);
    // One candidate of session `id` was taken by its connection.
    void noteApplied(Id id);

    // The session's connection reported `state` at `nowMs`.
    void noteState(Id id, rtc::PeerConnectionState state, std::int64_t nowMs);
    // Sessions to release now (see above).
    std::vector<Id> expired(std::int64_t nowMs) const;

    bool isCurrent(Id id, const rtc::PeerConnectionPtr& pc) const;
    bool holdsConnection(const rtc::PeerConnectionPtr& pc) const;
    std::vector<rtc::PeerConnectionPtr> connections() const;
    // Viewers whose connection is connected now.
    int connectedCount() const;
    std::size_t viewers() const { return _viewers.size(); }
    bool empty() const { return _viewers.empty() && _waiting.empty(); }

    // By address, for tests and diagnostics.
    bool isLive(const QHostAddress& peer) const;
    std::size_t heldFor(const QHostAddress& peer) const;
    std::size_t appliedFor(const QHostAddress& peer) const;
    rtc::PeerConnectionPtr connectionOf(const QHostAddress& peer) const;

private:
    struct Viewer {
        Id id = 0;
        QHostAddress peer;
        rtc::PeerConnectionPtr pc;
        bool live = false;
        std::vector<rtc::IceCandidate> held;
        std::size_t applied = 0;
        std::int64_t admittedAt = 0;
        rtc::PeerConnectionState state = rtc::PeerConnectionState::new_;
        bool everConnected = false;
        std::int64_t disconnectedSince = -1;
        // Candidates handed on lately, with when they came (bounded).
        std::vector<std::pair<std::int64_t, rtc::IceCandidate>> recent;
    };
    // An address that sent candidates but has no session.
    struct Waiting {
        QHostAddress peer;
        std::vector<rtc::IceCandidate> held;
    };
    Viewer* byId(Id id);
    const Viewer* byId(Id id) const;
    Viewer* byPeer(const QHostAddress& key);
    const Viewer* byPeer(const QHostAddress& key) const;
    Waiting* waitingFor(const QHostAddress& key);

    Id _nextId = 1;
    std::vector<Viewer> _viewers; // in the order they came
    std::vector<Waiting> _waiting;
};

} // namespace lumen

/*
 * Keeps the book of viewers and of candidates that came too early. The caller's order is admit(),
 * attach(), then offerApplied(), which marks the session live and hands out what was held; from
 * then on takeCandidate() routes to the connection. noteState() records what connections report,
 * and expired() reads it to name sessions for release(). Addresses are normalised before they are
 * compared, and ids let a caller find out after a wait that its session has gone.
 */
#include "services/viewer_sessions.h"

#include <algorithm>

namespace lumen {

QHostAddress normalisedPeer(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

// _nextId is left alone, so an id from before the clear cannot match a later session.
void ViewerSessions::clear()
{
    _viewers.clear();
    _waiting.clear();
}

// The pointer refers into the vector and is valid only until a viewer is added or removed.
ViewerSessions::Viewer* ViewerSessions::byId(Id id)
{
    auto it = std::find_if(_viewers.begin(), _viewers.end(), [&](const Viewer& v) { return v.id == id; });
    return it == _viewers.end() ? nullptr : &*it;
}

const ViewerSessions::Viewer* ViewerSessions::byId(Id id) const
{
    return const_cast<ViewerSessions*>(this)->byId(id);
}

ViewerSessions::Viewer* ViewerSessions::byPeer(const QHostAddress& key)
{
    auto it = std::find_if(_viewers.begin(), _viewers.end(), [&](const Viewer& v) { return v.peer == key; });
    return it == _viewers.end() ? nullptr : &*it;
}

const ViewerSessions::Viewer* ViewerSessions::byPeer(const QHostAddress& key) const
{
    return const_cast<ViewerSessions*>(this)->byPeer(key);
}

ViewerSessions::Waiting* ViewerSessions::waitingFor(const QHostAddress& key)
{
    auto it = std::find_if(_waiting.begin(), _waiting.end(), [&](const Waiting& w) { return w.peer == key; });
    return it == _waiting.end() ? nullptr : &*it;
}

// The new session starts without a connection and not live. Its held list is filled in order of
// age: recently applied candidates, those the old session still held, then those from the waiting
// list. The caller has to close the `replaced` connection.
ViewerSessions::Admission ViewerSessions::admit(const QHostAddress& peer, std::int64_t nowMs)
{
    const QHostAddress key = normalisedPeer(peer);
    Admission result;
    Viewer fresh;
    fresh.peer = key;
    fresh.admittedAt = nowMs;
    if (Viewer* old = byPeer(key)) {
        // A reconnect: the old session goes, with its connection; what it
        // still held came from this same viewer and stays with it.
        result.replaced = std::move(old->pc);
        for (auto& [at, candidate] : old->recent) {
            // With nowMs 50000 the window reaches back to 40000: a candidate taken at 40000 is
            // replayed, one taken at 39999 is not.
            if (at >= nowMs - replayWindowMs)
                fresh.held.push_back(std::move(candidate));
        }
        fresh.held.insert(fresh.held.end(), std::make_move_iterator(old->held.begin()),
                          std::make_move_iterator(old->held.end()));
        // Ends the life of what `old` points to, so everything needed was moved out above. The
        // place it frees is the one the new session takes, which is why a reconnect succeeds even
        // with 8 viewers.
        _viewers.erase(_viewers.begin() + (old - _viewers.data()));
    } else if (_viewers.size() >= maxViewers) {
        return result; // full: nothing changes
    }
    if (Waiting* w = waitingFor(key)) {
        fresh.held.insert(fresh.held.end(), std::make_move_iterator(w->held.begin()),
                          std::make_move_iterator(w->held.end()));
        _waiting.erase(_waiting.begin() + (w - _waiting.data()));
    }
    // Cuts from the end, so the earliest stay: 64 recent and 256 held make 320, and the last 64
    // are lost.
    if (fresh.held.size() > maxHeldCandidates)
        fresh.held.resize(maxHeldCandidates);
    // Ids start at 1, which leaves 0 free to mean "no session" in a CandidateRoute.
    fresh.id = _nextId++;
    result.id = fresh.id;
    _viewers.push_back(std::move(fresh));
    return result;
}

// False means the session was released or replaced while the caller was preparing the connection;
// the caller then has to dispose of it.
bool ViewerSessions::attach(Id id, rtc::PeerConnectionPtr pc)
{
    Viewer* v = byId(id);
    if (!v)
        return false;
    v->pc = std::move(pc);
    return true;
}

// No value means the session is gone; an empty list means it is there but nothing was held.
std::optional<std::vector<rtc::IceCandidate>> ViewerSessions::offerApplied(Id id)
{
    Viewer* v = byId(id);
    if (!v)
        return std::nullopt;
    v->live = true;
    std::vector<rtc::IceCandidate> held = std::move(v->held);
    v->held.clear();
    return held;
}

rtc::PeerConnectionPtr ViewerSessions::release(Id id)
{
    Viewer* v = byId(id);
    if (!v)
        return nullptr;
    rtc::PeerConnectionPtr pc = std::move(v->pc);
    _viewers.erase(_viewers.begin() + (v - _viewers.data()));
    return pc;
}

std::vector<rtc::PeerConnectionPtr> ViewerSessions::releaseAll()
{
    std::vector<rtc::PeerConnectionPtr> out;
    for (Viewer& v : _viewers) {
        if (v.pc)
            out.push_back(std::move(v.pc));
    }
    clear();
    return out;
}

ViewerSessions::CandidateRoute ViewerSessions::takeCandidate(const QHostAddress& peer, rtc::IceCandidate candidate,
                                                            std::int64_t nowMs)
{
    const QHostAddress key = normalisedPeer(peer);
    if (Viewer* v = byPeer(key)) {
        // Both are needed: a session marked live but without a connection still holds its
        // candidates.
        if (v->live && v->pc) {
            if (v->recent.size() >= maxRecentCandidates)
                v->recent.erase(v->recent.begin());
            // The candidate moves into `recent` for a possible replay. The route returns only the
            // connection and the id, so the caller must apply a copy of its own.
            v->recent.emplace_back(nowMs, std::move(candidate));
            return {CandidateRoute::apply, v->pc, v->id};
        }
        if (v->held.size() >= maxHeldCandidates)
            return {CandidateRoute::dropped, nullptr, v->id};
        v->held.push_back(std::move(candidate));
        return {CandidateRoute::held, nullptr, v->id};
    }
    Waiting* w = waitingFor(key);
    if (!w) {
        // When 8 addresses are waiting, a ninth pushes out the first one together with its
        // candidates. Viewers are in another list and are not touched.
        if (_waiting.size() >= maxViewers)
            _waiting.erase(_waiting.begin()); // the oldest stranger is forgotten
        _waiting.push_back(Waiting{key, {}});
        w = &_waiting.back();
    }
    if (w->held.size() >= maxHeldCandidates)
        return {CandidateRoute::dropped, nullptr, 0};
    w->held.push_back(std::move(candidate));
    return {CandidateRoute::held, nullptr, 0};
}

void ViewerSessions::noteApplied(Id id)
{
    if (Viewer* v = byId(id))
        ++v->applied;
}

void ViewerSessions::noteState(Id id, rtc::PeerConnectionState state, std::int64_t nowMs)
{
    Viewer* v = byId(id);
    if (!v)
        return;
    if (state == rtc::PeerConnectionState::connected)
        v->everConnected = true;
    if (state == rtc::PeerConnectionState::disconnected) {
        // Only the change into disconnected starts the clock. Reported at 5000 and again at 9000,
        // it still counts from 5000 and expires at 15000.
        if (v->state != rtc::PeerConnectionState::disconnected)
            v->disconnectedSince = nowMs;
    } else {
        // Any other state stops the clock; -1 stands for "not disconnected".
        v->disconnectedSince = -1;
    }
    v->state = state;
}

// Only names the sessions; the caller releases them. A viewer admitted at 1000 that never
// connected is listed from 31000 on, while one that was connected once is no longer subject to
// that limit.
std::vector<ViewerSessions::Id> ViewerSessions::expired(std::int64_t nowMs) const
{
    std::vector<Id> out;
    for (const Viewer& v : _viewers) {
        const bool gone = v.state == rtc::PeerConnectionState::failed || v.state == rtc::PeerConnectionState::closed;
        const bool silent = v.disconnectedSince >= 0 && nowMs - v.disconnectedSince >= disconnectedLimitMs;
        const bool neverUp = !v.everConnected && nowMs - v.admittedAt >= connectLimitMs;
        if (gone || silent || neverUp)
            out.push_back(v.id);
    }
    return out;
}

// Lets a late report from a replaced connection be told from the present one. A null `pc` matches
// a session that has no connection yet, whereas holdsConnection() refuses null.
bool ViewerSessions::isCurrent(Id id, const rtc::PeerConnectionPtr& pc) const
{
    const Viewer* v = byId(id);
    return v && v->pc == pc;
}

bool ViewerSessions::holdsConnection(const rtc::PeerConnectionPtr& pc) const
{
    return pc && std::any_of(_viewers.begin(), _viewers.end(), [&](const Viewer& v) { return v.pc == pc; });
}

std::vector<rtc::PeerConnectionPtr> ViewerSessions::connections() const
{
    std::vector<rtc::PeerConnectionPtr> out;
    for (const Viewer& v : _viewers) {
        if (v.pc)
            out.push_back(v.pc);
    }
    return out;
}

// Counts by the last state noted, not by `live`, which only says that the offer was applied.
int ViewerSessions::connectedCount() const
{
    return int(std::count_if(_viewers.begin(), _viewers.end(),
                             [](const Viewer& v) { return v.state == rtc::PeerConnectionState::connected; }));
}

bool ViewerSessions::isLive(const QHostAddress& peer) const
{
    const Viewer* v = byPeer(normalisedPeer(peer));
    return v && v->live;
}

// A session's own list takes precedence; the waiting list is consulted only when the address has
// no session.
std::size_t ViewerSessions::heldFor(const QHostAddress& peer) const
{
    const QHostAddress key = normalisedPeer(peer);
    if (const Viewer* v = byPeer(key))
        return v->held.size();
    auto it = std::find_if(_waiting.begin(), _waiting.end(), [&](const Waiting& w) { return w.peer == key; });
    return it == _waiting.end() ? 0 : it->held.size();
}

std::size_t ViewerSessions::appliedFor(const QHostAddress& peer) const
{
    const Viewer* v = byPeer(normalisedPeer(peer));
    return v ? v->applied : 0;
}

rtc::PeerConnectionPtr ViewerSessions::connectionOf(const QHostAddress& peer) const
{
    const Viewer* v = byPeer(normalisedPeer(peer));
    return v ? v->pc : nullptr;
}

} // namespace lumen

#include "services/viewer_sessions.h"

#include <algorithm>

namespace lumen {

QHostAddress normalisedPeer(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

void ViewerSessions::reset(const void* connection)
{
    _connection = connection;
    _sessions.clear();
}

ViewerSessions::Session* ViewerSessions::find(const QHostAddress& peer)
{
    const QHostAddress key = normalisedPeer(peer);
    auto it = std::find_if(_sessions.begin(), _sessions.end(), [&](const Session& s) { return s.peer == key; });
    return it == _sessions.end() ? nullptr : &*it;
}

const ViewerSessions::Session* ViewerSessions::find(const QHostAddress& peer) const
{
    return const_cast<ViewerSessions*>(this)->find(peer);
}

ViewerSessions::Session& ViewerSessions::open(const QHostAddress& peer)
{
    if (Session* s = find(peer))
        return *s;
    if (_sessions.size() >= maxViewers) {
        // Make room by the oldest session that is not live (the live one is
        // the viewer being served).
        auto victim = std::find_if(_sessions.begin(), _sessions.end(), [](const Session& s) { return !s.live; });
        _sessions.erase(victim == _sessions.end() ? _sessions.begin() : victim);
    }
    _sessions.push_back(Session{normalisedPeer(peer), false, {}, 0});
    return _sessions.back();
}

ViewerSessions::CandidateRoute ViewerSessions::takeCandidate(const QHostAddress& peer, rtc::IceCandidate candidate)
{
    Session& s = open(peer);
    if (s.live)
        return CandidateRoute::apply;
    if (s.held.size() >= maxHeldCandidates)
        return CandidateRoute::dropped;
    s.held.push_back(std::move(candidate));
    return CandidateRoute::held;
}

std::vector<rtc::IceCandidate> ViewerSessions::offerApplied(const QHostAddress& peer)
{
    const QHostAddress key = normalisedPeer(peer);
    std::vector<rtc::IceCandidate> held;
    for (Session& s : _sessions) {
        // The one peer connection now serves `peer`: the others wait for an
        // offer of their own again (what they hold is kept for it).
        if (s.peer != key)
            s.live = false;
    }
    Session& mine = open(key);
    mine.live = true;
    held = std::move(mine.held);
    mine.held.clear();
    return held;
}

void ViewerSessions::noteApplied(const QHostAddress& peer)
{
    if (Session* s = find(peer))
        ++s->applied;
}

bool ViewerSessions::isLive(const QHostAddress& peer) const
{
    const Session* s = find(peer);
    return s && s->live;
}

std::size_t ViewerSessions::heldFor(const QHostAddress& peer) const
{
    const Session* s = find(peer);
    return s ? s->held.size() : 0;
}

std::size_t ViewerSessions::appliedFor(const QHostAddress& peer) const
{
    const Session* s = find(peer);
    return s ? s->applied : 0;
}

} // namespace lumen

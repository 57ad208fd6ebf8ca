#pragma once
// Reaches into ScreenServer's private parts for tests.
#include "services/screen_server.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace lumen {

class ScreenServerProbe {
public:
    static void setInterfaces(ScreenServer& s, std::vector<NetInterface> list)
    {
        s._listInterfaces = [list] { return list; };
    }
    static void setThrottleClock(ScreenServer& s, PinThrottle::Clock clock) { s._pinThrottle.setClock(std::move(clock)); }
    static const PinThrottle& throttle(const ScreenServer& s) { return s._pinThrottle; }
    static QCoro::Task<SignalAnswer> exchange(ScreenServer& s, SignalRequest r) { return s._handleExchange(std::move(r)); }
    static QCoro::Task<SignalAnswer> candidate(ScreenServer& s, SignalRequest r) { return s._handleCandidate(std::move(r)); }

    // Candidates from `peer` waiting for its offer / taken by the peer connection.
    static std::size_t heldFor(ScreenServer& s, const QHostAddress& peer)
    {
        return s._viewerSessions().heldFor(peer);
    }
    static std::size_t appliedFor(ScreenServer& s, const QHostAddress& peer)
    {
        return s._viewerSessions().appliedFor(peer);
    }
    static bool isLive(ScreenServer& s, const QHostAddress& peer) { return s._viewerSessions().isLive(peer); }
    // The connection of the viewer at `peer` (null: none).
    static rtc::PeerConnectionPtr connectionOf(ScreenServer& s, const QHostAddress& peer)
    {
        return s._viewers.connectionOf(peer);
    }
    static std::size_t viewers(const ScreenServer& s) { return s._viewers.viewers(); }
    static void setClock(ScreenServer& s, std::function<std::int64_t()> nowMs) { s._nowMs = std::move(nowMs); }

    // The service's own fields.
    static rtc::PeerConnectionPtr& pc(ScreenServer& s) { return s._pc; }
    static SignalingHttpServer* httpServer(const ScreenServer& s) { return s._httpServer; }
    static QUdpSocket* udpSocket(const ScreenServer& s) { return s._udpSocket; }
    static QTimer* broadcastTimer(const ScreenServer& s) { return s._broadcastTimer; }
    static QTimer* statsTimer(const ScreenServer& s) { return s._statsTimer; }
    static std::optional<QString>& localIp(ScreenServer& s) { return s._localIp; }

    // Nothing of a session held: no peer connection, stream, endpoint,
    // socket or timer.
    static void expectNothingHeld(ScreenServer& s)
    {
        EXPECT_EQ(s._pc, nullptr);
        EXPECT_EQ(s.localStream, nullptr);
        EXPECT_EQ(s._httpServer, nullptr);
        EXPECT_EQ(s._udpSocket, nullptr);
        EXPECT_EQ(s._broadcastTimer, nullptr);
        EXPECT_EQ(s._statsTimer, nullptr);
    }

    static QCoro::Task<> startUdpBroadcast(ScreenServer& s) { return s._startUdpBroadcast(); }
    static QCoro::Task<> startSignalingServer(ScreenServer& s) { return s._startSignalingServer(); }
    static QCoro::Task<> initLocalIp(ScreenServer& s) { return s._initLocalIp(); }
};

class SignalingHttpServerProbe {
public:
    // Connections accepted from now on get this long for a request.
    static void setRequestTimeout(SignalingHttpServer& s, int ms) { s._requestTimeoutMs = ms; }
    static QTcpServer* listener(SignalingHttpServer& s) { return s._tcp; }
};

} // namespace lumen

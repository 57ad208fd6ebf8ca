#pragma once
// Checks on a ScreenServer and its endpoint through their seams, for tests.
#include "services/screen_server.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace lumen {

// Nothing of a session held: no peer connection, stream, endpoint,
// socket or timer.
inline void expectNothingHeld(ScreenServer& s)
{
    const ScreenServerSeam seam(s);
    EXPECT_EQ(seam.pc(), nullptr);
    EXPECT_EQ(s.localStream, nullptr);
    EXPECT_EQ(seam.endpoint(), nullptr);
    EXPECT_FALSE(seam.announcing());
    EXPECT_EQ(seam.announcementTimer(), nullptr);
    EXPECT_EQ(seam.statsTimer(), nullptr);
}

class SignalingHttpServerProbe {
public:
    // Connections accepted from now on get this long for a request.
    static void setRequestTimeout(SignalingHttpServer& s, int ms) { s._requestTimeoutMs = ms; }
    static QTcpServer* listener(SignalingHttpServer& s) { return s._tcp; }
};

} // namespace lumen

// Which candidate lines name their address instead of giving it.
#include "rtc/candidate_address.h"

#include <gtest/gtest.h>

TEST(CandidateAddressTest, NamesAreToldFromAddresses)
{
    struct Case {
        const char* line;
        bool name;
    };
    const Case cases[] = {
        // A browser without camera permission hides its host address.
        {"candidate:3014543906 1 udp 2122260223 6b0c2b9f-3f5a-4d3e-9a4e-1b2c3d4e5f60.local 54321 typ host generation 0 "
         "ufrag abcd network-id 1",
         true},
        {"a=candidate:1 1 UDP 2122260223 host-name.lan 9 typ host", true},
        {"candidate:1 1 udp 2122260223 10.77.1.2 54321 typ host", false},
        {"candidate:1 1 udp 1686052607 10.77.1.2 54321 typ srflx raddr 0.0.0.0 rport 0", false},
        {"candidate:1 1 udp 2122262783 fe80::1%eth0 54321 typ host", false},
        {"candidate:1 1 udp 2122262783 2001:db8::7 54321 typ host", false},
        {"candidate:1  1  udp  2122260223  10.77.1.2  54321  typ host", false},
        {"candidate:1 1 udp 2122260223", false}, // malformed: left to the engine to refuse
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(lumen::rtc::candidateAddressIsName(QString::fromLatin1(c.line)), c.name);
    }
}

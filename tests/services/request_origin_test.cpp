// Which Host and Origin headers name this machine and its own page.
#include "services/request_origin.h"

#include <gtest/gtest.h>

using namespace lumen;

// Runs two header checks over tables of accepted and refused spellings. hostNamesUs compares a
// Host value with the given list of addresses, while originIsUs sees only the two headers and
// compares them with each other. A matching pair therefore says nothing about whose host it is,
// and a request needs both checks to pass.
TEST(RequestOriginTest, HostMustNameLocalhostOrOneOfOurAddresses)
{
    // The IPv6 address is listed so that the refusal of "[fe80::1]:1986" below cannot come from
    // its being absent.
    const QList<QHostAddress> own = {QHostAddress(QStringLiteral("192.168.1.20")), QHostAddress(QStringLiteral("10.0.0.5")),
                                     QHostAddress(QStringLiteral("fe80::1"))};
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"", true}, // a client that sends none (HTTP/1.0); browsers always send one
        {"192.168.1.20", true},
        {"192.168.1.20:1986", true},
        {"10.0.0.5:1986", true},
        {"localhost", true},
        {"LocalHost:1986", true},
        {"127.0.0.1:1986", true},
        {"127.8.9.10", true},
        {"192.168.1.21:1986", false},
        {"attacker.example:1986", false},
        {"192.168.1.20.attacker.example", false},
        {"localhost.attacker.example", false},
        {"attacker.localhost.example", false},
        {"0300.0250.1.20", false}, // octal spelling of our address: not how a viewer names it
        {"3232235796", false},     // the same as one number
        {"192.168.1.020:1986", false},
        {"192.168.1.256", false},
        {"192.168.1", false},
        {"[fe80::1]:1986", false},
        {"192.168.1.20:", false},
        {"192.168.1.20:0", false},
        {"192.168.1.20:65536", false},
        {"192.168.1.20:+1986", false},
        {"192.168.1.20:1986:1986", false},
        {" 192.168.1.20", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostNamesUs(QByteArray(c.host), own), c.allowed);
    }
    EXPECT_FALSE(hostNamesUs("192.168.1.20", {})) << "no address of ours, only localhost";
}

TEST(RequestOriginTest, OriginMustBeThePageServedUnderThatHost)
{
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    // Scheme and host compare without regard to case, but the rest must match exactly: a missing
    // port or a trailing slash is enough to refuse.
    const Case cases[] = {
        {"", "192.168.1.20:1986", true}, // not a browser's page
        {"", "", true},
        {"http://192.168.1.20:1986", "192.168.1.20:1986", true},
        {"HTTP://LOCALHOST:1986", "localhost:1986", true},
        {"http://192.168.1.20", "192.168.1.20:1986", false}, // port 80's page
        {"https://192.168.1.20:1986", "192.168.1.20:1986", false},
        {"http://attacker.example", "192.168.1.20:1986", false},
        {"http://attacker.example:1986", "attacker.example:1986", true}, // the Host check refuses this one
        {"null", "192.168.1.20:1986", false},
        {"http://192.168.1.20:1986", "", false},
        {"http://192.168.1.20:1986/", "192.168.1.20:1986", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
        EXPECT_EQ(originIsUs(QByteArray(c.origin), QByteArray(c.host)), c.allowed);
    }
}

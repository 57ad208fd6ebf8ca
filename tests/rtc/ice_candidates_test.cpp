// Candidate lines: which name their address instead of giving it, and an
// answer with its own candidates.
#include "rtc/ice_candidates.h"

#include <gtest/gtest.h>

// Checks two text helpers for ICE candidates against tables of cases, without opening a peer
// connection. One table feeds single candidate lines to candidateAddressIsName; the other hands an
// SDP answer and lists of candidates to sdpWithCandidates and compares the whole text, so the
// order of lines and their endings count as well.
TEST(IceCandidatesTest, NamesAreToldFromAddresses)
{
    struct Case {
        const char* line;
        bool name;
    };
    // The address is the fifth field. The rows vary what surrounds it: an "a=" prefix, the
    // transport's case, an IPv6 zone, and doubled spaces, which must not shift the count of
    // fields.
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

TEST(IceCandidatesTest, AnswerGetsEachDescriptionsCandidatesAtItsEnd)
{
    const QString answer = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
                                          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
                                          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n");
    const QStringList video = {QStringLiteral("candidate:1 1 UDP 2015363327 10.77.1.1 40000 typ host"),
                               QStringLiteral("candidate:2 1 UDP 2015363327 192.168.5.1 40001 typ host")};
    struct Case {
        const char* name;
        // The outer index is the position of the m= section. There may be fewer lists than
        // sections, or more: a list at index 2 has no section in this two-section answer, so its
        // candidate:9 must not appear.
        std::vector<QStringList> candidates;
        QString expected;
    };
    // The input candidates carry no "a=", but the lines expected here do. Both stand after a=mid:0
    // and before m=audio, in the order given.
    const QString withVideo = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
                                             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
                                             "a=candidate:1 1 UDP 2015363327 10.77.1.1 40000 typ host\r\n"
                                             "a=candidate:2 1 UDP 2015363327 192.168.5.1 40001 typ host\r\n"
                                             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n");
    const std::vector<Case> cases = {
        {"none gathered", {}, answer},
        {"bundled: the first description's only", {video, {}}, withVideo},
        {"more lists than descriptions", {video, {}, {QStringLiteral("candidate:9 1 UDP 1 10.0.0.9 9 typ host")}}, withVideo},
        {"each its own",
         {{video[0]}, {video[1]}},
         QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=candidate:1 1 UDP 2015363327 10.77.1.1 40000 typ host\r\n"
                        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=candidate:2 1 UDP 2015363327 192.168.5.1 40001 typ host\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(lumen::rtc::sdpWithCandidates(answer, c.candidates).toStdString(), c.expected.toStdString());
    }
    // Lines ended by "\n" alone keep their ending.
    QString bare = answer;
    bare.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The expected text is converted too, so the inserted candidate lines must also end in "\n"; a
    // stray "\r\n" fails the comparison.
    QString bareExpected = withVideo;
    bareExpected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // One list for two sections: the audio section, left without a list, stays unchanged, just as
    // with an empty one.
    EXPECT_EQ(lumen::rtc::sdpWithCandidates(bare, {video}).toStdString(), bareExpected.toStdString());
}

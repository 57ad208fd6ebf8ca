// What the publisher takes from a media server's answers: the addresses it
// accepts, the session's resource, ICE servers from Link headers, and the
// reasons an answer is refused.
#include "services/whip_client.h"

#include <gtest/gtest.h>

using namespace lumen;

namespace {

WhipReply reply(int status, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body = {})
{
    WhipReply r;
    r.status = status;
    r.url = QUrl(QStringLiteral("https://media.example:8443/whip/endpoint/room1?x=1"));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

const QByteArray kSdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n";

} // namespace

TEST(WhipClient, OnlyHttpAddressesWithAHostAndNoCredentialsArePublishedTo)
{
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://10.0.0.2:7080/whip/endpoint/a", true},
        {"https://media.example/whip", true},
        {"HTTPS://media.example/whip", true},
        {"ftp://media.example/whip", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/whip/endpoint/a", false},
        {"http:///whip", false},
        {"https://user:secret@media.example/whip", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whipUrlProblem(QUrl(QString::fromLatin1(c.url))).isEmpty(), c.ok) << c.url;
}

TEST(WhipClient, TheResourceIsTheLocationResolvedAgainstTheAnsweringAddress)
{
    EXPECT_EQ(whipResource(reply(201, {{"Location", "/whip/resource/abc"}})),
              QUrl(QStringLiteral("https://media.example:8443/whip/resource/abc")));
    EXPECT_EQ(whipResource(reply(201, {{"location", "resource/abc"}})),
              QUrl(QStringLiteral("https://media.example:8443/whip/endpoint/resource/abc")));
    EXPECT_EQ(whipResource(reply(201, {{"Location", "https://other.example/r/1"}})),
              QUrl(QStringLiteral("https://other.example/r/1")));
    EXPECT_FALSE(whipResource(reply(201, {})).isValid());
    EXPECT_FALSE(whipResource(reply(201, {{"Location", "  "}})).isValid());
    EXPECT_FALSE(whipResource(reply(201, {{"Location", "file:///tmp/x"}})).isValid());
}

TEST(WhipClient, IceServersComeFromIceServerLinksOnly)
{
    const auto servers = whipIceServers(reply(
        201, {{"Link", "<stun:stun.example.net>; rel=\"ice-server\""},
              {"Link", "<turn:turn.example.net?transport=udp>; rel=\"ice-server\"; username=\"u1\"; "
                       "credential=\"p;1\"; credential-type=\"password\", <https://example.net/x>; rel=\"next\""},
              {"link", "<turns:t.example.net:443>; rel=ice-server; username=u2; credential=p2"},
              {"Link", "<http://evil.example>; rel=\"ice-server\""}}));
    ASSERT_EQ(servers.size(), 3u) << servers.dump();
    EXPECT_EQ(servers[0], (rtc::Json {{"urls", "stun:stun.example.net"}}));
    EXPECT_EQ(servers[1], (rtc::Json {{"urls", "turn:turn.example.net?transport=udp"}, {"username", "u1"}, {"credential", "p;1"}}));
    EXPECT_EQ(servers[2], (rtc::Json {{"urls", "turns:t.example.net:443"}, {"username", "u2"}, {"credential", "p2"}}));
}

TEST(WhipClient, AnAnswerIsRefusedWithItsReason)
{
    struct Case {
        const char* name;
        WhipReply reply;
        const char* reason; // empty: accepted
    } cases[] = {
        {"good", reply(201, {{"Location", "/r/1"}, {"Content-Type", "application/sdp"}}, kSdp), ""},
        {"good, type with parameters", reply(201, {{"Location", "/r/1"}, {"Content-Type", "Application/SDP; charset=utf-8"}}, kSdp), ""},
        {"200 is not 201", reply(200, {{"Location", "/r/1"}, {"Content-Type", "application/sdp"}}, kSdp), "status 200"},
        {"404 with its text", reply(404, {}, "no such\nendpoint"), "status 404 (no such endpoint)"},
        {"no Location", reply(201, {{"Content-Type", "application/sdp"}}, kSdp), "no Location"},
        {"Location not http", reply(201, {{"Location", "data:text/plain,x"}, {"Content-Type", "application/sdp"}}, kSdp), "unusable Location"},
        {"JSON body", reply(201, {{"Location", "/r/1"}, {"Content-Type", "application/json"}}, "{}"), "not a session description"},
        {"SDP type, other body", reply(201, {{"Location", "/r/1"}, {"Content-Type", "application/sdp"}}, "<html/>"), "not a session description"},
        {"video refused", reply(201, {{"Location", "/r/1"}, {"Content-Type", "application/sdp"}},
                                "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 0 UDP/TLS/RTP/SAVPF 102\r\n"), "no video"},
        {"audio only", reply(201, {{"Location", "/r/1"}, {"Content-Type", "application/sdp"}},
                             "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), "no video"},
    };
    for (const Case& c : cases) {
        const QString problem = whipAnswerProblem(c.reply);
        if (*c.reason)
            EXPECT_TRUE(problem.contains(QLatin1String(c.reason))) << c.name << ": " << problem.toStdString();
        else
            EXPECT_TRUE(problem.isEmpty()) << c.name << ": " << problem.toStdString();
    }
}

TEST(WhipClient, TrickleOnlyWhereTheServerAcceptsTheFragmentType)
{
    EXPECT_TRUE(whipAcceptsTrickle(reply(201, {{"Accept-Patch", "application/trickle-ice-sdpfrag"}})));
    EXPECT_TRUE(whipAcceptsTrickle(reply(201, {{"accept-patch", "text/plain, Application/Trickle-ICE-SDPfrag"}})));
    EXPECT_FALSE(whipAcceptsTrickle(reply(201, {{"Accept-Patch", "application/sdp"}})));
    EXPECT_FALSE(whipAcceptsTrickle(reply(201, {})));
}

TEST(WhipClient, TheOfferNamesConstrainedBaselineForEachH264FormatThatNamesNoProfile)
{
    const QString offer = QStringLiteral(
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102 103 104\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n"
        "a=rtpmap:103 H264/90000\r\na=fmtp:103 packetization-mode=1;profile-level-id=640c1f\r\n"
        "a=rtpmap:104 H264/90000\r\na=rtcp-fb:104 nack\r\n");
    const QString out = withH264ProfileLevel(offer);
    EXPECT_TRUE(out.contains("a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f\r\n"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("a=fmtp:103 packetization-mode=1;profile-level-id=640c1f\r\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("a=rtpmap:104 H264/90000\r\na=fmtp:104 profile-level-id=42e01f\r\na=rtcp-fb:104 nack\r\n"))
        << out.toStdString();
    EXPECT_EQ(out.count("profile-level-id"), 3);
    EXPECT_TRUE(out.contains("a=rtpmap:111 OPUS/48000/2\r\n"));
}

// The sharer's answer to offers of different shapes: the sending codec is
// H.264 when the offer has one that can be sent (constrained baseline first),
// otherwise VP8, with the offer's payload type.
#include "rtc_test_support.h"

#include <QRegularExpression>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;

namespace {

// An offer shaped like a browser's: VP8 first, H.264 under several payload
// types and profiles (packetization modes 0 and 1), VP9, AV1, RTX, RED/FEC.
const char* kBrowserVideoFormats = "96 97 98 99 102 103 104 105 106 107 108 109 127 125 39 40 45 46 112 113 114";
// offerWith() picks lines out of this table by payload type, so each type named in a format list
// needs its lines here. An RTX entry belongs to the type in its apt: 107 repeats packets of 106.
const char* kBrowserVideoCodecs = R"(a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:98 VP9/90000
a=rtcp-fb:98 nack pli
a=fmtp:98 profile-id=0
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:102 H264/90000
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=rtcp-fb:104 nack pli
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 nack pli
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=rtcp-fb:108 nack pli
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=rtcp-fb:127 nack pli
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:39 H264/90000
a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:45 AV1/90000
a=rtpmap:46 rtx/90000
a=fmtp:46 apt=45
a=rtpmap:112 H264/90000
a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f
a=rtpmap:113 red/90000
a=rtpmap:114 ulpfec/90000
)";

// VP8, VP9 and AV1 only, as from a libwebrtc build without H.264.
const char* kNoH264Formats = "96 97 98 99 45 46";

// H.264 first: the packetization-mode 0 entry cannot be sent; of the two
// that can, constrained baseline (106) beats baseline (102).
const char* kH264FirstFormats = "104 102 106 96 98";

// VP9 and AV1 only: neither H.264 nor the VP8 fallback is there, so no codec is left to send.
const char* kUnsendableFormats = "98 45";

// The order of videoFormats goes into the m-line as given, while the attribute lines keep the
// table's order, so a preference is expressed by the m-line alone. "98 45" gives three lines for
// 98 and one for 45.
QString offerWith(const char* videoFormats)
{
    // The offering side only receives, which is why an answer that sends has to say sendonly. The
    // %1 takes the payload types.
    QString sdp = QStringLiteral(
        "v=0\r\n"
        "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE 0 1\r\n"
        "a=extmap-allow-mixed\r\n"
        "a=msid-semantic: WMS\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF %1\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Qx7B\r\n"
        "a=ice-pwd:3LzMK2hS0u1qDBLQ4dXtJ+3a\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
        "a=setup:actpass\r\n"
        "a=mid:0\r\n"
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
        "a=recvonly\r\n"
        "a=rtcp-mux\r\n"
        "a=rtcp-rsize\r\n")
                      .arg(QString::fromLatin1(videoFormats));
    // Whole tokens are compared, as text, with the number captured from each table line, so one
    // type can't match as part of another.
    const QSet<QString> wanted = [&] {
        QSet<QString> s;
        for (const auto& f : QString::fromLatin1(videoFormats).split(QLatin1Char(' ')))
            s.insert(f);
        return s;
    }();
    // Captures the payload type after the attribute name: "a=rtcp-fb:96 nack pli" gives "96". A
    // line without a number and a space after the colon would be left out of the offer.
    static const QRegularExpression pt(QStringLiteral("^a=[a-z-]+:(\\d+) "));
    // The raw string ends its lines with a bare newline, whereas SDP wants CRLF, so the lines are
    // split and ended anew. The empty piece after the last newline is skipped.
    for (const auto& line : QString::fromLatin1(kBrowserVideoCodecs).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        auto m = pt.match(line);
        if (m.hasMatch() && wanted.contains(m.captured(1)))
            sdp += line + QStringLiteral("\r\n");
    }
    // Attributes belong to the m-line before them, so the codec lines must all be in place before
    // the audio section starts.
    sdp += QStringLiteral(
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Qx7B\r\n"
        "a=ice-pwd:3LzMK2hS0u1qDBLQ4dXtJ+3a\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
        "a=setup:actpass\r\n"
        "a=mid:1\r\n"
        "a=recvonly\r\n"
        "a=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1\r\n");
    return sdp;
}

// One m-line section of an SDP text ("video" or "audio").
QString section(const QString& sdp, const QString& kind)
{
    const int start = sdp.indexOf(QStringLiteral("m=") + kind);
    if (start < 0)
        return {};
    // The search starts past this section's own "m=". With start 100 and the next newline found at
    // 180, 81 characters are taken, that newline included; the last section runs to the end of the
    // text.
    const int end = sdp.indexOf(QStringLiteral("\nm="), start + 1);
    return sdp.mid(start, end < 0 ? -1 : end - start + 1);
}

// What the tests look at once the connection is closed. The senders are fetched before the close,
// but their parameters are read after it.
struct Answered {
    QString video;
    QString audio;
    std::vector<rtc::SenderPtr> senders;
};

// A sharer of the test camera answering the offer.
Answered answer(const QString& offer)
{
    // The switch is global, so it is on only while the stream is being opened; other tests rely on
    // it being off.
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "user"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    auto pc = runTask(rtc::PeerConnection::create({{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}}));
    // The tracks are added before the offer is applied, so that its video m-line finds something
    // to send when the answer is made.
    for (const auto& t : stream->getTracks())
        runTask(pc->addTrack(t, stream));
    // The order is fixed: an answer can be created only once an offer is applied, and the senders
    // are read after the local description has settled the negotiation.
    runTask(pc->setRemoteDescription({offer, QStringLiteral("offer")}));
    auto a = runTask(pc->createAnswer());
    runTask(pc->setLocalDescription(a));
    EXPECT_EQ(a.type, QStringLiteral("answer"));
    Answered out {section(a.sdp.value_or(QString()), QStringLiteral("video")),
                  section(a.sdp.value_or(QString()), QStringLiteral("audio")), runTask(pc->getSenders())};
    // Closing the connection does not stop a track that was only lent to it, so the camera is
    // stopped separately.
    runTask(pc->close());
    stream->getVideoTracks().front()->stop();
    return out;
}

} // namespace

TEST(Answer, SendsH264WhenTheOfferHasItElseVP8)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    struct Case {
        const char* what;
        const char* formats;
        const char* payloadType;
        const char* rtpmap;
    } cases[] = {
        {"browser, VP8 first", kBrowserVideoFormats, "106", "H264/90000"},
        {"no H.264 at all", kNoH264Formats, "96", "VP8/90000"},
        {"H.264 first, mode 0 before mode 1", kH264FirstFormats, "106", "H264/90000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = answer(offerWith(c.formats));
        EXPECT_TRUE(a.video.contains(QStringLiteral("a=sendonly"))) << a.video.toStdString();
        // Split at spaces, "m=video 9 UDP/TLS/RTP/SAVPF 106" has the first, preferred payload type
        // in field 3, counted from 0. Trimming removes the carriage return.
        const QString mline = a.video.section(QLatin1Char('\n'), 0, 0).trimmed();
        EXPECT_EQ(mline.section(QLatin1Char(' '), 3, 3), QString::fromLatin1(c.payloadType)) << mline.toStdString();
        EXPECT_TRUE(a.video.contains(QStringLiteral("a=rtpmap:%1 %2").arg(c.payloadType, c.rtpmap)))
            << a.video.toStdString();
        // Packetization mode is an H.264 parameter, so the VP8 case has nothing to check here.
        if (QByteArray(c.rtpmap).startsWith("H264")) {
            EXPECT_TRUE(a.video.contains(QStringLiteral("packetization-mode=1"))) << a.video.toStdString();
        }
        // The sending SSRC is announced: a browser routes a bundle's packets by it.
        EXPECT_TRUE(a.video.contains(QStringLiteral("a=ssrc:"))) << a.video.toStdString();
        // Nothing is sent on the audio m-line.
        EXPECT_FALSE(a.audio.contains(QStringLiteral("a=sendonly")) || a.audio.contains(QStringLiteral("a=sendrecv")))
            << a.audio.toStdString();
        // Only one video track was added. The check is fatal because front() on an empty vector is
        // undefined.
        ASSERT_EQ(a.senders.size(), 1u);
        const auto codecs = a.senders.front()->getParameters().codecs;
        // The sender must report the negotiated codec alone: in the browser case 106, without its
        // RTX type 107 as a second entry.
        ASSERT_EQ(codecs.size(), 1u);
        EXPECT_EQ(codecs[0]["payloadType"].get<int>(), QByteArray(c.payloadType).toInt());
    }
}

// The negotiation itself must still go through, as answer() would throw otherwise; the sender
// stays but has no codec.
TEST(Answer, AnOfferWithNothingWeCanSendSendsNothing)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto a = answer(offerWith(kUnsendableFormats));
    EXPECT_FALSE(a.video.contains(QStringLiteral("a=sendonly"))) << a.video.toStdString();
    ASSERT_EQ(a.senders.size(), 1u);
    EXPECT_TRUE(a.senders.front()->getParameters().codecs.empty());
}

// One connection takes all the bad descriptions in turn, so a refusal must also leave it able to
// judge the next one.
TEST(Answer, MalformedDescriptionsAreRefusedWithReasons)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto pc = runTask(rtc::PeerConnection::create({{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}}));
    // The reason is a case-sensitive part of the expected message. In the last case the SDP is
    // well formed, but an answer doesn't fit a connection that has made no offer.
    struct Case {
        rtc::SessionDescription d;
        const char* reason;
    } cases[] = {
        {{QStringLiteral("not sdp"), QStringLiteral("offer")}, "parse"},
        {{std::nullopt, QStringLiteral("offer")}, "no SDP"},
        {{offerWith(kBrowserVideoFormats), std::nullopt}, "no type"},
        {{offerWith(kBrowserVideoFormats), QStringLiteral("bogus")}, "bogus"},
        {{offerWith(kBrowserVideoFormats), QStringLiteral("answer")}, "setRemoteDescription"},
    };
    for (const auto& c : cases) {
        try {
            runTask(pc->setRemoteDescription(c.d));
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << c.reason << ": accepted";
        } catch (const rtc::EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    try {
        // With neither a mid nor an m-line index the candidate can't be assigned to a section, and
        // the message must name the missing field.
        runTask(pc->addCandidate({QStringLiteral("candidate:1 1 UDP 1 10.0.0.1 9 typ host"), std::nullopt, std::nullopt}));
        ADD_FAILURE() << "a candidate without m-line was accepted";
    } catch (const rtc::EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("sdpMid"), std::string::npos) << e.what();
    }
    runTask(pc->close());
    // A closed connection must report an error rather than produce an offer.
    EXPECT_THROW(runTask(pc->createOffer()), rtc::EngineError);
}

// The sending codec chosen from an offer: H.264 (constrained baseline,
// packetization mode 1) whenever the offer has it and an H.264 encoder works,
// otherwise VP8; pad caps that no offer text can reach into.
#include "rtc/encoders.h"
#include "rtc/sdp_codecs.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>

using namespace lumen::rtc::detail;

namespace {

// Lets unique_ptr release the message the way GStreamer requires. Everything reached through the
// message, such as the media that video() returns, goes with it.
struct SdpDeleter {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using Sdp = std::unique_ptr<GstSDPMessage, SdpDeleter>;

// An offer whose one video m-line lists formats with the given attribute
// lines ("rtpmap:96 VP8/90000", "fmtp:96 ...").
Sdp offer(const char* formats, const std::vector<const char*>& attributes)
{
    // The m-line is left open after the profile, with a trailing space, so that the format list
    // can be appended directly. The next piece starts with the line break that closes it.
    std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                       "m=video 9 UDP/TLS/RTP/SAVPF ";
    text += formats;
    text += "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n";
    // Each attribute gets its "a=" prefix and line ending here, so callers pass bare text. The
    // strings are copied, so they need to live only until offer() returns.
    for (const char* a : attributes)
        text += std::string("a=") + a + "\r\n";
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    // A parse failure is recorded as a test failure, but the message is still returned and the
    // calling test goes on.
    EXPECT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), msg),
              GST_SDP_OK);
    return Sdp(msg);
}

// The pointer is borrowed from the message and is valid only while the Sdp lives, which is why the
// tests keep the Sdp in a local variable instead of passing a temporary.
const GstSDPMedia* video(const Sdp& sdp)
{
    return gst_sdp_message_get_media(sdp.get(), 0);
}

// The format lines of a browser's video m-line, VP8 first.
const std::vector<const char*> kBrowser = {
    "rtpmap:96 VP8/90000",
    "rtpmap:97 rtx/90000",
    "fmtp:97 apt=96",
    "rtpmap:98 VP9/90000",
    "fmtp:98 profile-id=0",
    "rtpmap:102 H264/90000",
    "fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "rtpmap:104 H264/90000",
    "fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f",
    "rtpmap:106 H264/90000",
    "fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "rtpmap:108 H264/90000",
    "fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
    "rtpmap:127 H264/90000",
    "fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
    "rtpmap:112 H264/90000",
    "fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
    "rtpmap:45 AV1/90000",
};

// GStreamer is initialised once for the whole suite, before any test builds caps.
class CodecChoice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

} // namespace

TEST_F(CodecChoice, TableOfOffers)
{
    // The working encoders are handed in as names instead of being probed, so the expected results
    // do not depend on the plugins installed on the machine.
    const std::vector<QString> x264 {QStringLiteral("x264enc")};
    const std::vector<QString> none;
    // Together the cases pin down a ranking among mode 1 formats: constrained baseline, baseline,
    // main, high, then VP8. In the browser offer 102 (42001f), 106 (42e01f), 127 (4d001f) and 112
    // (64001f) all have mode 1, and 106 wins although 102 is listed earlier. The middle byte tells
    // the first two apart: c0 and e0 both have the 0x40 constraint bit set, 00 does not. That is
    // why 42c01f and 42e01f tie, and the offer's order decides for 110.
    struct Case {
        const char* what;
        const char* formats;
        std::vector<const char*> attributes;
        std::vector<QString> encoders;
        int payloadType; // -1: nothing to send
        const char* name;
        const char* encoder;
    } cases[] = {
        {"browser, VP8 first: constrained baseline mode 1 wins", "96 97 98 102 104 106 108 127 112 45", kBrowser, x264,
         106, "H264", "x264enc"},
        {"browser, no H.264 encoder works", "96 97 98 102 104 106 108 127 112 45", kBrowser, none, 96, "VP8",
         "vp8enc"},
        {"browser, the first working encoder is used", "96 102 106", kBrowser,
         {QStringLiteral("vah264enc"), QStringLiteral("x264enc")}, 106, "H264", "vah264enc"},
        {"packetization mode 0 only, VP8 too", "104 108 96", kBrowser, x264, 96, "VP8", "vp8enc"},
        {"packetization mode 0 only", "104 108", kBrowser, x264, -1, "", ""},
        {"baseline before main before high, whatever the order", "112 127 102", kBrowser, x264, 102, "H264",
         "x264enc"},
        {"main before high", "112 127 96", kBrowser, x264, 127, "H264", "x264enc"},
        {"high alone still beats VP8", "96 112", kBrowser, x264, 112, "H264", "x264enc"},
        {"VP9 and AV1 only", "98 45", kBrowser, x264, -1, "", ""},
        {"same rank: the offer's order", "110 111",
         {"rtpmap:110 H264/90000", "fmtp:110 packetization-mode=1;profile-level-id=42c01f", "rtpmap:111 H264/90000",
          "fmtp:111 packetization-mode=1;profile-level-id=42e01f"},
         x264, 110, "H264", "x264enc"},
        {"no profile-level-id means baseline", "96 100",
         {"rtpmap:96 VP8/90000", "rtpmap:100 H264/90000", "fmtp:100 packetization-mode=1"}, x264, 100, "H264",
         "x264enc"},
        {"no fmtp at all means mode 0", "100 96", {"rtpmap:100 H264/90000", "rtpmap:96 VP8/90000"}, x264, 96, "VP8",
         "vp8enc"},
        {"names and keys in any case", "100", {"rtpmap:100 h264/90000", "fmtp:100 Packetization-Mode=1"}, x264, 100,
         "H264", "x264enc"},
        {"profiles we do not send: high 4:4:4, high 10, extended", "100 101 103 96",
         {"rtpmap:100 H264/90000", "fmtp:100 packetization-mode=1;profile-level-id=f4001f", "rtpmap:101 H264/90000",
          "fmtp:101 packetization-mode=1;profile-level-id=6e001f", "rtpmap:103 H264/90000",
          "fmtp:103 packetization-mode=1;profile-level-id=58001f", "rtpmap:96 VP8/90000"},
         x264, 96, "VP8", "vp8enc"},
        {"malformed profile-level-id", "100 101 96",
         {"rtpmap:100 H264/90000", "fmtp:100 packetization-mode=1;profile-level-id=42e0zz", "rtpmap:101 H264/90000",
          "fmtp:101 packetization-mode=1;profile-level-id=42e01f00", "rtpmap:96 VP8/90000"},
         x264, 96, "VP8", "vp8enc"},
        {"wrong clock rates", "100 96", {"rtpmap:100 H264/8000", "fmtp:100 packetization-mode=1",
                                         "rtpmap:96 VP8/48000"},
         x264, -1, "", ""},
        {"payload types an RTP header cannot carry", "300 -1 96",
         {"rtpmap:300 H264/90000", "fmtp:300 packetization-mode=1", "rtpmap:-1 H264/90000",
          "fmtp:-1 packetization-mode=1", "rtpmap:96 VP8/90000"},
         x264, 96, "VP8", "vp8enc"},
        {"a format without rtpmap", "100 96", {"fmtp:100 packetization-mode=1", "rtpmap:96 VP8/90000"}, x264, 96,
         "VP8", "vp8enc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sdp = offer(c.formats, c.attributes);
        const auto codec = chooseSendCodec(video(sdp), c.encoders);
        if (c.payloadType < 0) {
            // The streamed text is evaluated only if the expectation fails, which means codec
            // holds a value, so dereferencing it there is valid.
            EXPECT_FALSE(codec.has_value()) << codec->name.toStdString() << " " << codec->payloadType;
            continue;
        }
        // The lines below dereference codec, so a missing one has to end the test here; the
        // remaining cases are then not run.
        ASSERT_TRUE(codec.has_value());
        EXPECT_EQ(codec->payloadType, c.payloadType);
        EXPECT_EQ(codec->name, QString::fromLatin1(c.name));
        EXPECT_EQ(codec->encoder, QString::fromLatin1(c.encoder));
        EXPECT_EQ(codec->clockRate, 90000);
        // An H.264 choice must state mode 1 explicitly, because a format without that parameter
        // counts as mode 0. VP8 is expected to carry no format parameters.
        if (codec->name == QLatin1String("H264")) {
            EXPECT_EQ(codec->fmtp.at(QStringLiteral("packetization-mode")), QStringLiteral("1"));
        } else {
            EXPECT_TRUE(codec->fmtp.empty());
        }
    }
}

TEST_F(CodecChoice, PadCapsCarryTheChoiceAndNothingElse)
{
    // Only 96 and 106 are on the m-line, while the attributes still describe the browser's other
    // formats, so the choice has to follow the m-line.
    auto sdp = offer("96 106", kBrowser);
    const auto codec = chooseSendCodec(video(sdp), {QStringLiteral("x264enc")});
    ASSERT_TRUE(codec.has_value());
    // The caller owns the returned caps and must unref them, as at the end of this test.
    GstCaps* caps = codec->makePadCaps();
    ASSERT_TRUE(gst_caps_is_fixed(caps));
    // The comparison covers the whole set of fields, so an extra one fails as surely as a wrong
    // one. The offer's profile-level-id=42e01f is deliberately absent here.
    GstCaps* expected = gst_caps_from_string("application/x-rtp,media=(string)video,encoding-name=(string)H264,"
                                             "clock-rate=(int)90000,payload=(int)106,"
                                             "packetization-mode=(string)1,level-asymmetry-allowed=(string)1");
    EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << codec->padCaps().toStdString();
    // The JSON line is held to the same rule as the caps: the offered line for 106 had three
    // parameters, and profile-level-id is the one left out.
    EXPECT_EQ(codec->toJson().value("sdpFmtpLine", std::string()), "level-asymmetry-allowed=1;packetization-mode=1");
    gst_caps_unref(expected);
    gst_caps_unref(caps);
}

// Offer text that would add or change caps fields if it were pasted into a
// caps string: each must leave the pad caps with the chosen payload type,
// encoding and exactly the fields we set.
TEST_F(CodecChoice, HostileFormatParametersCannotReachThePadCaps)
{
    // The format line and caps text split on different characters: a comma is ordinary text inside
    // a format parameter but starts a new field in caps, and a semicolon starts a new caps
    // structure. In the first entry the value of level-asymmetry-allowed is
    // "1,payload=(int)96,encoding-name=(string)VP8"; pasted unchanged it would turn payload 100
    // into 96 and H264 into VP8.
    const char* hostile[] = {
        "packetization-mode=1;level-asymmetry-allowed=1,payload=(int)96,encoding-name=(string)VP8",
        "packetization-mode=1;level-asymmetry-allowed=1;payload=(int)96",
        "packetization-mode=1;level-asymmetry-allowed=\"1\",media=(string)audio",
        "packetization-mode=1;level-asymmetry-allowed=1\\,clock-rate=(int)8000",
        "packetization-mode=1;level-asymmetry-allowed=1 ; application/x-rtp,payload=(int)5",
        "packetization-mode=1;level-asymmetry-allowed=1;x-evil=a,b=c;profile-level-id=42e01f",
        "packetization-mode=1;level-asymmetry-allowed=2;profile-level-id=42e01f,payload=(int)1",
        "packetization-mode=1;level-asymmetry-allowed=(string)1",
        "packetization-mode=1;level-asymmetry-allowed=1\x01\x7f;=;==;;",
    };
    for (const char* params : hostile) {
        SCOPED_TRACE(params);
        // The string needs a name of its own because offer() receives a pointer into it.
        const std::string fmtp = std::string("fmtp:100 ") + params;
        auto sdp = offer("100", {"rtpmap:100 H264/90000", fmtp.c_str()});
        const auto codec = chooseSendCodec(video(sdp), {QStringLiteral("x264enc")});
        if (!codec) // refusing the format is as good as sending it cleanly
            continue;
        GstCaps* caps = codec->makePadCaps();
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        // A semicolon that got through into caps text would show up here as a second structure.
        ASSERT_EQ(gst_caps_get_size(caps), 1u);
        EXPECT_STREQ(gst_structure_get_name(s), "application/x-rtp");
        EXPECT_STREQ(gst_structure_get_string(s, "media"), "video");
        EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), "H264");
        // The getter returns false when the field is missing or is not an int, and the && then
        // skips the comparison, so a value left from the previous call cannot pass for this one.
        int value = 0;
        EXPECT_TRUE(gst_structure_get_int(s, "payload", &value) && value == 100);
        EXPECT_TRUE(gst_structure_get_int(s, "clock-rate", &value) && value == 90000);
        EXPECT_STREQ(gst_structure_get_string(s, "packetization-mode"), "1");
        // The five are media, encoding-name, payload, clock-rate and packetization-mode. A sixth
        // is accepted only if it is level-asymmetry-allowed, so a field such as x-evil fails the
        // count.
        const int fields = gst_structure_n_fields(s);
        EXPECT_TRUE(fields == 5 || (fields == 6 && gst_structure_has_field(s, "level-asymmetry-allowed")))
            << codec->padCaps().toStdString();
        // The field may be left out, but if present it must be exactly "1". The entry that offers
        // level-asymmetry-allowed=2 checks that the offered value is not simply copied.
        if (const char* asym = gst_structure_get_string(s, "level-asymmetry-allowed")) {
            EXPECT_STREQ(asym, "1");
        }
        // The text form reads back as the same caps (what the engine hands
        // to webrtcbin when it takes the text).
        GstCaps* reread = gst_caps_from_string(codec->padCaps().toUtf8().constData());
        // Parsing returns null for text that is not valid caps, so this has to hold before the two
        // are compared.
        ASSERT_NE(reread, nullptr) << codec->padCaps().toStdString();
        EXPECT_TRUE(gst_caps_is_equal(caps, reread)) << codec->padCaps().toStdString();
        gst_caps_unref(reread);
        gst_caps_unref(caps);
        // Accepts only lowercase keys with the value 0 or 1, joined by semicolons.
        // "level-asymmetry-allowed=1;packetization-mode=1" matches, while a line still holding
        // "profile-level-id=42e01f" does not. It is static so that the pattern is built once for
        // the whole loop.
        static const QRegularExpression cleanLine(QStringLiteral("^[a-z-]+=[01](;[a-z-]+=[01])*$"));
        EXPECT_TRUE(cleanLine.match(QString::fromStdString(codec->toJson().value("sdpFmtpLine", std::string()))).hasMatch())
            << codec->toJson().dump();
    }
}

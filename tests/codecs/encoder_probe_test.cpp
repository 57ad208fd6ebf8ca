// The encoder probe: an H.264 encoder counts as working only when it really
// encodes frames into what we send, not when its element merely exists.
#include "rtc/encoders.h"
#include "rtc/sdp_codecs.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace lumen;
using namespace lumen::rtc::detail;

namespace {

// Looks the factory up in the registry without creating an element. The lookup returns a reference
// that must be dropped; afterwards only the pointer's value is compared, never what it points to.
bool factoryExists(const QString& name)
{
    GstElementFactory* f = gst_element_factory_find(name.toUtf8().constData());
    if (f)
        gst_object_unref(f);
    return f != nullptr;
}

// T must be the property's exact GLib type. g_object_get writes through an untyped pointer, so a T
// narrower than the property, such as gint for the 64-bit deadline of vp8enc, would let it write
// past value.
template <typename T>
T intProperty(GstElement* e, const char* name)
{
    T value {};
    g_object_get(e, name, &value, nullptr);
    return value;
}

// x264enc set up to read the statistics of an earlier pass from a file that
// does not exist: the element is there, but it cannot encode.
GstElement* brokenX264()
{
    GstElement* e = makeVideoEncoder(QStringLiteral("x264enc"), 2000, 300);
    // Sets the enum property from its text name; g_object_set would need the numeric value.
    gst_util_set_object_arg(G_OBJECT(e), "pass", "pass2");
    g_object_set(e, "multipass-cache-file", "/nonexistent/lumen-x264-stats.log", nullptr);
    return e;
}

class EncoderProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rtc::initialize(); }
    // The warm-up makes the DTLS certificate on a thread of its own; a process
    // that exits while it runs crashes in OpenSSL's exit handlers.
    static void TearDownTestSuite() { testsupport::runTask(rtc::warmedUp()); }
};

} // namespace

TEST_F(EncoderProbe, X264EncodesAndAbsentFactoriesAreLeftOut)
{
    ASSERT_TRUE(factoryExists(QStringLiteral("x264enc"))) << "x264enc is installed by scripts/install-deps.sh";
    EXPECT_TRUE(encodesFrames(makeVideoEncoder(QStringLiteral("x264enc"), 2000, 300), kH264SendCaps));
    // An unknown factory gives null, and the next line expects the probe to answer false for null.
    // Together they let a candidate that is not installed drop out without a special case.
    EXPECT_EQ(makeVideoEncoder(QStringLiteral("lumen-no-such-encoder"), 2000, 300), nullptr);
    EXPECT_FALSE(encodesFrames(nullptr, kH264SendCaps));

    const std::vector<QString> candidates {QStringLiteral("lumen-no-such-encoder"), QStringLiteral("x264enc")};
    // The probe makes its elements through the function passed in, which lets the tests below swap
    // in a broken encoder or record what is made.
    const auto working = probeH264Encoders(candidates, [](const QString& f) { return makeVideoEncoder(f, 2000, 300); });
    EXPECT_EQ(working, std::vector<QString> {QStringLiteral("x264enc")});
}

TEST_F(EncoderProbe, AnEncoderThatExistsButFailsIsNotChosen)
{
    // Through the probe itself: the broken x264enc and an encoder of another
    // format are both refused, a sound one after them is kept.
    EXPECT_FALSE(encodesFrames(brokenX264(), kH264SendCaps));
    // This encoder does work, but its output is VP8 and cannot satisfy the H.264 caps.
    EXPECT_FALSE(encodesFrames(makeVideoEncoder(QStringLiteral("vp8enc"), 2000, 300), kH264SendCaps));

    const std::vector<QString> candidates {QStringLiteral("x264enc"), QStringLiteral("vp8enc"),
                                           QStringLiteral("openh264enc")};
    const auto working = probeH264Encoders(candidates, [](const QString& f) -> GstElement* {
        return f == QLatin1String("x264enc") ? brokenX264() : makeVideoEncoder(f, 2000, 300);
    });
    // openh264enc may not be installed, so the two refusals are checked on their own, and the
    // exact list only where that factory exists.
    EXPECT_EQ(std::count(working.begin(), working.end(), QStringLiteral("x264enc")), 0);
    EXPECT_EQ(std::count(working.begin(), working.end(), QStringLiteral("vp8enc")), 0);
    if (factoryExists(QStringLiteral("openh264enc"))) {
        EXPECT_EQ(working, std::vector<QString> {QStringLiteral("openh264enc")});
    }

    // And so the codec choice does not use it.
    const std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 102\r\n"
                             "c=IN IP4 0.0.0.0\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
                             "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), sdp),
              GST_SDP_OK);
    const auto codec = chooseSendCodec(gst_sdp_message_get_media(sdp, 0), working);
    // The message is freed before codec is examined, so the choice must hold its own copies and
    // not point into the offer.
    gst_sdp_message_free(sdp);
    ASSERT_TRUE(codec.has_value());
    EXPECT_NE(codec->encoder, QStringLiteral("x264enc"));
    // With openh264enc missing, working is empty and the choice falls back to VP8; with it
    // installed, payload 102 is sent as H264.
    EXPECT_EQ(codec->name, working.empty() ? QStringLiteral("VP8") : QStringLiteral("H264"));
}

TEST_F(EncoderProbe, StopsOnceAsManyAsWantedWork)
{
    // The later candidates are not even made: making one loads its plugin.
    const std::vector<QString> candidates {QStringLiteral("lumen-no-such-encoder"), QStringLiteral("vp8enc"),
                                           QStringLiteral("x264enc"), QStringLiteral("openh264enc")};
    // SIZE_MAX stands for no limit in practice, since the list has only four candidates.
    for (const std::size_t wanted : {std::size_t(1), std::size_t(2), SIZE_MAX}) {
        SCOPED_TRACE(wanted);
        std::vector<QString> made;
        const auto working = probeH264Encoders(
            candidates,
            [&made](const QString& f) {
                // Records every name asked for, including the one that yields null, so made shows
                // how far down the list the probe went.
                made.push_back(f);
                return makeVideoEncoder(f, 2000, 300);
            },
            wanted);
        ASSERT_FALSE(working.empty());
        EXPECT_EQ(working.front(), QStringLiteral("x264enc"));
        EXPECT_LE(working.size(), wanted);
        if (wanted == 1) {
            // The first candidate does not exist and vp8enc is refused, so x264enc in third place
            // is the first success. The probe must stop there, leaving openh264enc out of made.
            EXPECT_EQ(made, std::vector<QString>(candidates.begin(), candidates.begin() + 3));
        } else {
            EXPECT_EQ(made, candidates); // the one after x264 is tried
            EXPECT_EQ(working.size(), factoryExists(QStringLiteral("openh264enc")) ? 2u : 1u);
        }
    }
}

TEST_F(EncoderProbe, WarmUpFindsTheWorkingEncodersInPreferenceOrder)
{
    // The warm-up has to finish before its result is read on the next line.
    testsupport::runTask(rtc::warmedUp());
    const auto working = workingH264Encoders();
    const auto& candidates = h264EncoderCandidates();
    EXPECT_NE(std::find(working.begin(), working.end(), QStringLiteral("x264enc")), working.end());
    auto from = candidates.begin();
    for (const auto& f : working) {
        SCOPED_TRACE(f.toStdString());
        EXPECT_TRUE(factoryExists(f));
        // Each search starts at the previous match, so it succeeds only if the names follow the
        // candidates' order. With candidates A, B, C and working B, A, the search for A starts at
        // B and runs to the end, which fails the assertion below.
        from = std::find(from, candidates.end(), f);
        ASSERT_NE(from, candidates.end()) << "not a candidate, or out of order";
    }
    std::printf("working H.264 encoders:");
    for (const auto& f : working)
        std::printf(" %s", qPrintable(f));
    std::printf("\n");
}

TEST_F(EncoderProbe, EncodersAreMadeForLowLatencyAndTakeBitratesInTheirOwnUnits)
{
    // A new element carries a floating reference. Sinking it makes this test the owner, so the
    // unref below releases it.
    GstElement* x264 = GST_ELEMENT(gst_object_ref_sink(makeVideoEncoder(QStringLiteral("x264enc"), 2500, 120)));
    ASSERT_NE(x264, nullptr);
    EXPECT_EQ(intProperty<guint>(x264, "bitrate"), 2500u); // kbit/s
    EXPECT_EQ(intProperty<guint>(x264, "key-int-max"), 120u);
    EXPECT_EQ(intProperty<guint>(x264, "bframes"), 0u);
    EXPECT_EQ(intProperty<gint>(x264, "rc-lookahead"), 0);
    // The setter takes kbit/s whatever the encoder. It is called on an element that already
    // exists, so the rate can change without building a new one.
    setEncoderBitrate(x264, 800);
    EXPECT_EQ(intProperty<guint>(x264, "bitrate"), 800u);
    gst_object_unref(x264);

    GstElement* vp8 = GST_ELEMENT(gst_object_ref_sink(makeVideoEncoder(QStringLiteral("vp8enc"), 2500, 120)));
    ASSERT_NE(vp8, nullptr);
    // The same 2500 passed for x264enc must arrive here multiplied by 1000, and the 800 set below
    // as 800,000. A missing conversion would ask vp8enc for a thousandth of the intended rate.
    EXPECT_EQ(intProperty<gint>(vp8, "target-bitrate"), 2'500'000); // bit/s
    EXPECT_EQ(intProperty<gint>(vp8, "keyframe-max-dist"), 120);
    EXPECT_EQ(intProperty<gint>(vp8, "lag-in-frames"), 0);
    EXPECT_EQ(intProperty<gint64>(vp8, "deadline"), 1);
    setEncoderBitrate(vp8, 800);
    EXPECT_EQ(intProperty<gint>(vp8, "target-bitrate"), 800'000);
    gst_object_unref(vp8);

    if (factoryExists(QStringLiteral("openh264enc"))) {
        GstElement* oh = GST_ELEMENT(gst_object_ref_sink(makeVideoEncoder(QStringLiteral("openh264enc"), 2500, 120)));
        EXPECT_EQ(intProperty<guint>(oh, "bitrate"), 2'500'000u); // bit/s
        EXPECT_EQ(intProperty<guint>(oh, "gop-size"), 120u);
        setEncoderBitrate(oh, 800);
        EXPECT_EQ(intProperty<guint>(oh, "bitrate"), 800'000u);
        gst_object_unref(oh);
    }
}

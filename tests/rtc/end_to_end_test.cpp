// A sharer on sandbox host 1 and a viewer on host 2 connect in the
// product's order, and the viewer's renderer shows the captured desktop.
#include "session.h"

#include <QColor>
#include <QElapsedTimer>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;

namespace {

constexpr std::uint32_t kDesktopColour = 0x3366cc;

bool canRun() { return haveLan() && !qEnvironmentVariableIsEmpty("DISPLAY"); }

rtc::StreamPtr captureDesktop()
{
    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    if (sources.empty())
        return nullptr;
    return runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id)));
}

void expectDesktopShown(const Json& result)
{
    EXPECT_GE(result.value("frames", 0), 10);
    EXPECT_EQ(result.value("tracks", 0), 1); // video only: the sharer sends no audio
    EXPECT_EQ(result.value("width", 0), 1920);
    EXPECT_EQ(result.value("height", 0), 1080);
    const QColor seen = QColor::fromRgb(result.value("corner", 0u));
    const QColor want = QColor::fromRgb(kDesktopColour);
    EXPECT_NEAR(seen.red(), want.red(), 24);
    EXPECT_NEAR(seen.green(), want.green(), 24);
    EXPECT_NEAR(seen.blue(), want.blue(), 24);
}

} // namespace

TEST(EndToEnd, ViewerOnAnotherHostShowsTheCapturedDesktopInH264)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    paintDesktop(kDesktopColour);
    auto stream = captureDesktop();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());

    SharerSession s(stream);
    ASSERT_TRUE(s.ready) << "the viewer showed no frames";
    EXPECT_GE(s.candidatesBeforeOffer, 1);
    EXPECT_GT(s.ownCandidates, 0); // gathered, though never sent
    const QString sdp = s.answer.sdp.value_or(QString());
    const int audioAt = sdp.indexOf(QStringLiteral("m=audio"));
    const int sendonlyAt = sdp.indexOf(QStringLiteral("a=sendonly"));
    EXPECT_TRUE(sendonlyAt >= 0 && sendonlyAt < audioAt) << sdp.toStdString();
    EXPECT_TRUE(sdp.contains(QStringLiteral("H264/90000"))) << sdp.toStdString();

    const Json out = s.outbound();
    const Json result = s.finish();
    expectDesktopShown(result);

    // Statistics under their W3C names, with plausible values.
    ASSERT_TRUE(result.contains("inbound"));
    const Json& in = result["inbound"];
    EXPECT_GT(in.value("bytesReceived", std::int64_t(0)), 0);
    EXPECT_GE(in.value("framesDecoded", std::int64_t(0)), 10); // the viewer reports from its tenth frame on
    EXPECT_TRUE(in.contains("framesPerSecond")); // how many: the benchmark's business
    EXPECT_EQ(in.value("frameWidth", 0), 1920);
    EXPECT_GT(out.value("bytesSent", std::int64_t(0)), 0);
    EXPECT_GT(out.value("framesEncoded", std::int64_t(0)), 0);
    EXPECT_TRUE(out.contains("framesPerSecond"));
    // The settings in force, read back: the product's 6 Mbit/s.
    EXPECT_EQ(out.value("targetBitrate", 0.0), 6291456.0);
    EXPECT_EQ(out.value("mimeType", std::string()), "video/H264");
    stream->getVideoTracks().front()->stop();
}

TEST(EndToEnd, Vp8OnlyOfferIsServedInVp8)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    paintDesktop(kDesktopColour);
    auto stream = captureDesktop();
    ASSERT_TRUE(stream);
    SharerSession s(stream, [](const QString& offer) { return keepOnlyVideoCodec(offer, QStringLiteral("VP8")); });
    ASSERT_TRUE(s.ready) << "the viewer showed no frames";
    EXPECT_TRUE(s.answer.sdp.value_or(QString()).contains(QStringLiteral("VP8/90000")));
    EXPECT_EQ(s.outbound().value("mimeType", std::string()), "video/VP8");
    expectDesktopShown(s.finish());
    stream->getVideoTracks().front()->stop();
}

// A sharer keeps one peer connection; every viewer that comes with the PIN
// offers to it: one that reconnects, or the next one after it.
TEST(EndToEnd, NextViewerOfTheSameSharerPeerConnectionIsShownTheDesktopToo)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    paintDesktop(kDesktopColour);
    auto stream = captureDesktop();
    ASSERT_TRUE(stream);
    auto sharer = runTask(rtc::PeerConnection::create(pcConfig()));
    runTask(sharer->addTrack(stream->getVideoTracks().front(), stream));
    auto sender = runTask(sharer->getSenders()).front();
    auto params = sender->getParameters();
    params.encodings = {{true, 6291456, 30.0, 1, 1.0}};
    ASSERT_TRUE(runTask(sender->setParameters(params)));

    Json firstOut;
    {
        SharerSession a(stream, {}, sharer);
        ASSERT_TRUE(a.ready) << "the first viewer showed no frames";
        firstOut = a.outbound();
        expectDesktopShown(a.finish());
    }
    SharerSession b(stream, {}, sharer);
    ASSERT_TRUE(b.ready) << "the next viewer showed no frames";
    const Json out = b.outbound();
    const Json result = b.finish();
    expectDesktopShown(result);

    // The same sender, its parameters kept; the statistics are the new session's.
    const auto senders = runTask(sharer->getSenders());
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders.front(), sender);
    EXPECT_EQ(senders.front()->getParameters().encodings.front().maxBitrate, std::optional<std::int64_t>(6291456));
    EXPECT_GT(out.value("bytesSent", std::int64_t(0)), 0);
    EXPECT_NE(out.value("ssrc", std::int64_t(0)), firstOut.value("ssrc", std::int64_t(0)));
    EXPECT_EQ(out.value("targetBitrate", 0.0), 6291456.0);
    runTask(sharer->close());
    stream->getVideoTracks().front()->stop();
}

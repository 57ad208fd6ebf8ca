// A sharer on sandbox host 1 and a viewer on host 2 connect in the
// product's order: the viewer offers receive-only video then audio, only the
// viewer's candidates cross (some before the offer is applied), and the
// viewer's renderer shows the captured desktop.
#include "rtc_test_support.h"

#include <QColor>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

constexpr std::uint32_t kDesktopColour = 0x3366cc;

Json desktopConstraints(const QString& id)
{
    return {{"video",
             {{"mandatory",
               {{"chromeMediaSource", "desktop"},
                {"chromeMediaSourceId", id.toStdString()},
                {"minWidth", 1280},
                {"minHeight", 720},
                {"maxWidth", 1920},
                {"maxHeight", 1080},
                {"minFrameRate", 30}}}}},
            {"audio", false}};
}

Json pcConfig() { return {{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}}; }

const rtc::StatsReport* findReport(const std::vector<rtc::StatsReport>& reports, const char* type)
{
    for (const auto& r : reports)
        if (r.type == QLatin1String(type) && r.values.value("kind", std::string()) == "video")
            return &r;
    return nullptr;
}

} // namespace

// The viewer's half, started by the test below on another host.
TEST(DISABLED_PeerRole, Viewer)
{
    FileChannel ch(qEnvironmentVariable("LUMEN_RTC_CHANNEL"));
    ASSERT_FALSE(ch.dir().isEmpty());
    rtc::initialize();
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());

    auto pc = runTask(rtc::PeerConnection::create(pcConfig()));
    runTask(pc->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly));
    runTask(pc->addTransceiver(QStringLiteral("audio"), rtc::TransceiverDirection::recvonly));
    int tracks = 0;
    pc->onTrack = [&](const rtc::TrackEvent& e) {
        ++tracks;
        if (!e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    pc->onIceCandidate = [&](const rtc::IceCandidate& c) { ch.append(QStringLiteral("viewer.candidates"), toLine(c)); };
    auto offer = runTask(pc->createOffer());
    ASSERT_TRUE(offer.sdp);
    runTask(pc->setLocalDescription(offer));
    ch.put(QStringLiteral("offer.sdp"), offer.sdp->toUtf8());

    auto answer = ch.await(QStringLiteral("answer.sdp"));
    ASSERT_TRUE(answer);
    runTask(pc->setRemoteDescription({QString::fromUtf8(*answer), QStringLiteral("answer")}));
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() >= 10; }, 20000));

    const QImage frame = renderer.currentFrame();
    auto stats = runTask(pc->getStats());
    Json result = {{"frames", renderer.framesRendered()},
                   {"tracks", tracks},
                   {"width", frame.width()},
                   {"height", frame.height()},
                   {"centre", frame.isNull() ? 0u : frame.pixel(frame.width() / 4, frame.height() / 4) & 0xffffffu}};
    if (auto* in = findReport(stats, "inbound-rtp"))
        result["inbound"] = in->values;
    ch.put(QStringLiteral("result.json"), QByteArray::fromStdString(result.dump()));
    runTask(pc->close());
    runTask(renderer.dispose());
}

TEST(EndToEnd, ViewerOnAnotherHostShowsTheCapturedDesktop)
{
    if (!haveLan() || qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    paintDesktop(kDesktopColour);
    QTemporaryDir dir(QStringLiteral("/tmp/lumen-rtc-XXXXXX"));
    FileChannel ch(dir.path());
    rtc::initialize();

    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.front().type, QStringLiteral("screen"));
    auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id)));
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());

    auto pc = runTask(rtc::PeerConnection::create(pcConfig()));
    pc->onIceCandidate = [](const rtc::IceCandidate&) {}; // the sharer's candidates never cross
    for (const auto& t : stream->getTracks())
        runTask(pc->addTrack(t, stream));
    for (const auto& s : runTask(pc->getSenders())) {
        auto p = s->getParameters();
        p.encodings = {{true, 6291456, 30.0, 1, 1.0}};
        EXPECT_TRUE(runTask(s->setParameters(p)));
    }

    auto viewer = startOnHost(2, QStringLiteral("DISABLED_PeerRole.Viewer"),
                              {QStringLiteral("LUMEN_RTC_CHANNEL=") + dir.path()});
    auto offer = ch.await(QStringLiteral("offer.sdp"));
    ASSERT_TRUE(offer);
    // Hold the offer until a candidate has arrived, so that it is added first.
    ASSERT_TRUE(waitUntil([&] { return !ch.lines(QStringLiteral("viewer.candidates")).isEmpty(); }, 20000));
    int applied = 0;
    auto addNewCandidates = [&] {
        const auto lines = ch.lines(QStringLiteral("viewer.candidates"));
        for (; applied < lines.size(); ++applied)
            runTask(pc->addCandidate(fromLine(lines[applied])));
    };
    addNewCandidates();
    EXPECT_GE(applied, 1);

    runTask(pc->setRemoteDescription({QString::fromUtf8(*offer), QStringLiteral("offer")}));
    auto answer = runTask(pc->createAnswer());
    runTask(pc->setLocalDescription(answer));
    ASSERT_TRUE(answer.sdp);
    ch.put(QStringLiteral("answer.sdp"), answer.sdp->toUtf8());
    // The video m-line is answered as sending H.264, the audio one not as sending.
    const QString sdp = *answer.sdp;
    const int audioAt = sdp.indexOf(QStringLiteral("m=audio"));
    EXPECT_TRUE(sdp.indexOf(QStringLiteral("a=sendonly")) >= 0 && sdp.indexOf(QStringLiteral("a=sendonly")) < audioAt) << sdp.toStdString();
    EXPECT_TRUE(sdp.contains(QStringLiteral("H264/90000"))) << sdp.toStdString();

    waitUntil([&] {
        addNewCandidates();
        return QFile::exists(ch.path(QStringLiteral("result.json"))) || viewer->state() == QProcess::NotRunning;
    }, 40000);
    auto stats = runTask(pc->getStats());
    ASSERT_TRUE(waitUntil([&] { return viewer->state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(viewer->exitCode(), 0);

    auto resultText = ch.get(QStringLiteral("result.json"));
    ASSERT_TRUE(resultText) << "the viewer reported nothing";
    auto result = Json::parse(resultText->toStdString());
    EXPECT_GE(result["frames"].get<int>(), 10);
    EXPECT_EQ(result["tracks"].get<int>(), 1); // video only: the sharer sends no audio
    EXPECT_EQ(result["width"].get<int>(), 1920);
    EXPECT_EQ(result["height"].get<int>(), 1080);
    const QColor centre = QColor::fromRgb(result["centre"].get<quint32>());
    const QColor want = QColor::fromRgb(kDesktopColour);
    EXPECT_NEAR(centre.red(), want.red(), 24);
    EXPECT_NEAR(centre.green(), want.green(), 24);
    EXPECT_NEAR(centre.blue(), want.blue(), 24);
    ASSERT_TRUE(result.contains("inbound"));
    EXPECT_GT(result["inbound"]["bytesReceived"].get<std::int64_t>(), 0);
    EXPECT_GT(result["inbound"]["framesDecoded"].get<std::int64_t>(), 0);

    auto* out = findReport(stats, "outbound-rtp");
    ASSERT_NE(out, nullptr);
    EXPECT_GT(out->values["bytesSent"].get<std::int64_t>(), 0);
    EXPECT_GT(out->values["framesEncoded"].get<std::int64_t>(), 0);

    runTask(pc->close());
    for (const auto& t : stream->getTracks())
        t->stop();
}

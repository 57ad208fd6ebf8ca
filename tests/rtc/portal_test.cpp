// Desktop capture in a Wayland session, through the desktop portal's
// ScreenCast interface and PipeWire. tests/rtc/portal-session.sh provides
// the session bus and the PipeWire daemon; each test puts on them a PipeWire
// node showing a known colour (a fresh one for every capture, as a desktop
// makes one per screen cast) and a portal: the shared stand-in, which grants
// that node, or tests/rtc/screencast_portal.py, whose answers the test
// chooses and which writes down what it was asked.
#include "rtc/portal.h"
#include "session.h"

#include <QColor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>

#include <csignal>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

constexpr std::uint32_t kPortalPicture = 0x20c040;  // the PipeWire node's picture
constexpr std::uint32_t kXDesktopColour = 0xc02080; // what X11 capture would show instead
const QString kNode = QStringLiteral("lftest");     // the stand-ins' default node name

bool inPortalSession()
{
    return !qEnvironmentVariableIsEmpty("LUMEN_STANDIN_PORTAL")
        && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && rtc::detail::waylandSession();
}

QColor portalPicture() { return QColor::fromRgb(kPortalPicture); }

void expectColour(const QColor& seen, const QColor& want, const char* where)
{
    EXPECT_NEAR(seen.red(), want.red(), 24) << where;
    EXPECT_NEAR(seen.green(), want.green(), 24) << where;
    EXPECT_NEAR(seen.blue(), want.blue(), 24) << where;
}

bool portalOnBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.portal.Desktop"));
}

QString pwList(const char* kind)
{
    QProcess p;
    p.start(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QLatin1String(kind)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A PipeWire video source node named `name` showing kPortalPicture at 640x360.
class PictureNode {
public:
    explicit PictureNode(const QString& name)
    {
        _p.setProgram(QStringLiteral("gst-launch-1.0"));
        _p.setArguments(QProcess::splitCommand(
            QStringLiteral("-q videotestsrc pattern=solid-color foreground-color=%1 is-live=true"
                           " ! video/x-raw,format=BGRx,width=640,height=360,framerate=30/1"
                           " ! pipewiresink mode=provide stream-properties=\"p,media.class=Video/Source,node.name=%2\"")
                .arg(0xff000000u | kPortalPicture)
                .arg(name)));
        _p.setProcessChannelMode(QProcess::ForwardedChannels);
        _p.start();
        const QString listed = QStringLiteral("node.name = \"%1\"").arg(name);
        ready = waitUntil([&] { return pwList("Node").contains(listed); }, 20000);
        if (!ready)
            ADD_FAILURE() << "the PipeWire node " << name.toStdString() << " did not appear";
    }
    ~PictureNode()
    {
        _p.terminate();
        _p.waitForFinished(5000);
    }
    bool ready = false;

private:
    QProcess _p;
};

// A portal process on the session bus for as long as it lives.
class PortalProcess {
public:
    PortalProcess(const QString& program, const QStringList& args)
    {
        _p.setProgram(program);
        _p.setArguments(args);
        _p.setProcessChannelMode(QProcess::MergedChannels);
        _p.start();
        ready = waitUntil([&] { return portalOnBus() || _p.state() == QProcess::NotRunning; }, 20000)
            && portalOnBus();
        if (!ready)
            ADD_FAILURE() << program.toStdString() << " did not come up: " << _p.readAll().toStdString();
    }
    void signal(int number) { ::kill(pid_t(_p.processId()), number); }
    ~PortalProcess()
    {
        _p.terminate();
        _p.waitForFinished(5000);
        waitUntil([] { return !portalOnBus(); }, 5000);
    }
    bool ready = false;

private:
    QProcess _p;
};

std::unique_ptr<PortalProcess> sharedStandIn(const QStringList& args = {})
{
    return std::make_unique<PortalProcess>(qEnvironmentVariable("LUMEN_STANDIN_PORTAL"), args);
}

// Our own portal; `record` receives what it was asked.
std::unique_ptr<PortalProcess> ownPortal(const QString& record, QStringList args = {})
{
    args << QStringLiteral("--record") << record;
    return std::make_unique<PortalProcess>(QStringLiteral(LUMEN_TESTS_RTC_DIR "/screencast_portal.py"), args);
}

std::vector<Json> calls(const QString& record)
{
    std::vector<Json> out;
    QFile f(record);
    if (f.open(QIODevice::ReadOnly))
        for (const auto& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out.push_back(Json::parse(line.toStdString()));
    return out;
}

std::vector<Json> callsOf(const QString& record, const char* name)
{
    std::vector<Json> out;
    for (auto& c : calls(record))
        if (c["call"] == name)
            out.push_back(c);
    return out;
}

// PipeWire clients that this program has open (the capture's connections;
// the daemon credits the socket to the portal that opened it, so the
// client is told by the name it gives itself).
int pipewireClientsOfThisProgram()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return pwList("Client").count(QStringLiteral("application.name = \"%1\"").arg(name));
}

int portalSessionsOpen() { return rtc::liveMediaObjects()[QStringLiteral("portal session")]; }

rtc::StreamPtr capturePortalSource()
{
    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    if (sources.size() != 1) {
        ADD_FAILURE() << "a Wayland session lists " << sources.size() << " sources instead of one";
        return nullptr;
    }
    return runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id)));
}

QImage firstFrame(const rtc::StreamPtr& stream, rtc::VideoRenderer& renderer)
{
    renderer.setSrcObject(stream);
    waitUntil([&] { return renderer.framesRendered() > 0; }, 8000);
    return renderer.currentFrame();
}

#define REQUIRE_PORTAL_SESSION()                                                                                  \
    if (!inPortalSession())                                                                                       \
    GTEST_SKIP() << "needs tests/rtc/portal-session.sh"

} // namespace

// The environment chooses the backend: X11 lists its screens and windows,
// a Wayland session lists the one portal source. Runs anywhere.
TEST(CaptureBackend, WaylandSessionListsThePortalSourceAlone)
{
    struct RestoreEnvironment {
        const char* names[2] = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
        const bool set[2] = {qEnvironmentVariableIsSet(names[0]), qEnvironmentVariableIsSet(names[1])};
        const QByteArray values[2] = {qgetenv(names[0]), qgetenv(names[1])};
        ~RestoreEnvironment()
        {
            for (int i = 0; i < 2; ++i)
                set[i] ? qputenv(names[i], values[i]) : qunsetenv(names[i]);
        }
    } restore;
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool portal;
    } cases[] = {
        {"", "x11", false},
        {"", "", false},
        {"wayland-0", "", true},
        {"", "wayland", true},
        {"wayland-1", "x11", true}, // a Wayland display wins
    };
    for (const auto& c : cases) {
        qputenv("WAYLAND_DISPLAY", c.waylandDisplay);
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        const auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
        const auto windowsOnly = runTask(rtc::getDesktopSources({QStringLiteral("window")}));
        const std::string what = std::string(c.waylandDisplay) + "/" + c.sessionType;
        if (c.portal) {
            ASSERT_EQ(sources.size(), 1u) << what;
            EXPECT_EQ(sources.front().id, QLatin1String(rtc::detail::kPortalSourceId)) << what;
            EXPECT_EQ(sources.front().type, QStringLiteral("screen")) << what;
            EXPECT_FALSE(sources.front().name.isEmpty()) << what;
            EXPECT_TRUE(windowsOnly.empty()) << what;
        } else {
            for (const auto& s : sources)
                EXPECT_FALSE(rtc::detail::isPortalSource(s.id)) << what;
            if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
                EXPECT_FALSE(sources.empty()) << what << ": the X11 screen is missing";
            }
        }
    }
}

// The portal grants a PipeWire node; the viewer on host 2 decodes its picture
// (not the X desktop's), at the frame rate asked for, and stopping the track
// closes the PipeWire connection and the portal session.
TEST(Portal, ViewerOnAnotherHostSeesThePictureThePortalGranted)
{
    REQUIRE_PORTAL_SESSION();
    if (!haveLan())
        GTEST_SKIP() << "needs the sandbox LAN";
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        paintDesktop(kXDesktopColour);
    PictureNode node(kNode);
    ASSERT_TRUE(node.ready);
    auto portal = sharedStandIn();
    ASSERT_TRUE(portal->ready);

    auto stream = capturePortalSource();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());
    EXPECT_EQ(portalSessionsOpen(), 1);
    EXPECT_GE(pipewireClientsOfThisProgram(), 1);

    {
        rtc::VideoRenderer preview;
        runTask(preview.initialize());
        const QImage frame = firstFrame(stream, preview);
        // 640x360 from the portal, grown to the minimum of 1280x720.
        EXPECT_EQ(frame.size(), QSize(1280, 720));
        if (!frame.isNull())
            expectColour(QColor::fromRgb(frame.pixel(200, 200)), portalPicture(), "preview");
        runTask(preview.dispose());
    }

    {
        SharerSession s(stream);
        ASSERT_TRUE(s.ready) << "the viewer showed no frames";
        spin(1500);
        const Json out = s.outbound();
        const Json result = s.finish();
        EXPECT_GE(result.value("frames", 0), 10);
        EXPECT_EQ(result.value("width", 0), 1280);
        EXPECT_EQ(result.value("height", 0), 720);
        expectColour(QColor::fromRgb(result.value("corner", 0u)), portalPicture(), "viewer");
        EXPECT_GT(out.value("bytesSent", std::int64_t(0)), 0);
        EXPECT_GT(out.value("framesPerSecond", 0.0), 0.0);
        // Held to the 30 frames a second asked for: the rate its sender was
        // given (the rate measured is a benchmark's figure, not a test's).
        int videoSenders = 0;
        for (const auto& sender : runTask(s.pc->getSenders())) {
            if (!sender->track() || sender->track()->kind() != QLatin1String("video"))
                continue;
            ++videoSenders;
            const auto encodings = sender->getParameters().encodings;
            ASSERT_EQ(encodings.size(), 1u);
            EXPECT_EQ(encodings.front().maxFramerate, 30.0);
        }
        EXPECT_EQ(videoSenders, 1);
    }

    stream->getVideoTracks().front()->stop();
    EXPECT_EQ(portalSessionsOpen(), 0);
    EXPECT_TRUE(waitUntil([] { return pipewireClientsOfThisProgram() == 0; }, 10000))
        << "a PipeWire connection outlived the capture";
}

// A start that the portal refuses, that the user cancels in its dialog, or
// without a portal at all, fails with its reason and leaves nothing open.
TEST(Portal, RefusedOrCancelledStartFailsCleanly)
{
    REQUIRE_PORTAL_SESSION();
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("calls.jsonl"));
    struct Case {
        const char* what;
        std::function<std::unique_ptr<PortalProcess>()> portal;
        const char* reason;
        bool recorded; // our own portal, which writes down the session's Close
    } cases[] = {
        {"the stand-in refuses: its node is missing",
         [] { return sharedStandIn({QStringLiteral("--node-name"), QStringLiteral("missing")}); }, "拒绝", false},
        {"the user cancels the dialog",
         [&] { return ownPortal(record, {QStringLiteral("--start-response"), QStringLiteral("1")}); }, "取消", true},
        {"the portal refuses",
         [&] { return ownPortal(record, {QStringLiteral("--start-response"), QStringLiteral("2")}); }, "拒绝", true},
        {"no portal on the bus", [] { return nullptr; }, "不可用", false},
    };
    for (const auto& c : cases) {
        QFile::remove(record);
        auto portal = c.portal();
        if (portal) {
            ASSERT_TRUE(portal->ready) << c.what;
        }
        try {
            capturePortalSource();
            ADD_FAILURE() << c.what << ": the capture started";
        } catch (const rtc::EngineError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Desktop ", 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        }
        EXPECT_EQ(portalSessionsOpen(), 0) << c.what;
        const auto live = rtc::liveMediaObjects();
        EXPECT_EQ(live.count(QStringLiteral("capture pipeline")), 0u) << c.what;
        EXPECT_EQ(live.count(QStringLiteral("track")), 0u) << c.what;
        EXPECT_EQ(pipewireClientsOfThisProgram(), 0) << c.what;
        if (c.recorded) {
            EXPECT_TRUE(callsOf(record, "OpenPipeWireRemote").empty()) << c.what;
            EXPECT_TRUE(waitUntil([&] { return !callsOf(record, "Close session").empty(); }, 10000))
                << c.what << ": the portal session was left open";
        }
    }
}

// From version 4 on the capture asks to keep the permission for the run and
// hands the token it got back to the next start; SelectSources asks for what
// the portal offers (monitors, windows where offered; the pointer drawn in).
TEST(Portal, AsksForWhatThePortalOffersAndReusesTheRestoreToken)
{
    REQUIRE_PORTAL_SESSION();
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("calls.jsonl"));
    rtc::detail::forgetPortalRestoreToken();
    {
        auto portal = ownPortal(record);
        ASSERT_TRUE(portal->ready);
        for (int i = 0; i < 2; ++i) {
            PictureNode node(kNode);
            ASSERT_TRUE(node.ready);
            auto stream = capturePortalSource();
            ASSERT_TRUE(stream);
            rtc::VideoRenderer preview;
            runTask(preview.initialize());
            const QImage frame = firstFrame(stream, preview);
            ASSERT_FALSE(frame.isNull()) << "start " << i + 1;
            expectColour(QColor::fromRgb(frame.pixel(10, 10)), portalPicture(), "preview");
            runTask(preview.dispose());
            stream->getVideoTracks().front()->stop();
        }
        const auto selects = callsOf(record, "SelectSources");
        ASSERT_EQ(selects.size(), 2u);
        for (const auto& s : selects) {
            EXPECT_EQ(s["options"].value("types", 0), 3);
            EXPECT_EQ(s["options"].value("multiple", true), false);
            EXPECT_EQ(s["options"].value("cursor_mode", 0), 2);
            EXPECT_EQ(s["options"].value("persist_mode", 0), 1);
        }
        EXPECT_FALSE(selects[0]["options"].contains("restore_token"));
        EXPECT_EQ(selects[1]["options"].value("restore_token", std::string()), "restore-1");
        EXPECT_EQ(rtc::detail::portalRestoreToken(), QStringLiteral("restore-2"));
        EXPECT_TRUE(waitUntil([&] { return callsOf(record, "Close session").size() == 2; }, 10000));
    }
    QFile::remove(record);
    {
        // An older portal that offers monitors only and no pointer: no
        // restore token, no cursor mode, no window.
        auto portal = ownPortal(record, {QStringLiteral("--version"), QStringLiteral("3"),
                                         QStringLiteral("--source-types"), QStringLiteral("1"),
                                         QStringLiteral("--cursor-modes"), QStringLiteral("1")});
        ASSERT_TRUE(portal->ready);
        PictureNode node(kNode);
        ASSERT_TRUE(node.ready);
        auto stream = capturePortalSource();
        ASSERT_TRUE(stream);
        stream->getVideoTracks().front()->stop();
        const auto selects = callsOf(record, "SelectSources");
        ASSERT_EQ(selects.size(), 1u);
        EXPECT_EQ(selects[0]["options"].value("types", 0), 1);
        EXPECT_FALSE(selects[0]["options"].contains("cursor_mode"));
        EXPECT_FALSE(selects[0]["options"].contains("persist_mode"));
        EXPECT_FALSE(selects[0]["options"].contains("restore_token"));
    }
    rtc::detail::forgetPortalRestoreToken();
}

// A request that the portal never answers is withdrawn, and the capture
// fails; its session is closed.
TEST(Portal, UnansweredRequestIsWithdrawn)
{
    REQUIRE_PORTAL_SESSION();
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("calls.jsonl"));
    const auto saved = rtc::detail::portalTimeouts();
    rtc::detail::setPortalTimeouts({std::chrono::seconds(10), std::chrono::seconds(1), std::chrono::seconds(1)});
    for (const char* step : {"SelectSources", "Start"}) {
        QFile::remove(record);
        auto portal = ownPortal(record, {QStringLiteral("--silent"), QLatin1String(step)});
        ASSERT_TRUE(portal->ready);
        try {
            capturePortalSource();
            ADD_FAILURE() << step << ": the capture started";
        } catch (const rtc::EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("无响应 (") + step + ")"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(portalSessionsOpen(), 0);
        EXPECT_TRUE(waitUntil([&] { return !callsOf(record, "Close request").empty(); }, 10000)) << step;
        EXPECT_TRUE(waitUntil([&] { return !callsOf(record, "Close session").empty(); }, 10000)) << step;
    }
    rtc::detail::setPortalTimeouts(saved);
}

// The desktop ends the screen cast (the user stops sharing from the
// desktop's own controls: the portal closes the session, the node goes
// away): the track ends by itself and its session is let go.
TEST(Portal, TrackEndsWhenTheDesktopEndsTheStream)
{
    REQUIRE_PORTAL_SESSION();
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("calls.jsonl"));
    auto portal = ownPortal(record);
    ASSERT_TRUE(portal->ready);
    auto node = std::make_unique<PictureNode>(kNode);
    ASSERT_TRUE(node->ready);
    auto stream = capturePortalSource();
    ASSERT_TRUE(stream);
    auto track = stream->getVideoTracks().front();
    EXPECT_FALSE(track->ended());
    portal->signal(SIGUSR1);
    node.reset();
    EXPECT_TRUE(waitUntil([&] { return track->ended(); }, 15000)) << "the track outlived its screen cast";
    EXPECT_EQ(portalSessionsOpen(), 0);
    EXPECT_TRUE(waitUntil([&] { return !callsOf(record, "Close session").empty(); }, 10000));
    rtc::detail::forgetPortalRestoreToken();
}

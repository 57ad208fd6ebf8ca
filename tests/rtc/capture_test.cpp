// Desktop and camera capture, track stop, and the renderer, on the virtual
// desktop (no network).
#include "rtc_test_support.h"

#include <QColor>
#include <QDir>
#include <QThread>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

bool haveDisplay() { return !qEnvironmentVariableIsEmpty("DISPLAY"); }

Json desktopConstraints(const QString& id, int minW, int minH, int maxW, int maxH, int fps = 30)
{
    return {{"video",
             {{"mandatory",
               {{"chromeMediaSource", "desktop"},
                {"chromeMediaSourceId", id.toStdString()},
                {"minWidth", minW},
                {"minHeight", minH},
                {"maxWidth", maxW},
                {"maxHeight", maxH},
                {"minFrameRate", fps}}}}},
            {"audio", false}};
}

QString firstScreen()
{
    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
    return sources.empty() ? QString() : sources.front().id;
}

// Frames shown by a renderer of the stream within the given time.
QImage firstFrame(const rtc::StreamPtr& stream, rtc::VideoRenderer& renderer, int timeoutMs = 8000)
{
    renderer.setSrcObject(stream);
    waitUntil([&] { return renderer.framesRendered() > 0; }, timeoutMs);
    return renderer.currentFrame();
}

} // namespace

TEST(Capture, ListsScreensFirstThenWindowsInAStableOrder)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    auto a = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().type, QStringLiteral("screen"));
    EXPECT_FALSE(a.front().name.isEmpty());
    bool windows = false;
    for (const auto& s : a) {
        if (s.type == QLatin1String("window"))
            windows = true;
        else
            EXPECT_FALSE(windows) << "a screen after a window";
    }
    auto b = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].id, b[i].id);
    auto onlyWindows = runTask(rtc::getDesktopSources({QStringLiteral("window")}));
    for (const auto& s : onlyWindows)
        EXPECT_EQ(s.type, QStringLiteral("window"));
}

// The picture is fitted within the maximum and grown to the minimum, the
// aspect ratio kept (the virtual desktop is 1920x1080).
TEST(Capture, DisplayMediaHonoursTheSizeConstraints)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    struct Case {
        int minW, minH, maxW, maxH, wantW, wantH;
    } cases[] = {
        {1280, 720, 1920, 1080, 1920, 1080}, // the product's constraints
        {640, 360, 1280, 720, 1280, 720},    // scaled down to the maximum
        {320, 240, 800, 800, 800, 450},      // aspect kept inside a square box
    };
    const QString id = firstScreen();
    ASSERT_FALSE(id.isEmpty());
    for (const auto& c : cases) {
        auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(id, c.minW, c.minH, c.maxW, c.maxH)));
        rtc::VideoRenderer renderer;
        runTask(renderer.initialize());
        const QImage frame = firstFrame(stream, renderer);
        EXPECT_EQ(frame.size(), QSize(c.wantW, c.wantH)) << c.maxW << "x" << c.maxH;
        for (const auto& t : stream->getTracks())
            t->stop();
    }
}

TEST(Capture, ShowsWhatIsOnTheScreen)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    paintDesktop(0xc04020);
    auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(firstScreen(), 1280, 720, 1920, 1080)));
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    ASSERT_FALSE(firstFrame(stream, renderer).isNull());
    spin(300); // a later frame, after the repaint
    const QColor c = QColor::fromRgb(renderer.currentFrame().pixel(100, 100));
    EXPECT_NEAR(c.red(), 0xc0, 8);
    EXPECT_NEAR(c.green(), 0x40, 8);
    EXPECT_NEAR(c.blue(), 0x20, 8);
}

TEST(Capture, StopEndsTheCapture)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(firstScreen(), 1280, 720, 1920, 1080)));
    auto track = stream->getVideoTracks().front();
    EXPECT_EQ(track->kind(), QStringLiteral("video"));
    EXPECT_FALSE(track->ended());
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    firstFrame(stream, renderer);
    ASSERT_TRUE(waitUntil([&] { return renderer.framesRendered() > 3u; }, 10000)) << "the capture is not running";
    track->stop();
    EXPECT_TRUE(track->ended());
    spin(100); // frames already on their way
    const auto after = renderer.framesRendered();
    spin(500);
    EXPECT_EQ(renderer.framesRendered(), after);
    track->stop(); // twice is harmless
}

// The share view's order: the capture stops while the preview still shows
// its last frame, and the preview lets go of it only afterwards. Nothing of
// the capture may survive that: not the source (a screen grabber keeps its
// images, and itself, alive for as long as one of them is held), not a frame.
TEST(Capture, StoppingWhileAFrameIsShownLeavesNothingBehind)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    const QString id = firstScreen();
    ASSERT_FALSE(id.isEmpty());
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(id, 1280, 720, 1920, 1080)));
        const auto before = renderer.framesRendered();
        renderer.setSrcObject(stream);
        ASSERT_TRUE(waitUntil([&] { return renderer.framesRendered() > before; }, 8000));
        ASSERT_FALSE(renderer.currentFrame().isNull());
        const auto during = rtc::liveMediaObjects();
        EXPECT_EQ(during.count(QStringLiteral("capture source")), 1u);
        EXPECT_GE(during.count(QStringLiteral("frame")), 1u);
        for (const auto& t : stream->getTracks())
            t->stop();
        spin(100);
        renderer.setSrcObject(nullptr);
    }
    spin(500); // branches are taken down on the event loop
    const auto after = rtc::liveMediaObjects();
    EXPECT_EQ(after.count(QStringLiteral("capture source")), 0u);
    EXPECT_EQ(after.count(QStringLiteral("frame")), 0u);
    EXPECT_EQ(after.count(QStringLiteral("capture pipeline")), 0u);
}

TEST(Capture, RefusalsCarryTheirReasons)
{
    struct Case {
        const char* what;
        Json constraints;
        const char* reason;
    } cases[] = {
        {"no video", Json {{"audio", false}}, "video"},
        {"unknown source", desktopConstraints(QStringLiteral("screen:42:0"), 1280, 720, 1920, 1080),
         "No desktop source"},
        {"malformed source", desktopConstraints(QStringLiteral("nonsense"), 1280, 720, 1920, 1080),
         "No desktop source"},
    };
    for (const auto& c : cases) {
        try {
            runTask(rtc::getDisplayMedia(c.constraints));
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const rtc::EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(Capture, CameraWithoutDeviceFailsWithTheEngineReason)
{
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "a camera exists here";
    rtc::setTestCameraEnabled(false);
    for (const char* facing : {"user", "environment"}) {
        try {
            runTask(rtc::getUserMedia({{"video", {{"facingMode", facing}}}, {"audio", false}}));
            ADD_FAILURE() << "no failure without a camera";
        } catch (const rtc::EngineError& e) {
            EXPECT_NE(std::string(e.what()).find("/dev/video0"), std::string::npos) << e.what();
        }
    }
    try {
        runTask(rtc::getUserMedia({{"video", {{"facingMode", "sideways"}}}, {"audio", false}}));
        ADD_FAILURE() << "an unknown facing mode was accepted";
    } catch (const rtc::EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("sideways"), std::string::npos);
    }
}

TEST(Capture, TestCameraStandsInForACamera)
{
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "user"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    EXPECT_EQ(firstFrame(stream, renderer).size(), QSize(1280, 720));
    stream->getVideoTracks().front()->stop();
}

TEST(Renderer, ClearingTheSourceClearsTheFrame)
{
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "environment"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    int changes = 0;
    QObject::connect(&renderer, &rtc::VideoRenderer::frameChanged, [&] { ++changes; });
    ASSERT_FALSE(firstFrame(stream, renderer).isNull());
    EXPECT_EQ(renderer.srcObject(), stream);
    renderer.setSrcObject(nullptr);
    EXPECT_TRUE(renderer.currentFrame().isNull());
    EXPECT_EQ(renderer.srcObject(), nullptr);
    const auto frames = renderer.framesRendered();
    spin(300);
    EXPECT_EQ(renderer.framesRendered(), frames) << "frames after the source was cleared";
    EXPECT_GT(changes, 1);
    runTask(renderer.dispose());
    stream->getVideoTracks().front()->stop();
}

// Frames come at the size they are shown at: scaled down inside the media
// branch to fit the view, aspect ratio kept, never enlarged; as they come
// again when the view's size is unknown.
TEST(Renderer, DeliversFramesAtTheViewSize)
{
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "user"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    ASSERT_EQ(firstFrame(stream, renderer).size(), QSize(1280, 720));
    struct Case {
        QSize view, want;
    } cases[] = {
        {{640, 640}, {640, 360}},    // wide picture in a square: the width limits
        {{1000, 300}, {533, 300}},   // the height limits
        {{1920, 1200}, {1280, 720}}, // larger than the picture: never enlarged
        {{1280, 700}, {1244, 700}},  // a little smaller in one direction
        {{}, {1280, 720}},           // unknown: as they come
    };
    for (const auto& c : cases) {
        renderer.setViewSize(c.view);
        EXPECT_EQ(renderer.viewSize(), c.view);
        EXPECT_TRUE(waitUntil([&] { return renderer.currentFrame().size() == c.want; }, 8000))
            << c.view.width() << "x" << c.view.height() << " gave " << renderer.currentFrame().width() << "x"
            << renderer.currentFrame().height();
    }
    // A new source is fitted to the view size already set.
    renderer.setViewSize({320, 320});
    renderer.setSrcObject(nullptr);
    renderer.setSrcObject(stream);
    EXPECT_TRUE(waitUntil([&] { return renderer.currentFrame().size() == QSize(320, 180); }, 8000))
        << renderer.currentFrame().width() << "x" << renderer.currentFrame().height();
    stream->getVideoTracks().front()->stop();
}

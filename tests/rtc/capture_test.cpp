// Desktop and camera capture, track stop, and the renderer, on the virtual
// desktop (no network).
#include "rtc_test_support.h"

#include <QColor>
#include <QDir>
#include <QThread>

#include "rtc/testing.h"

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
    // A later frame, after the repaint, shows the colour.
    const auto shown = [&] {
        const QColor c = QColor::fromRgb(renderer.currentFrame().pixel(100, 100));
        return std::abs(c.red() - 0xc0) <= 8 && std::abs(c.green() - 0x40) <= 8 && std::abs(c.blue() - 0x20) <= 8;
    };
    EXPECT_TRUE(waitUntil(shown, 8000)) << std::hex << renderer.currentFrame().pixel(100, 100);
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
    // Branches are taken down on the event loop.
    const auto nothingLeft = [] {
        const auto live = rtc::liveMediaObjects();
        return live.count(QStringLiteral("capture source")) == 0 && live.count(QStringLiteral("frame")) == 0
            && live.count(QStringLiteral("capture pipeline")) == 0;
    };
    waitUntil(nothingLeft, 5000);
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

namespace {

// A capture of the source at its own size (no scaling).
rtc::StreamPtr captureAsItIs(const QString& id) { return runTask(rtc::getDisplayMedia(desktopConstraints(id, 0, 0, 16384, 16384))); }

bool near(QRgb pixel, std::uint32_t rgb)
{
    const QColor c = QColor::fromRgb(pixel), want = QColor::fromRgb(QRgb(rgb));
    return std::abs(c.red() - want.red()) <= 12 && std::abs(c.green() - want.green()) <= 12
        && std::abs(c.blue() - want.blue()) <= 12;
}

// The newest frame once it shows `rgb` at `point`, else the last one seen.
QImage frameShowing(rtc::VideoRenderer& renderer, QPoint point, std::uint32_t rgb)
{
    waitUntil([&] {
        const QImage f = renderer.currentFrame();
        return !f.isNull() && f.rect().contains(point) && near(f.pixel(point), rgb);
    }, 8000);
    return renderer.currentFrame();
}

std::optional<rtc::DesktopSource> listedWindow(unsigned long xid)
{
    for (const auto& s : runTask(rtc::getDesktopSources({QStringLiteral("window")})))
        if (s.id == QStringLiteral("window:%1:0").arg(xid))
            return s;
    return std::nullopt;
}

struct MonitorsRestored {
    ~MonitorsRestored() { clearMonitors(); }
};

} // namespace

// Two monitors of different sizes, each painted its own colour: the whole
// desktop is listed first (what a share takes when nothing was chosen),
// then each monitor with its size, and a monitor's capture is its own area,
// edges included.
TEST(Capture, EachMonitorOfTheLayoutIsASourceOfItsOwn)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    const MonitorArea left {0, 0, 1280, 1080}, right {1280, 0, 640, 480};
    MonitorsRestored restore;
    ASSERT_TRUE(setMonitors({left, right}));
    paintDesktop(0x000000);
    paintDesktopArea(left, 0xc04020);
    paintDesktopArea(right, 0x2040c0);

    const auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")}));
    ASSERT_GE(sources.size(), 3u);
    EXPECT_EQ(sources[0].monitor, 0);
    EXPECT_EQ(sources[0].size, QSize(1920, 1080));
    EXPECT_EQ(sources[1].monitor, 1);
    EXPECT_EQ(sources[1].size, QSize(1280, 1080));
    EXPECT_EQ(sources[2].monitor, 2);
    EXPECT_EQ(sources[2].size, QSize(640, 480));

    struct Case {
        size_t source;
        QSize size;
        std::vector<std::pair<QPoint, std::uint32_t>> pixels;
    } cases[] = {
        {1, {1280, 1080}, {{{100, 100}, 0xc04020}, {{1278, 1078}, 0xc04020}, {{1, 1078}, 0xc04020}}},
        {2, {640, 480}, {{{1, 1}, 0x2040c0}, {{638, 478}, 0x2040c0}, {{320, 240}, 0x2040c0}}},
        {0, {1920, 1080}, {{{100, 100}, 0xc04020}, {{1600, 100}, 0x2040c0}, {{1600, 900}, 0x000000}}},
    };
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    for (const auto& c : cases) {
        SCOPED_TRACE(sources[c.source].id.toStdString());
        auto stream = captureAsItIs(sources[c.source].id);
        renderer.setSrcObject(stream);
        const QImage frame = frameShowing(renderer, c.pixels.front().first, c.pixels.front().second);
        ASSERT_EQ(frame.size(), c.size);
        for (const auto& [point, rgb] : c.pixels)
            EXPECT_TRUE(near(frame.pixel(point), rgb)) << point.x() << "," << point.y() << ": " << std::hex
                                                       << frame.pixel(point);
        renderer.setSrcObject(nullptr);
        stream->getVideoTracks().front()->stop();
    }

    // One monitor: the desktop is that monitor, listed once.
    clearMonitors();
    const auto one = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].monitor, 1);
    EXPECT_EQ(one[0].id, sources[0].id);
}

// A window is shared without what surrounds it, and its closing ends the
// track as a failed capture does; minimised, it stays listed and says so.
TEST(Capture, AWindowIsSharedAloneAndItsClosingEndsTheTrack)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs a virtual desktop";
    paintDesktop(0x20c040);
    const unsigned long xid = openTwoColourWindow("Lumenframe test window", 400, 300, 0xc04020, 0x2040c0);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(waitUntil([&] { return listedWindow(xid).has_value(); }, 5000)) << "the window is not listed";
    const auto listed = *listedWindow(xid);
    EXPECT_EQ(listed.name, QStringLiteral("Lumenframe test window"));
    EXPECT_EQ(listed.size, QSize(400, 300));
    EXPECT_FALSE(listed.minimized);

    auto stream = captureAsItIs(listed.id);
    auto track = stream->getVideoTracks().front();
    bool ended = false;
    track->onEnded = [&] { ended = true; };
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    renderer.setSrcObject(stream);
    const QImage frame = frameShowing(renderer, {50, 150}, 0xc04020);
    ASSERT_EQ(frame.size(), QSize(400, 300));
    for (const auto& [point, rgb] : std::vector<std::pair<QPoint, std::uint32_t>> {
             {{1, 1}, 0xc04020}, {{190, 298}, 0xc04020}, {{210, 1}, 0x2040c0}, {{398, 298}, 0x2040c0}})
        EXPECT_TRUE(near(frame.pixel(point), rgb)) << point.x() << "," << point.y();

    // A window over it does not show through. Once the cover is on the
    // screen the shared window gets new colours; a frame that shows them
    // where nothing covers it shows them under the cover too.
    const unsigned long cover = openCoverOver(xid, 150, 120, 0xe0e0e0);
    const auto [x, y] = windowOrigin(xid);
    ASSERT_TRUE(waitUntil([&, x = x, y = y] { return screenPixel(x + 50, y + 50) == 0xe0e0e0; }, 5000))
        << "the cover does not show";
    repaintTwoColourWindow(xid, 0x4020c0, 0x2040c0);
    const QImage covered = frameShowing(renderer, {50, 200}, 0x4020c0);
    EXPECT_TRUE(near(covered.pixel(50, 200), 0x4020c0)) << "the new colours were not captured";
    EXPECT_TRUE(near(covered.pixel(50, 50), 0x4020c0))
        << "the window over it shows through: " << std::hex << covered.pixel(50, 50);
    closeWindow(cover);

    minimizeWindow(xid);
    EXPECT_TRUE(waitUntil([&] { return listedWindow(xid).value_or(rtc::DesktopSource {}).minimized; }, 5000))
        << "a minimised window is not marked";
    EXPECT_FALSE(ended) << "minimising is not closing";

    closeWindow(xid);
    EXPECT_TRUE(waitUntil([&] { return ended; }, 5000)) << "closing the window did not end the track";
    EXPECT_TRUE(track->ended());
    EXPECT_FALSE(listedWindow(xid).has_value());
    renderer.setSrcObject(nullptr);
}

namespace {

Json facing(const char* mode) { return {{"video", {{"facingMode", mode}}}, {"audio", false}}; }
Json device(const QString& id) { return {{"video", {{"deviceId", id.toStdString()}}}, {"audio", false}}; }

std::string refusal(const Json& constraints)
{
    try {
        auto stream = runTask(rtc::getUserMedia(constraints));
        for (const auto& t : stream->getTracks())
            t->stop();
    } catch (const rtc::EngineError& e) {
        return e.what();
    }
    return {};
}

// The colour at the centre of the camera's picture.
QRgb centreOf(const Json& constraints)
{
    auto stream = runTask(rtc::getUserMedia(constraints));
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    const QImage frame = firstFrame(stream, renderer);
    stream->getVideoTracks().front()->stop();
    return frame.isNull() ? 0 : frame.pixel(frame.width() / 2, frame.height() / 2);
}

// The kernel's capability bits of video nodes (linux/videodev2.h).
constexpr std::uint32_t kCapture = 0x00000001, kMetaCapture = 0x00800000, kStreaming = 0x04000000;

struct CamerasUnplugged {
    CamerasUnplugged() { rtc::testing::unplugAllTestCameras(); }
    ~CamerasUnplugged() { rtc::testing::unplugAllTestCameras(); }
};

} // namespace

// What the device monitor lists, through a provider the test feeds: only
// nodes that capture pictures are cameras (a camera's metadata node comes
// with it, as on most laptops); the first faces the user, the second away;
// plugging one in or out is told and seen.
TEST(Cameras, OnlyCapturingDevicesAreCamerasAndTheListFollowsPlugging)
{
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "a real camera exists here";
    rtc::setTestCameraEnabled(false);
    CamerasUnplugged unplugged;
    auto* devices = rtc::MediaDevices::instance();
    int changes = 0;
    QObject::connect(devices, &rtc::MediaDevices::devicechange, devices, [&] { ++changes; });

    EXPECT_NE(refusal(facing("user")).find("No camera"), std::string::npos);
    using rtc::testing::TestCamera;
    TestCamera front {QStringLiteral("Integrated Camera"), QStringLiteral("/dev/video0")};
    front.v4l2DeviceCaps = kCapture | kStreaming;
    front.rgb = 0xc04020;
    TestCamera metadata {QStringLiteral("Integrated Camera"), QStringLiteral("/dev/video1")};
    metadata.v4l2DeviceCaps = kMetaCapture | kStreaming;
    TestCamera output {QStringLiteral("Loopback"), QStringLiteral("/dev/video3"), QStringLiteral("Video/Sink")};
    TestCamera noPictures {QStringLiteral("Sensor"), QStringLiteral("/dev/video4")};
    noPictures.caps = QStringLiteral("application/x-sensor-data");
    const int frontHandle = rtc::testing::plugTestCamera(front);
    for (const auto& other : {metadata, output, noPictures})
        rtc::testing::plugTestCamera(other);
    ASSERT_TRUE(waitUntil([&] { return devices->enumerateDevices().size() == 1; }, 3000));
    const auto one = devices->enumerateDevices();
    EXPECT_EQ(one[0].deviceId, QStringLiteral("/dev/video0"));
    EXPECT_EQ(one[0].label, QStringLiteral("Integrated Camera"));
    EXPECT_EQ(one[0].kind, QStringLiteral("videoinput"));

    EXPECT_TRUE(near(centreOf(facing("user")), 0xc04020));
    EXPECT_NE(refusal(facing("environment")).find("No second camera"), std::string::npos)
        << "the metadata node was taken for a camera";

    changes = 0;
    TestCamera back {QStringLiteral("USB Camera"), QStringLiteral("/dev/video2")};
    back.v4l2DeviceCaps = kCapture | kStreaming;
    back.rgb = 0x2040c0;
    rtc::testing::plugTestCamera(back);
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }, 3000)) << "no word of a camera plugged in";
    const auto two = devices->enumerateDevices();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].deviceId, QStringLiteral("/dev/video2"));
    EXPECT_TRUE(near(centreOf(facing("environment")), 0x2040c0));
    EXPECT_TRUE(near(centreOf(device(QStringLiteral("/dev/video0"))), 0xc04020));
    EXPECT_NE(refusal(device(QStringLiteral("/dev/video1"))).find("No camera"), std::string::npos);

    changes = 0;
    rtc::testing::unplugTestCamera(frontHandle);
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }, 3000)) << "no word of a camera unplugged";
    ASSERT_EQ(devices->enumerateDevices().size(), 1u);
    EXPECT_TRUE(near(centreOf(facing("user")), 0x2040c0));
}

// A largest size in the constraints brings a bigger camera picture within
// it, its aspect kept; a smaller one stays as it is.
TEST(Cameras, ALargestSizeBringsTheCameraWithinIt)
{
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "a real camera exists here";
    rtc::setTestCameraEnabled(false);
    CamerasUnplugged unplugged;
    const struct {
        QSize camera;
        std::optional<QSize> largest;
        QSize seen;
    } cases[] = {
        {{1920, 1080}, QSize(1280, 720), {1280, 720}},
        {{1600, 1200}, QSize(1280, 720), {960, 720}},
        {{640, 480}, QSize(1280, 720), {640, 480}},
        {{1920, 1080}, std::nullopt, {1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera.width());
        rtc::testing::unplugAllTestCameras();
        rtc::testing::TestCamera camera {QStringLiteral("USB Camera"), QStringLiteral("/dev/video0")};
        camera.caps = QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=30/1")
                          .arg(c.camera.width())
                          .arg(c.camera.height());
        rtc::testing::plugTestCamera(camera);
        ASSERT_TRUE(waitUntil([] { return rtc::MediaDevices::instance()->enumerateDevices().size() == 1; }, 3000));
        Json constraints = device(QStringLiteral("/dev/video0"));
        if (c.largest) {
            constraints["video"]["width"] = {{"max", c.largest->width()}};
            constraints["video"]["height"] = {{"max", c.largest->height()}};
        }
        auto stream = runTask(rtc::getUserMedia(constraints));
        rtc::VideoRenderer renderer;
        runTask(renderer.initialize());
        EXPECT_EQ(firstFrame(stream, renderer).size(), c.seen);
        stream->getVideoTracks().front()->stop();
    }
}

// Two cameras of one model where the provider gives no node path (as
// PipeWire's may not): each has an id of its own, and opens its own picture.
TEST(Cameras, TwoOfOneModelWithoutPathsAreToldApart)
{
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "a real camera exists here";
    rtc::setTestCameraEnabled(false);
    CamerasUnplugged unplugged;
    rtc::testing::TestCamera first {QStringLiteral("USB Camera"), QString()}, second = first;
    first.rgb = 0xc04020;
    second.rgb = 0x2040c0;
    rtc::testing::plugTestCamera(first);
    rtc::testing::plugTestCamera(second);
    auto* devices = rtc::MediaDevices::instance();
    ASSERT_TRUE(waitUntil([&] { return devices->enumerateDevices().size() == 2; }, 3000));
    const auto listed = devices->enumerateDevices();
    EXPECT_EQ(listed[0].label, listed[1].label);
    ASSERT_NE(listed[0].deviceId, listed[1].deviceId);
    const QRgb a = centreOf(device(listed[0].deviceId)), b = centreOf(device(listed[1].deviceId));
    EXPECT_TRUE((near(a, 0xc04020) && near(b, 0x2040c0)) || (near(a, 0x2040c0) && near(b, 0xc04020)))
        << std::hex << a << " " << b;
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

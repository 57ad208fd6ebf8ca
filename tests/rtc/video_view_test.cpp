// The video view fits the renderer's frame whole into its box, aspect ratio
// kept, letterboxed, not mirrored.
#include "rtc_test_support.h"
#include "theme/theme.h"
#include "widgets/video_view.h"

#include <QColor>

using namespace lumen;
using testsupport::runTask;
using testsupport::waitUntil;

TEST(VideoView, FitsTheFrameWholeWithItsAspectRatio)
{
    struct Case {
        QSize frame;
        QRect box, want;
    } cases[] = {
        {{1280, 720}, {0, 0, 400, 400}, {0, 87, 400, 225}},    // wide: bars above and below
        {{720, 1280}, {0, 0, 400, 400}, {87, 0, 225, 400}},    // tall: bars left and right
        {{100, 100}, {0, 0, 300, 200}, {50, 0, 200, 200}},     // small frames are scaled up
        {{1920, 1080}, {10, 20, 1920, 1080}, {10, 20, 1920, 1080}}, // exact fit, offset box
        {{}, {0, 0, 300, 200}, {}},                            // no frame
    };
    for (const auto& c : cases)
        EXPECT_EQ(VideoView::fittedRect(c.frame, c.box), c.want) << c.frame.width() << "x" << c.frame.height();
}

TEST(VideoView, PaintsTheCurrentFrameLetterboxedAndNotMirrored)
{
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "environment"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    VideoView view(&renderer);
    view.resize(400, 400);
    const QColor band = AppTheme::current().pageBackground();
    const QImage empty = view.grab().toImage();
    EXPECT_EQ(QColor(empty.pixel(200, 200)), band) << "no frame yet: an empty box";

    renderer.setSrcObject(stream);
    // The view asks for frames at its size, and draws them one to one.
    EXPECT_EQ(renderer.viewSize(), QSize(400, 400));
    ASSERT_TRUE(waitUntil([&] { return renderer.currentFrame().size() == QSize(400, 225); }, 8000))
        << renderer.currentFrame().width() << "x" << renderer.currentFrame().height();
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(200, 40)), band) << "the band above";
    EXPECT_EQ(QColor(shot.pixel(200, 360)), band) << "the band below";
    // The still bars: light grey on the left, blue on the right.
    const QColor left(shot.pixel(10, 200)), right(shot.pixel(390, 200));
    EXPECT_GT(left.red(), 150);
    EXPECT_GT(left.green(), 150);
    EXPECT_LT(right.red(), 60);
    EXPECT_GT(right.blue(), 150);

    // A larger view: larger frames, still letterboxed.
    view.resize(600, 300);
    view.grab(); // a hidden widget hears of its new size when it is drawn
    EXPECT_EQ(renderer.viewSize(), QSize(600, 300));
    ASSERT_TRUE(waitUntil([&] { return renderer.currentFrame().size() == QSize(533, 300); }, 8000))
        << renderer.currentFrame().width() << "x" << renderer.currentFrame().height();
    const QImage wide = view.grab().toImage();
    EXPECT_EQ(QColor(wide.pixel(20, 150)), band) << "the band on the left";
    EXPECT_EQ(QColor(wide.pixel(580, 150)), band) << "the band on the right";
    EXPECT_GT(QColor(wide.pixel(80, 150)).green(), 150) << "the light grey bar, leftmost in the picture";

    view.setRenderer(nullptr);
    EXPECT_EQ(QColor(view.grab().toImage().pixel(200, 200)), band);
    stream->getVideoTracks().front()->stop();
}

/*
 * Feeds traffic samples to the stats overlay and checks the text lines, size, visibility and
 * pixels that come out. A sample travels from ObservableStats into an overlay that holds a pointer
 * to it, and the overlay is then asked for its lines and size hint. The sample table drives the
 * text rules, while the two later tests cover showing, hiding and painting.
 */
#include "theme/theme.h"
#include "widgets/network_stats_overlay.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace lumen;

struct OverlayCase {
    const char* name;
    double send;
    double recv;
    std::int64_t fps;
    QStringList lines;
};

class OverlayLines : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayLines, ShowsTheLinesOfTheSample)
{
    const OverlayCase& c = GetParam();
    ObservableStats stats(RtcStats::zero());
    NetworkStatsOverlay overlay(&stats);
    // The sample arrives after construction, so this covers the update route; linesFor below must
    // give the same lines without a widget.
    stats.set(makeStats(c.send, c.recv, c.fps));
    EXPECT_EQ(overlay.lines(), c.lines);
    EXPECT_EQ(NetworkStatsOverlay::linesFor(RtcStats(c.send, c.recv, c.fps)), c.lines);
    if (c.lines.isEmpty()) {
        EXPECT_EQ(overlay.sizeHint(), QSize(0, 0));
    } else {
        EXPECT_GT(overlay.sizeHint().width(), 20);
        EXPECT_GT(overlay.sizeHint().height(), 12);
    }
}

// The receive line appears as soon as one figure is positive, even at 0.0, while the send and FPS
// lines need a positive value of their own. 12.25 is exact in binary, so it is a true tie:
// rounding half to even would give 12.2 instead of 12.3.
INSTANTIATE_TEST_SUITE_P(
    Samples, OverlayLines,
    ::testing::Values(
        OverlayCase{"zero", 0, 0, 0, {}},
        OverlayCase{"negativeOnly", -1, -2.5, -3, {}},
        OverlayCase{"sender", 512.34, 0, 30, {"⬇ 0.0 KB/s", "⬆ 512.3 KB/s", "FPS 30"}},
        OverlayCase{"senderNoFps", 80, 0, 0, {"⬇ 0.0 KB/s", "⬆ 80.0 KB/s"}},
        OverlayCase{"receiver", 0, 1234.56, 30, {"⬇ 1234.6 KB/s", "FPS 30"}},
        OverlayCase{"receiverNoFps", 0, 7.04, 0, {"⬇ 7.0 KB/s"}},
        OverlayCase{"fpsOnly", 0, 0, 12, {"⬇ 0.0 KB/s", "FPS 12"}},
        OverlayCase{"tieRoundsAway", 0, 12.25, 0, {"⬇ 12.3 KB/s"}},
        OverlayCase{"noThousandsSeparator", 0, 123456.0, 60, {"⬇ 123456.0 KB/s", "FPS 60"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkStatsOverlay, FollowsItsObservableAndVanishesOnTheZeroSample)
{
    AppTheme::apply(AppTheme::dark());
    ObservableStats stats(RtcStats::zero());
    QWidget host;
    host.resize(300, 200);
    auto* overlay = new NetworkStatsOverlay(&stats, &host);
    host.show();
    // Showing a parent also shows its children unless they were explicitly hidden, so the overlay
    // has to keep itself hidden for a zero sample.
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(overlay->size(), QSize(0, 0));

    stats.set(makeStats(0, 900.0, 30));
    EXPECT_TRUE(overlay->isVisible());
    const QSize twoLines = overlay->size();
    EXPECT_EQ(twoLines, overlay->sizeHint());

    stats.set(makeStats(50.0, 900.0, 30)); // a third line makes it taller
    EXPECT_GT(overlay->height(), twoLines.height());

    stats.set(RtcStats::zero());
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(overlay->lines().isEmpty());
}

TEST(NetworkStatsOverlay, DrawsATranslucentBoxWithLightText)
{
    AppTheme::apply(AppTheme::dark());
    ObservableStats stats(makeStats(0, 1234.56, 30));
    NetworkStatsOverlay overlay(&stats);
    overlay.resize(overlay.sizeHint());
    QImage img(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    overlay.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    // Inside the box, off the text: surface variant at 85 %.
    const QColor bg = img.pixelColor(3, img.height() / 2);
    // 0.85 * 255 = 216.75, hence 217.
    EXPECT_NEAR(bg.alpha(), 217, 2);
    // Some text pixels are near white.
    bool light = false;
    for (int x = 0; x < img.width() && !light; ++x) {
        for (int y = 0; y < img.height() && !light; ++y)
            light = img.pixelColor(x, y).lightness() > 200;
    }
    EXPECT_TRUE(light);
}

/*
 * Drives a title bar inside the real window of the WindowManager singleton and checks its layout,
 * colours, hover fade and buttons. The fixture initialises the manager, puts the bar in its window
 * and registers a listener; the tests then send synthetic mouse and hover events and read the
 * result from the bar, the window or the listener. Window changes and fades finish later than the
 * event that starts them, so those checks poll with a time limit. Teardown unregisters the
 * listener before it destroys the window.
 */
#include "support/async_test.h"
#include "theme/theme.h"
#include "widgets/title_bar.h"
#include "widgets/window_manager.h"

#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumen;
using testsupport::runTask;
using testsupport::processPendingEvents;
using testsupport::waitUntil;

namespace {

// Counts close requests. The co_return is what makes the body a coroutine, as the Task return type
// requires; it finishes without awaiting anything.
struct CloseCounter : WindowListener {
    int closes = 0;
    QCoro::Task<> onWindowClose() override
    {
        ++closes;
        co_return;
    }
};

class TitleBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTheme::apply(AppTheme::dark());
        auto& wm = WindowManager::instance();
        // The manager's calls are coroutines, so runTask drives each one to its end before the
        // next step relies on it.
        runTask(wm.ensureInitialized());
        // With closing prevented, a click on the close button should reach the listener and leave
        // the window open, which the close test depends on.
        runTask(wm.setPreventClose(true));
        centre = new QPushButton(QStringLiteral("centre"));
        bar = new WindowTitleBar(centre);
        wm.window()->setContent(bar);
        wm.window()->resize(1200, 800);
        runTask(wm.show());
        wm.addListener(&listener);
    }
    void TearDown() override
    {
        auto& wm = WindowManager::instance();
        // The manager is a singleton that outlives this fixture, while the listener is a member of
        // it, so a pointer left registered would dangle in the next test.
        wm.removeListener(&listener);
        runTask(wm.destroy());
    }
    // Sends the enter or leave event straight to the widget, so no real pointer has to move.
    // sendEvent returns after delivery, which lets callers check the hover flag on the next line.
    void hover(QWidget* w, bool in)
    {
        if (in) {
            QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QCoreApplication::sendEvent(w, &e);
        } else {
            QEvent e(QEvent::Leave);
            QCoreApplication::sendEvent(w, &e);
        }
    }

    QPushButton* centre = nullptr;
    WindowTitleBar* bar = nullptr;
    CloseCounter listener;
};

} // namespace

TEST_F(TitleBarTest, LayoutSizesAndTexts)
{
    processPendingEvents();
    EXPECT_EQ(bar->height(), 49); // 48 bar + 1 divider
    // The cast gives null if the title is not a QLabel, and the assertion stops the test before
    // the pointer is used.
    auto* title = qobject_cast<QLabel*>(bar->titleLabel());
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Lumenframe");
    EXPECT_EQ(title->font().pixelSize(), 16);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    EXPECT_EQ(title->x(), 12);
    for (auto* b : {bar->minimizeButton(), bar->maximizeButton(), bar->closeButton()})
        EXPECT_EQ(b->size(), QSize(46, 48));
    EXPECT_EQ(bar->minimizeButton()->toolTip(), "最小化");
    EXPECT_EQ(bar->maximizeButton()->toolTip(), "最大化");
    EXPECT_EQ(bar->closeButton()->toolTip(), "关闭");
    EXPECT_EQ(bar->closeButton()->cursor().shape(), Qt::PointingHandCursor);
    // Buttons in order at the right end, no margin after the close button.
    EXPECT_LT(bar->minimizeButton()->x(), bar->maximizeButton()->x());
    EXPECT_LT(bar->maximizeButton()->x(), bar->closeButton()->x());
    // QRect::right() is left + width - 1, so a button flush with the edge ends at width - 1.
    EXPECT_EQ(bar->closeButton()->geometry().right(), bar->width() - 1);
    // The child is centred in the centre area.
    const QRect area = bar->centreArea()->geometry();
    // Both points must be in the same coordinates, so the child's centre is mapped into the centre
    // area before the comparison.
    const QPoint c = centre->mapTo(bar->centreArea(), centre->rect().center());
    EXPECT_NEAR(c.x(), area.width() / 2, 2);
    EXPECT_NEAR(c.y(), area.height() / 2, 2);

    // Page background for the bar, the divider white at 30 % over it.
    const QImage img = bar->grab().toImage();
    EXPECT_EQ(img.pixelColor(bar->centreArea()->x() + 2, 2).rgb(), QColor(0xFF0B0F14).rgb());
    // Rows count from 0, so y = 48 is the 49th row, the divider just below the 48 pixel bar.
    const QColor line = img.pixelColor(bar->centreArea()->x() + 2, 48);
    // Red blends from 11 towards 255: 11 + 244 * 0.3 = 84.2, cut to 84.
    EXPECT_NEAR(line.red(), int(0x0B + (255 - 0x0B) * 0.3), 2);
}

struct HoverCase {
    const char* name;
    bool close;
    quint32 background; // ARGB
    quint32 symbol;
};

// TitleBarTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WindowButtonHover : public TitleBarTest, public ::testing::WithParamInterface<HoverCase> {};

TEST_P(WindowButtonHover, ColoursFollowTheHoverFlag)
{
    const HoverCase& c = GetParam();
    WindowButton* b = c.close ? bar->closeButton() : bar->minimizeButton();
    EXPECT_FALSE(b->hovering());
    EXPECT_EQ(b->currentBackground().alpha(), 0);
    EXPECT_EQ(b->symbolColor().rgba(), 0xFFE5E7EBu);

    hover(b, true);
    EXPECT_TRUE(b->hovering());
    // The target colour and the symbol colour switch at once, while the drawn background fades
    // towards the target and has to be waited for.
    EXPECT_EQ(b->targetBackground().rgba(), c.background);
    EXPECT_EQ(b->symbolColor().rgba(), c.symbol);
    ASSERT_TRUE(waitUntil([&] { return b->currentBackground().rgba() == c.background; }, 1000));

    hover(b, false);
    EXPECT_FALSE(b->hovering());
    EXPECT_EQ(b->symbolColor().rgba(), 0xFFE5E7EBu);
    ASSERT_TRUE(waitUntil([&] { return b->currentBackground().alpha() == 0; }, 1000));
}

// The close button turns opaque red with a white symbol. The minimise button gets a 60 % opaque
// background (0x99 = 153 of 255) and keeps its resting symbol colour.
INSTANTIATE_TEST_SUITE_P(Buttons, WindowButtonHover,
                         ::testing::Values(HoverCase{"close", true, 0xFFE81123, 0xFFFFFFFF},
                                           HoverCase{"minimise", false, 0x99121212, 0xFFE5E7EB}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hover colour fades in and out linearly over 120 ms, and only its
// opacity changes on the way (no dark detour through transparent black).
TEST_F(TitleBarTest, HoverFadesLinearlyOver120ms)
{
    WindowButton* b = bar->closeButton();
    // Held by reference, so the later checks read the live state; the same animation object serves
    // both the fade in and the fade out.
    const QVariantAnimation& fade = b->hoverAnimation();
    EXPECT_EQ(fade.duration(), 120);
    EXPECT_EQ(fade.easingCurve().type(), QEasingCurve::Linear);

    hover(b, true);
    // Copied while hovering, because the fade out below is compared with this colour after the
    // hover has ended.
    const QColor target = b->targetBackground();
    EXPECT_EQ(fade.state(), QAbstractAnimation::Running);
    EXPECT_EQ(fade.startValue().value<QColor>().rgba(), QColor(target.red(), target.green(), target.blue(), 0).rgba());
    EXPECT_EQ(fade.endValue().value<QColor>().rgba(), target.rgba());
    // Nothing of the hover colour is drawn before the fade has run.
    EXPECT_EQ(b->currentBackground().alpha(), 0);
    ASSERT_TRUE(waitUntil([&] { return b->currentBackground().rgba() == target.rgba(); }, 1000));
    EXPECT_EQ(fade.state(), QAbstractAnimation::Stopped);

    hover(b, false);
    EXPECT_EQ(fade.state(), QAbstractAnimation::Running);
    // The fade in was allowed to finish first, so the way back starts at the full hover colour.
    EXPECT_EQ(fade.startValue().value<QColor>().rgba(), target.rgba());
    EXPECT_EQ(fade.endValue().value<QColor>().rgba(), QColor(target.red(), target.green(), target.blue(), 0).rgba());
    ASSERT_TRUE(waitUntil([&] { return b->currentBackground().alpha() == 0; }, 1000));
}

TEST_F(TitleBarTest, CloseButtonOnlyRaisesTheCloseRequest)
{
    auto& wm = WindowManager::instance();
    QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return listener.closes > 0; }, 2000));
    // Delivers whatever is still queued, so that a second close request would show up in the
    // count.
    processPendingEvents();
    EXPECT_EQ(listener.closes, 1);
    ASSERT_TRUE(wm.window());
    EXPECT_TRUE(wm.window()->isVisible());
}

TEST_F(TitleBarTest, MaximiseButtonAndDoubleClickToggle)
{
    auto& wm = WindowManager::instance();
    EXPECT_FALSE(runTask(wm.isMaximized()));
    QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return wm.window()->isMaximized(); }, 2000));
    // The tooltip keeps the same text while the window is maximised.
    EXPECT_EQ(bar->maximizeButton()->toolTip(), "最大化");
    QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !wm.window()->isMaximized(); }, 2000));

    // Without a point QTest clicks the middle of the widget, where the child button sits; this one
    // stays near the left edge.
    QTest::mouseDClick(bar->centreArea(), Qt::LeftButton, {}, QPoint(5, 10));
    ASSERT_TRUE(waitUntil([&] { return wm.window()->isMaximized(); }, 2000));
    QTest::mouseDClick(bar->centreArea(), Qt::LeftButton, {}, QPoint(5, 10));
    ASSERT_TRUE(waitUntil([&] { return !wm.window()->isMaximized(); }, 2000));

    // The title text does not react to a double click (the click is handled
    // before mouseDClick returns; what it posts is delivered here).
    QTest::mouseDClick(bar->titleLabel(), Qt::LeftButton);
    processPendingEvents();
    EXPECT_FALSE(wm.window()->isMaximized());
}

TEST_F(TitleBarTest, MinimiseButtonMinimises)
{
    auto& wm = WindowManager::instance();
    QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return wm.window()->isMinimized(); }, 2000));
}

TEST_F(TitleBarTest, ChildInTheCentreGetsItsClicks)
{
    // The spy has to be connected before the click, since it records only signals emitted from
    // then on.
    QSignalSpy clicked(centre, &QPushButton::clicked);
    QTest::mouseClick(centre, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
}

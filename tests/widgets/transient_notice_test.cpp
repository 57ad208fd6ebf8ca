/*
 * Checks a notice that appears over a host widget, stays for a set time and then hides itself and
 * clears its text. Each test calls showMessage on a notice owned by a shown host, then reads its
 * geometry, text and the pixels of the grabbed host. Stacking above later siblings, letting clicks
 * through and following a host resize are covered too.
 */
#include "support/async_test.h"
#include "theme/theme.h"
#include "widgets/transient_notice.h"

#include <QImage>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumen;

namespace {

struct TransientNoticeTest : ::testing::Test {
    TransientNoticeTest()
    {
        AppTheme::apply(AppTheme::dark());
        host.resize(1200, 760);
        // Created before the host is shown, so the first visibility check proves that the notice
        // does not appear along with its parent. The host owns and deletes it.
        notice = new TransientNotice(&host);
        host.show();
    }
    QWidget host;
    TransientNotice* notice = nullptr;
};

} // namespace

TEST_F(TransientNoticeTest, ShowsAtTheBottomCentreInTheSurfaceColourThenGoes)
{
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(notice->message(), QString());

    notice->showMessage(QStringLiteral("投屏码错误"));
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->message(), QStringLiteral("投屏码错误"));
    EXPECT_EQ(notice->durationMs(), 4000);

    const QRect g = notice->geometry();
    EXPECT_NEAR(g.center().x(), host.width() / 2, 1);
    EXPECT_GT(g.top(), host.height() / 2);
    EXPECT_LT(g.bottom(), host.height());
    EXPECT_EQ(notice->font(), AppTheme::current().bodyMedium.font);

    const QImage shot = host.grab().toImage();
    // Six pixels in from the left edge at mid height, to hit the background rather than the text.
    EXPECT_EQ(shot.pixelColor(g.left() + 6, g.center().y()).rgb(), AppTheme::current().colorScheme.surface.rgb());

    // Gone by itself once its time is up.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !notice->isVisible(); }, 6000));
    EXPECT_EQ(notice->message(), QString());
}

TEST_F(TransientNoticeTest, TakesNoInputAndStaysAboveViewsBuiltAfterIt)
{
    notice->showMessage(QStringLiteral("连接已断开"));
    EXPECT_TRUE(notice->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(notice->focusPolicy(), Qt::NoFocus);

    // A view the host builds anew afterwards must not cover the notice.
    auto* view = new QLabel(QStringLiteral("view"), &host);
    // Without a filled background the view would paint nothing over the notice, and the pixel
    // check below could not tell which one is on top.
    view->setAutoFillBackground(true);
    QPalette red = view->palette();
    red.setColor(QPalette::Window, Qt::red);
    view->setPalette(red);
    view->setGeometry(host.rect());
    view->show();
    QCoreApplication::processEvents();
    // Clicks there reach the view, not the notice.
    EXPECT_EQ(host.childAt(notice->geometry().center()), view);
    const QImage shot = host.grab().toImage();
    EXPECT_EQ(shot.pixelColor(notice->geometry().left() + 6, notice->geometry().center().y()).rgb(),
              AppTheme::current().colorScheme.surface.rgb());
}

TEST_F(TransientNoticeTest, ANewMessageReplacesTheShownOneAndFollowsTheHostsSize)
{
    notice->showMessage(QStringLiteral("无法连接到 10.0.0.9"));
    notice->showMessage(QStringLiteral("观看人数已满"));
    EXPECT_EQ(notice->message(), QStringLiteral("观看人数已满"));

    host.resize(800, 500);
    QCoreApplication::processEvents();
    EXPECT_NEAR(notice->geometry().center().x(), 400, 1);
    // QRect::bottom() is the last row inside the rectangle, so adding 1 gives the edge that the
    // margin is measured from.
    EXPECT_EQ(notice->geometry().bottom() + 1, 500 - TransientNotice::kBottomMargin);
}

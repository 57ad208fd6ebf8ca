// The home page with its real services, on a host of the sandbox LAN (it
// listens for announcements on 0.0.0.0 and shares over the LAN).
#include "pages/mode_button.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "pages/screen_share_page.h"
#include "services/screen_client.h"
#include "services/screen_server.h"
#include "services/server_probe.h"
#include "support/async_test.h"
#include "page_release.h"
#include "theme/theme.h"
#include "utils/log.h"
#include "widgets/buttons.h"
#include "widgets/modal_dialog.h"
#include "widgets/network_stats_overlay.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumen;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

bool onSandboxLan() { return !qEnvironmentVariableIsEmpty("LUMEN_LAN_HOST"); }

// This host's LAN address (the sandbox hosts have one on eth0).
QString ownLanAddress()
{
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (i.flags() & QNetworkInterface::IsLoopBack)
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return e.ip().toString();
        }
    }
    return {};
}

// Another host of the same LAN where nothing listens (host 3 of the sandbox).
QString silentNeighbour()
{
    const QString own = ownLanAddress();
    const int dot = own.lastIndexOf('.');
    return own.left(dot + 1) + QStringLiteral("3");
}

class HomePageLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onSandboxLan())
            GTEST_SKIP() << "needs a sandbox LAN host";
        AppTheme::apply(AppTheme::dark());
        page = new ScreenShareHomePageState();
        page->resize(1200, 751);
        page->show();
    }
    void TearDown() override
    {
        if (!page)
            return;
        if (page->isActive())
            runTask(page->handleManualExit());
        const auto services = pagetest::releasedLater(page);
        delete page;
        EXPECT_TRUE(pagetest::released(services)) << "the page's services were never released";
    }

    ScreenServerUI* share() const { return page->shareView(); }
    ScreenClientUI* receive() const { return page->receiveView(); }
    bool idle() const { return !page->busy(); }

    ModalDialog* waitForDialog(const char* name)
    {
        ModalDialog* d = nullptr;
        waitUntil([&] {
            d = ModalDialog::openIn(page);
            return d && d->objectName() == QLatin1String(name);
        }, 3000);
        return d && d->objectName() == QLatin1String(name) ? d : nullptr;
    }
    void press(ModalDialog* d, const QString& action)
    {
        ThemedButton* b = d->action(action);
        ASSERT_TRUE(b) << qPrintable(action);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // A click on the barrier, outside the card.
    void clickOutside(ModalDialog* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(5, 5)); }

    void startSharing()
    {
        QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
        ASSERT_TRUE(page->isActive());
    }

    ScreenShareHomePageState* page = nullptr;
};

} // namespace

TEST_F(HomePageLan, StartsInShareModeIdle)
{
    EXPECT_EQ(page->mode(), RtcMode::publish);
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->videoSource(), ShareVideoSource::screen);
    EXPECT_EQ(page->currentView(), share());
    EXPECT_EQ(share()->sourceList()->currentText(), "桌面");
    EXPECT_TRUE(share()->idleText()->isVisible());
    EXPECT_EQ(share()->toggleButton()->text(), "开始共享");
    EXPECT_TRUE(page->shareModeButton()->selected());
    EXPECT_FALSE(page->receiveModeButton()->selected());
    EXPECT_EQ(page->shareModeButton()->text(), "共享");
    EXPECT_EQ(page->receiveModeButton()->text(), "接收");
    EXPECT_EQ(page->receiveModeButton()->x() - page->shareModeButton()->geometry().right() - 1, 16);
}

TEST_F(HomePageLan, SourceChoiceWhileIdleIsKeptForTheNextStart)
{
    emit share()->sourceList()->activated(2);
    EXPECT_EQ(page->videoSource(), ShareVideoSource::cameraBack);
    EXPECT_EQ(page->server()->videoSource, ShareVideoSource::cameraBack);
    EXPECT_EQ(share()->sourceList()->currentText(), "摄像头（后置）");
    share()->inputs().onSourceChanged(std::nullopt);
    EXPECT_EQ(page->videoSource(), ShareVideoSource::cameraBack);
}

TEST_F(HomePageLan, ModeSwitchWithoutSessionIsImmediate)
{
    QTest::mouseClick(page->shareModeButton(), Qt::LeftButton); // the current mode: nothing
    EXPECT_FALSE(ModalDialog::openIn(page));
    EXPECT_EQ(page->mode(), RtcMode::publish);

    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_FALSE(ModalDialog::openIn(page));
    EXPECT_EQ(page->mode(), RtcMode::play);
    EXPECT_EQ(page->currentView(), receive());
    EXPECT_TRUE(page->receiveModeButton()->selected());

    QTest::mouseClick(page->shareModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(page->mode(), RtcMode::publish);
    EXPECT_EQ(page->currentView(), share());
}

TEST_F(HomePageLan, FailedStartLeavesThePageAsItWas)
{
    QTcpServer holder; // the signalling port is taken
    ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, 1986));
    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->mode(), RtcMode::publish);
    EXPECT_TRUE(share()->idleText()->isVisible());
    EXPECT_FALSE(share()->pinBadge()->isVisible());
    EXPECT_EQ(share()->toggleButton()->text(), "开始共享");
    EXPECT_EQ(page->renderer()->srcObject(), nullptr);
    runTask(page->server()->stop());
}

TEST_F(HomePageLan, StartStopAndRestartDrawsANewPin)
{
    // A second press while the start is under way is ignored: one session.
    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(page->busy());
    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    // A source chosen while the start captures is not taken.
    emit share()->sourceList()->activated(1);
    EXPECT_EQ(page->videoSource(), ShareVideoSource::screen);
    EXPECT_EQ(page->server()->videoSource, ShareVideoSource::screen);
    EXPECT_EQ(share()->sourceList()->currentText(), "桌面");
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    ASSERT_TRUE(page->isActive());
    EXPECT_FALSE(share()->sourceList()->isEnabled());
    ASSERT_TRUE(page->server()->pin.has_value());
    const QString first = *page->server()->pin;
    EXPECT_EQ(share()->pinBadge()->text(), "投屏码: " + first);
    EXPECT_TRUE(share()->pinBadge()->isVisible());
    EXPECT_EQ(share()->toggleButton()->text(), "停止共享");
    EXPECT_EQ(page->renderer()->srcObject(), page->server()->localStream);
    EXPECT_TRUE(page->renderer()->srcObject() != nullptr);

    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->renderer()->srcObject(), nullptr);
    EXPECT_TRUE(share()->idleText()->isVisible());
    EXPECT_FALSE(share()->pinBadge()->isVisible());

    startSharing();
    ASSERT_TRUE(page->server()->pin.has_value());
    EXPECT_EQ(share()->pinBadge()->text(), "投屏码: " + *page->server()->pin);
}

TEST_F(HomePageLan, SwitchingAwayFromAShareAsksFirst)
{
    startSharing();
    const QString pin = *page->server()->pin;

    // "取消" and a click outside leave everything as it was.
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ModalDialog* d = waitForDialog("switchDialog");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->titleLabel()->text(), "切换模式");
    EXPECT_TRUE(d->card()->findChild<QLabel*>() != nullptr);
    // Further presses are ignored while the dialog is up.
    page->shareModeButton()->click();
    press(d, "取消");
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(page->mode(), RtcMode::publish);
    EXPECT_TRUE(page->isActive());
    EXPECT_EQ(*page->server()->pin, pin);

    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    d = waitForDialog("switchDialog");
    ASSERT_TRUE(d);
    clickOutside(d);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(page->mode(), RtcMode::publish);
    EXPECT_TRUE(page->isActive());
    EXPECT_TRUE(share()->pinBadge()->isVisible());

    // "切换" stops the server, clears the preview and shows the list.
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    d = waitForDialog("switchDialog");
    ASSERT_TRUE(d);
    press(d, "切换");
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_EQ(page->mode(), RtcMode::play);
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->renderer()->srcObject(), nullptr);
    EXPECT_EQ(page->currentView(), receive());
    EXPECT_FALSE(ScreenServerProbe::httpServer(*page->server()));
}

TEST_F(HomePageLan, PinDialogOutcomes)
{
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    const DiscoveredDevice nobody{silentNeighbour(), QDateTime::currentDateTime()};

    struct Case {
        const char* name;
        QString typed;
        const char* action; // nullptr: click outside
    };
    for (const Case& c : {Case{"cancel", "123456", "取消"}, Case{"outside", "123456", nullptr},
                          Case{"empty", "", "连接"}, Case{"blanks", "   ", "连接"}}) {
        SCOPED_TRACE(c.name);
        receive()->inputs().onDeviceTap(nobody);
        ModalDialog* d = waitForDialog("pinDialog");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->titleLabel()->text(), "输入投屏码");
        auto* field = d->findChild<QLineEdit*>("pinField");
        ASSERT_TRUE(field);
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_TRUE(waitUntil([&] { return field->hasFocus(); }, 1000));
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
        field->setText(c.typed);
        if (c.action)
            press(d, QString::fromUtf8(c.action));
        else
            clickOutside(d);
        ASSERT_TRUE(waitUntil([&] { return idle(); }));
        EXPECT_FALSE(ScreenClientSeam(*page->client()).pc()) << "no connection attempt";
        EXPECT_FALSE(page->isActive());
    }
}

TEST_F(HomePageLan, FailedConnectionLeavesTheListOnScreen)
{
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    const DiscoveredDevice nobody{silentNeighbour(), QDateTime::currentDateTime()};
    receive()->inputs().onDeviceTap(nobody);
    ModalDialog* d = waitForDialog("pinDialog");
    ASSERT_TRUE(d);
    d->findChild<QLineEdit*>("pinField")->setText(" 123456 ");
    press(d, "连接");
    ASSERT_TRUE(waitUntil([&] { return idle() && !page->connecting(); }, 30000));
    EXPECT_TRUE(ScreenClientSeam(*page->client()).pc() != nullptr) << "an attempt was made";
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->mode(), RtcMode::play);
    EXPECT_FALSE(receive()->playingView()->isVisible());
}

// Two pages in one process on one host: one shares, the other finds it,
// is refused with a wrong PIN, views with the right one (typed with blanks),
// disconnects, and switches away from a running view.
TEST_F(HomePageLan, ShareFindViewDisconnectAndSwitch)
{
    startSharing();
    const QString pin = *page->server()->pin;

    auto* viewer = new ScreenShareHomePageState();
    viewer->resize(1200, 751);
    viewer->show();
    QTest::mouseClick(viewer->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }));
    ASSERT_TRUE(waitUntil([&] { return !viewer->receiveView()->tiles().isEmpty(); }, 5000));
    const QString address = viewer->receiveView()->tiles()[0]->device().ip;
    EXPECT_EQ(address, ownLanAddress());
    EXPECT_FALSE(viewer->receiveView()->emptyText()->isVisible());

    auto connectWith = [&](const QString& typed) {
        QTest::mouseClick(viewer->receiveView()->tiles()[0], Qt::LeftButton);
        ModalDialog* d = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (d = ModalDialog::openIn(viewer)) != nullptr; }, 3000));
        d->findChild<QLineEdit*>("pinField")->setText(typed);
        ThemedButton* ok = d->action("连接");
        ASSERT_TRUE(ok);
        QTest::mouseClick(ok, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !viewer->busy() && !viewer->connecting(); }, 30000));
    };

    const QString wrong = pin == "100000" ? "100001" : "100000";
    connectWith(wrong);
    EXPECT_FALSE(viewer->isActive());
    EXPECT_FALSE(viewer->receiveView()->playingView()->isVisible());

    connectWith("  " + pin + " ");
    EXPECT_TRUE(viewer->isActive());
    EXPECT_TRUE(viewer->receiveView()->playingView()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > 0; }, 20000)) << "remote picture";
    EXPECT_TRUE(waitUntil([&] { return viewer->receiveView()->overlay()->isVisible(); }, 5000));

    QTest::mouseClick(viewer->receiveView()->disconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }, 10000));
    EXPECT_FALSE(viewer->isActive());
    EXPECT_EQ(viewer->renderer()->srcObject(), nullptr);
    EXPECT_TRUE(viewer->receiveView()->deviceList()->isVisible());

    // View again, then switch to sharing: the dialog, then the idle share view.
    connectWith(pin);
    ASSERT_TRUE(viewer->isActive());
    QTest::mouseClick(viewer->shareModeButton(), Qt::LeftButton);
    ModalDialog* d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = ModalDialog::openIn(viewer)) != nullptr; }, 3000));
    QTest::mouseClick(d->action("切换"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !viewer->busy(); }, 10000));
    EXPECT_EQ(viewer->mode(), RtcMode::publish);
    EXPECT_FALSE(viewer->isActive());
    EXPECT_EQ(viewer->renderer()->srcObject(), nullptr);
    EXPECT_TRUE(viewer->shareView()->idleText()->isVisible());

    runTask(viewer->handleManualExit());
    delete viewer;
}

TEST_F(HomePageLan, ManualExitWhileSharingEndsEverythingWithTwoLines)
{
    startSharing();
    LogRecorder rec;
    runTask(page->handleManualExit());
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->renderer()->srcObject(), nullptr);
    const QStringList main = rec.messages("main");
    ASSERT_GE(main.size(), 2);
    EXPECT_EQ(main.first(), "业务层：接收到退出指令，开始释放 WebRTC 和 Socket...");
    EXPECT_EQ(main.last(), "业务层：资源释放完毕");
    EXPECT_FALSE(ScreenServerProbe::httpServer(*page->server()));
}

// The home page with its real services, on a host of the sandbox LAN (it
// listens for announcements on 0.0.0.0 and shares over the LAN).
#include "pages/mode_button.h"
#include "pages/publish_dialog.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "pages/screen_share_page.h"
#include "rtc/testing.h"
#include "services/publish_settings.h"
#include "services/screen_client.h"
#include "services/screen_server.h"
#include "services/http_probe.h"
#include "services/lan_env.h"
#include "services/server_probe.h"
#include "support/async_test.h"
#include "page_release.h"
#include "theme/theme.h"
#include "utils/log.h"
#include "widgets/buttons.h"
#include "widgets/modal_dialog.h"
#include "widgets/network_stats_overlay.h"
#include "widgets/transient_notice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QNetworkDatagram>
#include <QUdpSocket>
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
        QFile::remove(RecentSharers::defaultPath()); // nothing remembered from the tests before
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

    // A second page in this process, shown, switched to receive mode.
    static ScreenShareHomePageState* openViewerPage()
    {
        auto* viewer = new ScreenShareHomePageState();
        viewer->resize(1200, 751);
        viewer->show();
        QTest::mouseClick(viewer->receiveModeButton(), Qt::LeftButton);
        waitUntil([&] { return !viewer->busy(); });
        return viewer;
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

    // What the page's notice says now (empty when none is shown).
    static QString noticeOf(ScreenShareHomePageState* p) { return p->notice()->message(); }
    // The notice is laid over the page, at its bottom centre.
    static void expectNoticeAtBottomCentre(ScreenShareHomePageState* p)
    {
        TransientNotice* n = p->notice();
        ASSERT_TRUE(n->isVisible());
        EXPECT_EQ(n->parentWidget(), p);
        EXPECT_TRUE(n->window()->isVisible()) << "shown in the window";
        const QRect g = n->geometry();
        EXPECT_LE(std::abs(g.center().x() - p->width() / 2), 1);
        EXPECT_EQ(g.bottom() + 1, p->height() - TransientNotice::kBottomMargin);
        EXPECT_EQ(n->durationMs(), 4000);
    }

    // Taps `device` on `viewer`, types `typed` and presses "连接"; returns
    // once the attempt has ended.
    void connectWith(ScreenShareHomePageState* viewer, const DiscoveredDevice& device, const QString& typed,
                     int timeoutMs = 30000)
    {
        viewer->receiveView()->inputs().onDeviceTap(device);
        ModalDialog* d = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (d = ModalDialog::openIn(viewer)) != nullptr; }, 3000));
        d->findChild<QLineEdit*>("pinField")->setText(typed);
        ThemedButton* ok = d->action("连接");
        ASSERT_TRUE(ok);
        QTest::mouseClick(ok, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !viewer->busy() && !viewer->connecting(); }, timeoutMs));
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

// The cameras as they come and go while the view is open: "摄像头（后置）" can
// be chosen only with a second camera, and a back camera that goes leaves
// the front one chosen.
TEST_F(HomePageLan, CamerasPluggedInAndOutUpdateTheChoice)
{
    struct Unplugged {
        ~Unplugged() { rtc::testing::unplugAllTestCameras(); }
    } unplugged;
    rtc::testing::unplugAllTestCameras();
    auto backEnabled = [&] {
        auto* model = qobject_cast<QStandardItemModel*>(share()->sourceList()->model());
        return model && model->item(2)->isEnabled();
    };
    rtc::testing::TestCamera front {QStringLiteral("Integrated Camera"), QStringLiteral("/dev/video0")};
    rtc::testing::plugTestCamera(front);
    ASSERT_TRUE(waitUntil([&] { return share()->inputs().cameras.size() == 1; }, 5000));
    EXPECT_FALSE(backEnabled());
    emit share()->sourceList()->activated(1);
    EXPECT_EQ(share()->sourceChoice()->currentText(), "Integrated Camera");

    rtc::testing::TestCamera back {QStringLiteral("USB Camera"), QStringLiteral("/dev/video2")};
    const int backHandle = rtc::testing::plugTestCamera(back);
    ASSERT_TRUE(waitUntil([&] { return share()->inputs().cameras.size() == 2; }, 5000));
    EXPECT_TRUE(backEnabled());
    emit share()->sourceList()->activated(2);
    EXPECT_EQ(page->server()->videoSource, ShareVideoSource::cameraBack);
    EXPECT_EQ(share()->sourceChoice()->currentText(), "USB Camera");

    rtc::testing::unplugTestCamera(backHandle);
    ASSERT_TRUE(waitUntil([&] { return share()->inputs().cameras.size() == 1; }, 5000));
    EXPECT_FALSE(backEnabled());
    EXPECT_EQ(page->videoSource(), ShareVideoSource::cameraFront);
    EXPECT_EQ(page->server()->videoSource, ShareVideoSource::cameraFront);
    EXPECT_EQ(share()->sourceList()->currentText(), "摄像头（前置）");
}

// A shared window that its program closes ends the share, and says so.
TEST_F(HomePageLan, AClosedWindowEndsTheShareWithTheNotice)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the virtual desktop (DISPLAY)";
    QProcess program; // an X client with one window of its own
    program.start(QStringLiteral("xev"), {QStringLiteral("-geometry"), QStringLiteral("320x240+40+40")});
    ASSERT_TRUE(program.waitForStarted(5000));
    const QString title = QStringLiteral("Event Tester");
    auto windowEntry = [&] { return share()->sourceChoice()->findText(title); };
    ASSERT_TRUE(waitUntil([&] {
        share()->inputs().onSourcesOpening(); // what opening the drop-down does
        return windowEntry() >= 0;
    }, 5000)) << "the window is not offered";
    emit share()->sourceChoice()->activated(windowEntry());
    ASSERT_EQ(page->sourceId(), share()->sourceChoice()->itemData(windowEntry()).toString());
    startSharing();

    program.kill();
    program.waitForFinished(5000);
    EXPECT_TRUE(waitUntil([&] { return !page->isActive() && idle(); }, 10000)) << "the share went on";
    EXPECT_EQ(noticeOf(page), "共享的窗口已关闭");
    EXPECT_EQ(share()->toggleButton()->text(), "开始共享");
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

// A media server of the test's own on this host: it reads a request and
// answers `answer`, or never answers when it is empty.
class MediaServerStub : public QObject {
public:
    explicit MediaServerStub(QByteArray answer) : _answer(std::move(answer))
    {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    _received += s->readAll();
                    if (_received.contains("\r\n\r\nv=0") && !_answer.isEmpty())
                        s->write(_answer);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/whip/endpoint/a").arg(_server.serverPort()); }
    bool received() const { return !_received.isEmpty(); }

private:
    QTcpServer _server;
    QByteArray _answer;
    QByteArray _received;
};

// Publishing as the share view shows it: the entry's dialog sets the
// server, the state line follows the publish (under way, failed) and a
// failure brings the notice; the LAN share is not touched.
TEST_F(HomePageLan, PublishingShowsItsStateAndAFailureNotice)
{
    MediaServerStub silent {QByteArray()};
    MediaServerStub refusing {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    const QString settingsPath = publishSettingsPath();
    QFile::remove(settingsPath);

    // The entry opens the dialog; what it takes becomes the share's target.
    QTest::mouseClick(share()->publishButton(), Qt::LeftButton);
    PublishDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = page->findChild<PublishDialog*>()) != nullptr; }, 3000));
    dialog->urlEdit()->setText(silent.url());
    dialog->tokenEdit()->setText(QStringLiteral("secret-token"));
    QTest::mouseClick(dialog->publishButton(), Qt::LeftButton);
    ASSERT_TRUE(page->server()->publishTarget.has_value());
    EXPECT_EQ(page->server()->publishTarget->endpoint.toString(), silent.url());
    EXPECT_EQ(page->server()->publishTarget->token, "secret-token");
    EXPECT_EQ(loadPublishSettings(settingsPath).url, silent.url());
    EXPECT_TRUE(loadPublishSettings(settingsPath).token.isEmpty()); // "记住令牌" was not ticked
    testsupport::processPendingEvents();
    EXPECT_EQ(share()->publishStateLabel()->text(), "共享时发布到 127.0.0.1");

    startSharing();
    ASSERT_TRUE(waitUntil([&] { return silent.received(); }, 10000));
    testsupport::processPendingEvents();
    EXPECT_EQ(share()->publishStateLabel()->text(), "正在发布到 127.0.0.1…");
    EXPECT_TRUE(share()->publishStateLabel()->isVisible());

    // Another server, which refuses: the state line and the notice say so.
    page->setPublishTarget(WhipTarget {QUrl(refusing.url()), QString()});
    ASSERT_TRUE(waitUntil([&] { return page->server()->publisher->state() == WhipPublisher::State::failed; }, 10000));
    testsupport::processPendingEvents();
    EXPECT_EQ(share()->publishStateLabel()->text(), "无法发布到服务器 127.0.0.1");
    EXPECT_EQ(noticeOf(page), "无法发布到服务器");
    EXPECT_TRUE(page->isActive());
    EXPECT_TRUE(share()->pinBadge()->isVisible());

    // "停止发布" ends it: no state line any more.
    QTest::mouseClick(share()->publishButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (dialog = page->findChild<PublishDialog*>()) != nullptr; }, 3000));
    EXPECT_TRUE(dialog->stopButton()->isVisible());
    QTest::mouseClick(dialog->stopButton(), Qt::LeftButton);
    testsupport::processPendingEvents();
    EXPECT_FALSE(page->server()->publishTarget.has_value());
    EXPECT_FALSE(share()->publishStateLabel()->isVisible());
    QFile::remove(settingsPath);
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
    EXPECT_EQ(noticeOf(page), "无法开始共享");
    expectNoticeAtBottomCentre(page);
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
    EXPECT_FALSE(ScreenServerSeam(*page->server()).endpoint());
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
    // Nothing listens there: the notice names the address.
    EXPECT_EQ(noticeOf(page), "无法连接到 " + nobody.ip);
    expectNoticeAtBottomCentre(page);
    EXPECT_FALSE(receive()->connectingBar()->isVisible());
}

// Two pages in one process on one host: one shares, the other finds it,
// is refused with a wrong PIN, views with the right one (typed with blanks),
// disconnects, and switches away from a running view.
TEST_F(HomePageLan, ShareFindViewDisconnectAndSwitch)
{
    startSharing();
    const QString pin = *page->server()->pin;

    auto* viewer = openViewerPage();
    ASSERT_FALSE(viewer->busy());
    ASSERT_TRUE(waitUntil([&] { return !viewer->receiveView()->tiles().isEmpty(); }, 5000));
    const QString address = viewer->receiveView()->tiles()[0]->device().ip;
    EXPECT_EQ(address, ownLanAddress());
    EXPECT_FALSE(viewer->receiveView()->emptyText()->isVisible());

    auto connectWith = [&](const QString& typed) {
        ASSERT_FALSE(viewer->receiveView()->tiles().isEmpty());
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
    EXPECT_EQ(noticeOf(viewer), "投屏码错误");
    expectNoticeAtBottomCentre(viewer);
    EXPECT_EQ(noticeOf(page), "") << "the sharer's page says nothing";

    connectWith("  " + pin + " ");
    EXPECT_TRUE(viewer->isActive());
    EXPECT_TRUE(viewer->receiveView()->playingView()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > 0; }, 20000)) << "remote picture";
    ASSERT_NE(viewer->client()->remoteStream(), nullptr);
    EXPECT_EQ(viewer->renderer()->srcObject(), viewer->client()->remoteStream()) << "the page shows the sharer's stream";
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

namespace {

// A sharer on this host that answers every request on port 1986 with one
// fixed status: it stands in for refusals the real sharer gives only after
// long work (many viewers, many wrong PINs).
class RefusingSharer {
public:
    RefusingSharer(int status, QByteArray reason) : _status(status), _reason(std::move(reason))
    {
        listening = _server.listen(QHostAddress::AnyIPv4, 1986);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection())
                _serve(s);
        });
    }
    bool listening = false;
    int answered = 0;

private:
    void _serve(QTcpSocket* s)
    {
        auto* buffer = new QByteArray;
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            buffer->append(s->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray& line : buffer->left(end).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer->size() < end + 4 + length)
                return;
            buffer->clear();
            ++answered;
            s->write("HTTP/1.1 " + QByteArray::number(_status) + " " + _reason
                     + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(_reason.size())
                     + "\r\nConnection: close\r\n\r\n" + _reason);
            s->disconnectFromHost();
        });
    }

    QTcpServer _server;
    int _status;
    QByteArray _reason;
};

} // namespace

// Each refusal of the sharer has its own words; an answer that is none of
// them says that the sharer could not be reached. The list stays on screen.
TEST_F(HomePageLan, EachRefusalOfTheSharerIsNamed)
{
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    const DiscoveredDevice sharer{ownLanAddress(), QDateTime::currentDateTime()};
    struct Case {
        int status;
        QByteArray reason;
        QString notice;
    };
    const Case cases[] = {
        {403, "Forbidden", "投屏码错误"},
        {429, "Too Many Requests", "尝试次数过多，请稍后再试"},
        {503, "Too Many Viewers", "观看人数已满"},
        {500, "Internal Server Error", "无法连接到 " + sharer.ip},
        {404, "Not Found", "无法连接到 " + sharer.ip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        RefusingSharer refusing(c.status, c.reason);
        ASSERT_TRUE(refusing.listening);
        page->notice()->hide();
        connectWith(page, sharer, "123456");
        EXPECT_GE(refusing.answered, 1);
        EXPECT_EQ(noticeOf(page), c.notice);
        expectNoticeAtBottomCentre(page);
        EXPECT_FALSE(page->isActive());
        EXPECT_EQ(page->currentView(), receive());
        EXPECT_FALSE(receive()->playingView()->isVisible());
        EXPECT_FALSE(receive()->connectingBar()->isVisible());
    }
}

// The share view shows the server's count of viewers beside the PIN while
// sharing, and hides it at zero and when the share ends.
TEST_F(HomePageLan, ViewerCountFollowsTheServer)
{
    startSharing();
    QLabel* badge = share()->viewerBadge();
    EXPECT_FALSE(badge->isVisible()) << "hidden at zero";
    for (int n : {1, 3, 2}) {
        page->server()->viewerCount->set(n);
        EXPECT_TRUE(waitUntil([&] { return badge->isVisible() && share()->inputs().viewerCount == n; }))
            << n;
        EXPECT_EQ(badge->text(), QStringLiteral("正在观看: %1").arg(n));
    }
    page->server()->viewerCount->set(0);
    EXPECT_TRUE(waitUntil([&] { return !badge->isVisible(); }));

    page->server()->viewerCount->set(1);
    ASSERT_TRUE(waitUntil([&] { return badge->isVisible(); }));
    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_FALSE(page->isActive());
    EXPECT_FALSE(badge->isVisible()) << "not while idle";
}

// One of our viewers connecting and leaving: the share view's count follows.
TEST_F(HomePageLan, ViewerCountFollowsARealViewer)
{
    startSharing();
    QLabel* badge = share()->viewerBadge();
    EXPECT_FALSE(badge->isVisible());

    auto* viewer = openViewerPage();
    ASSERT_FALSE(viewer->busy());
    connectWith(viewer, DiscoveredDevice{ownLanAddress(), QDateTime::currentDateTime()}, *page->server()->pin);
    ASSERT_TRUE(viewer->isActive());
    EXPECT_TRUE(waitUntil([&] { return badge->isVisible(); }, 20000)) << "the viewer is not counted";
    EXPECT_EQ(badge->text(), "正在观看: 1");

    QTest::mouseClick(viewer->receiveView()->disconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !viewer->isActive(); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return !badge->isVisible(); }, 30000)) << "the viewer that left is still counted";
    EXPECT_EQ(page->server()->viewerCount->value(), 0);
    EXPECT_TRUE(page->isActive()) << "the share goes on";

    runTask(viewer->handleManualExit());
    delete viewer;
}

// A viewer whose sharer stops keeps the last picture, dimmed, while it tries
// again; at the end of its limit it goes back to its list with the notice,
// exactly as after "断开共享": the same release.
TEST_F(HomePageLan, AViewerWhoseSharerStopsTriesAgainThenGoesBackToItsList)
{
    startSharing();
    const QString pin = *page->server()->pin;

    auto* viewer = openViewerPage();
    ASSERT_FALSE(viewer->busy());
    ScreenClientSeam(*viewer->client()).setReconnectLimit(std::chrono::milliseconds(6000));
    connectWith(viewer, DiscoveredDevice{ownLanAddress(), QDateTime::currentDateTime()}, pin);
    ASSERT_TRUE(viewer->isActive());
    ASSERT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > 0; }, 20000)) << "remote picture";
    EXPECT_EQ(noticeOf(viewer), "");

    // Stop sharing; the viewer hears nothing more from its sharer.
    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle() && !page->isActive(); }, 20000));
    LogRecorder rec;
    ASSERT_TRUE(waitUntil([&] { return viewer->reconnecting(); }, 30000)) << "the viewer never noticed";
    EXPECT_TRUE(viewer->isActive());
    EXPECT_TRUE(viewer->receiveView()->playingView()->isVisible());
    QWidget* cover = viewer->receiveView()->reconnectCover();
    EXPECT_TRUE(cover->isVisible());
    EXPECT_EQ(cover->findChild<QLabel*>("reconnectText")->text(), "连接中断，正在重新连接…");
    EXPECT_EQ(noticeOf(viewer), "");

    ASSERT_TRUE(waitUntil([&] { return !viewer->isActive(); }, 30000)) << "the attempts never ended";
    EXPECT_EQ(noticeOf(viewer), "连接已断开");
    expectNoticeAtBottomCentre(viewer);
    EXPECT_EQ(viewer->mode(), RtcMode::play);
    EXPECT_TRUE(viewer->receiveView()->deviceList()->isVisible() || viewer->receiveView()->emptyText()->isVisible());
    EXPECT_FALSE(viewer->receiveView()->playingView()->isVisible());
    EXPECT_EQ(viewer->renderer()->srcObject(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*viewer->client()).pc(), nullptr) << "the connection was released";
    EXPECT_EQ(ScreenClientSeam(*viewer->client()).statsTimer(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*viewer->client()).pendingRequests(), 0);
    const QString kPrefix = QStringLiteral("===启动Lumenframe客户端");
    EXPECT_EQ(rec.messages("client"), (QStringList{kPrefix + "连接中断，正在重新连接 " + ownLanAddress(),
                                                   kPrefix + "重新连接失败 " + ownLanAddress()}));
    EXPECT_TRUE(rec.messages("main").isEmpty()) << rec.messages("main").join('\n').toStdString();

    // Nothing of the lost session stands in the way of the next one.
    startSharing();
    connectWith(viewer, DiscoveredDevice{ownLanAddress(), QDateTime::currentDateTime()}, *page->server()->pin);
    ASSERT_TRUE(viewer->isActive());
    const auto frames = viewer->renderer()->framesRendered();
    EXPECT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > frames; }, 20000)) << "remote picture";
    EXPECT_TRUE(viewer->receiveView()->playingView()->isVisible());
    EXPECT_FALSE(viewer->receiveView()->reconnectCover()->isVisible());

    runTask(viewer->handleManualExit());
    delete viewer;
}

// Wrong PINs from three addresses up to the limit of all addresses: the
// sharer draws a new PIN and shows it at once; the viewer already watching
// stays; a viewer on another host with the new PIN gets in at once.
TEST_F(HomePageLan, TooManyWrongPinsDrawANewPinAndLockNobodyOut)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the virtual desktop (DISPLAY)";
    startSharing();
    const QString old = *page->server()->pin;
    auto* viewer = openViewerPage();
    connectWith(viewer, DiscoveredDevice{ownLanAddress(), QDateTime::currentDateTime()}, old);
    ASSERT_TRUE(viewer->isActive());
    ASSERT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > 0; }, 20000));

    // Ten distinct wrong PINs from each of three addresses (each within its
    // own limit), the last one the thirtieth of all.
    int sent = 0;
    for (int from = 2; from <= 4; ++from) {
        for (int i = 0; i < 10; ++i) {
            QString guess = QString::number(100000 + sent * 7);
            if (guess == old)
                guess = QString::number(999999 - sent);
            const auto r = testsupport::rawHttp(
                "127.0.0.1", 1986,
                testsupport::postRequest("/exchange", R"({"pin":")" + guess.toUtf8() + R"(","sdp":"v=0"})"), 5000,
                false, QHostAddress(QStringLiteral("127.0.0.%1").arg(from)));
            ASSERT_EQ(r.status, 403) << from << ' ' << i;
            ++sent;
            if (sent < 30) {
                EXPECT_EQ(*page->server()->pin, old) << sent;
            }
        }
    }
    const QString renewed = *page->server()->pin;
    EXPECT_NE(renewed, old);
    ASSERT_TRUE(waitUntil([&] { return share()->pinBadge()->text() == "投屏码: " + renewed; }));
    EXPECT_TRUE(share()->pinBadge()->isVisible());
    EXPECT_EQ(noticeOf(page), "投屏码已更新");
    expectNoticeAtBottomCentre(page);

    // A viewer on another host with the new PIN.
    testsupport::RemoteRun watcher(2, QStringLiteral(LUMEN_LAN_PEER), {"watch", ownLanAddress(), renewed});
    EXPECT_TRUE(waitUntil([&] { return watcher.lines().contains("exchange 200 answer"); }, 30000))
        << watcher.lines().join(" | ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return !watcher.lines().filter(QRegularExpression("^decoded [1-9]")).isEmpty(); }, 30000))
        << watcher.lines().join(" | ").toStdString();
    // The viewer that was watching goes on, never interrupted.
    const auto frames = viewer->renderer()->framesRendered();
    EXPECT_TRUE(waitUntil([&] { return viewer->renderer()->framesRendered() > frames + 10; }, 10000));
    EXPECT_TRUE(viewer->isActive());
    EXPECT_FALSE(viewer->reconnecting());
    watcher.closeInput();
    watcher.waitForLine("left", 20000);

    runTask(viewer->handleManualExit());
    delete viewer;
}

// What the address dialog refuses, it says why, and nothing is sent.
TEST_F(HomePageLan, TheAddressDialogRefusesAllButAnAddress)
{
    QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    ThemedButton* enter = receive()->enterAddressButton();
    ASSERT_TRUE(enter->isVisible());
    EXPECT_EQ(enter->text(), "输入地址");
    struct Case {
        QString typed;
        QString message;
    };
    const Case cases[] = {
        {"", "请输入共享端的 IPv4 地址或主机名"},
        {"1.2.3", "这不是有效的 IPv4 地址或主机名"},
        {"http://x/", "只需输入地址，不要包含 http://、路径或用户名"},
        {"a@b", "只需输入地址，不要包含 http://、路径或用户名"},
        {"host:80", "端口只能是 1986，也可以不写"},
        {QString(5000, 'a'), "地址太长"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.left(20).toStdString());
        QTest::mouseClick(enter, Qt::LeftButton);
        ModalDialog* d = waitForDialog("addressDialog");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->titleLabel()->text(), "输入地址");
        auto* field = d->findChild<QLineEdit*>("addressField");
        ASSERT_TRUE(field);
        EXPECT_TRUE(waitUntil([&] { return field->hasFocus(); }, 1000));
        QTest::keyClicks(field, "10.0.0.7");
        EXPECT_TRUE(d->action("下一步")->isEnabled()) << "an address goes on";
        field->setText(c.typed);
        auto* message = d->findChild<QLabel*>("addressMessage");
        EXPECT_TRUE(message->isVisible());
        EXPECT_EQ(message->text(), c.message);
        EXPECT_FALSE(d->action("下一步")->isEnabled());
        QTest::mouseClick(d->action("下一步"), Qt::LeftButton);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(ModalDialog::openIn(page), d) << "the dialog went on";
        EXPECT_FALSE(page->connecting());
        EXPECT_EQ(ScreenClientSeam(*page->client()).pc(), nullptr);
        EXPECT_EQ(ScreenClientSeam(*page->client()).pendingRequests(), 0);
        press(d, "取消");
        ASSERT_TRUE(waitUntil([&] { return idle() && !ModalDialog::openIn(page); }));
    }
    EXPECT_TRUE(page->recentSharers().entries().empty());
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
    EXPECT_FALSE(ScreenServerSeam(*page->server()).endpoint());
}

// Another program holds the discovery port, so that the page's viewing
// service cannot listen: the page says so once and shares all the same.
class HomePageDiscoveryPortTakenLan : public HomePageLan {
protected:
    void SetUp() override
    {
        if (!onSandboxLan())
            GTEST_SKIP() << "needs a sandbox LAN host";
        // Bound without address reuse, before the page: its bind then fails.
        ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 8888, QAbstractSocket::DontShareAddress))
            << holder.errorString().toStdString();
        HomePageLan::SetUp();
    }

    QUdpSocket holder;
    LogRecorder console; // from before the page's creation
};

TEST_F(HomePageDiscoveryPortTakenLan, SharingWorksWhileTheDiscoveryPortIsTaken)
{
    ASSERT_TRUE(waitUntil([&] { return console.contains("cannot listen on UDP port 8888"); }, 5000))
        << console.lines().join('\n').toStdString();
    EXPECT_FALSE(ScreenClientSeam(*page->client()).listening());
    EXPECT_EQ(console.count("cannot listen on UDP port 8888"), 1);

    startSharing();
    ASSERT_TRUE(page->server()->pin.has_value());
    EXPECT_EQ(share()->pinBadge()->text(), "投屏码: " + *page->server()->pin);
    EXPECT_EQ(page->renderer()->srcObject(), page->server()->localStream);
    // Announced: the holder of the port hears this host's announcement.
    const QString own = ownLanAddress();
    QByteArray heard;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (holder.hasPendingDatagrams()) {
                const QNetworkDatagram d = holder.receiveDatagram();
                if (d.data().contains(own.toUtf8()))
                    heard = d.data();
            }
            return !heard.isEmpty();
        },
        5000));
    // The endpoint answers: a wrong PIN is refused as such.
    const QString wrong = *page->server()->pin == "100000" ? "100001" : "100000";
    const testsupport::HttpResult r = testsupport::rawHttp(
        own, 1986, testsupport::postRequest("/exchange", "{\"pin\":\"" + wrong.toUtf8() + "\",\"sdp\":\"v=0\"}"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "PIN error");

    QTest::mouseClick(share()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->renderer()->srcObject(), nullptr);
}

namespace {

// A sharer on another host of the LAN that accepts connections on port 1986
// and never answers.
class SilentSharer {
public:
    SilentSharer()
    {
        const int own = qEnvironmentVariableIntValue("LUMEN_LAN_HOST");
        const int host = own == 2 ? 1 : 2;
        const QString tool = qEnvironmentVariable("LAN_SANDBOX_TOOL");
        _run.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_run, &QProcess::readyReadStandardOutput, [this] { _out += _run.readAllStandardOutput(); });
        _run.start(tool, {"--name", qEnvironmentVariable("LAN_SANDBOX"), "exec", QString::number(host),
                          QStringLiteral(LUMEN_SILENT_PEER)});
        ready = waitUntil([&] { return _out.contains("READY\n"); }, 10000);
        QProcess ip;
        ip.start(tool, {"--name", qEnvironmentVariable("LAN_SANDBOX"), "ip", QString::number(host)});
        ip.waitForFinished(10000);
        address = QString::fromUtf8(ip.readAllStandardOutput()).trimmed();
    }
    ~SilentSharer()
    {
        _run.closeWriteChannel();
        if (!_run.waitForFinished(5000))
            _run.kill();
    }
    int accepted() const { return static_cast<int>(_out.count("ACCEPTED ")); }
    int closed() const { return static_cast<int>(_out.count("CLOSED ")); }

    bool ready = false;
    QString address;

private:
    QProcess _run;
    QByteArray _out;
};

} // namespace

class HomePageAttemptLan : public HomePageLan {
protected:
    // Taps the device, types a PIN and presses "连接"; returns once the
    // attempt has reached the sharer.
    void startAttempt(const DiscoveredDevice& device)
    {
        receive()->inputs().onDeviceTap(device);
        ModalDialog* d = waitForDialog("pinDialog");
        ASSERT_TRUE(d);
        d->findChild<QLineEdit*>("pinField")->setText("123456");
        press(d, "连接");
        ASSERT_TRUE(waitUntil([&] { return page->connecting() && silent.accepted() > 0; }, 10000));
    }
    void toReceiveMode()
    {
        QTest::mouseClick(page->receiveModeButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return idle() && page->mode() == RtcMode::play; }));
    }
    int pendingRequests() { return ScreenClientSeam(*page->client()).pendingRequests(); }

    SilentSharer silent;
};

// A sharer that never answers holds neither the page nor the viewer: the
// controls work while the attempt waits, and the attempt ends by itself at
// its time limit with the device list on screen.
TEST_F(HomePageAttemptLan, ASilentSharerReleasesTheControls)
{
    ASSERT_TRUE(silent.ready);
    toReceiveMode();
    startAttempt(DiscoveredDevice{silent.address, QDateTime::currentDateTime()});
    EXPECT_FALSE(page->busy()) << "the controls are held while the attempt waits";
    EXPECT_GE(pendingRequests(), 1);

    EXPECT_TRUE(receive()->connectingBar()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !page->connecting(); }, 60000)) << "the attempt never ended";
    EXPECT_FALSE(page->isActive());
    EXPECT_EQ(page->mode(), RtcMode::play);
    EXPECT_FALSE(receive()->playingView()->isVisible());
    EXPECT_FALSE(receive()->connectingBar()->isVisible());
    // No answer in time: the notice names the address.
    EXPECT_EQ(noticeOf(page), "无法连接到 " + silent.address);
    expectNoticeAtBottomCentre(page);
    EXPECT_TRUE(waitUntil([&] { return silent.closed() >= 1; }, 10000));
}

// An attempt under way ends at once, its requests aborted, by a mode switch
// (which needs no confirmation, as no session runs), by "断开共享", by a new
// attempt, and by closing the window.
TEST_F(HomePageAttemptLan, AnAttemptUnderWayIsCancelledByEveryControl)
{
    ASSERT_TRUE(silent.ready);
    const DiscoveredDevice sharer{silent.address, QDateTime::currentDateTime()};
    struct Case {
        const char* what;
        std::function<void()> cancel;
        RtcMode modeAfter;
    };
    const Case cases[] = {
        {"mode switch",
         [&] {
             QTest::mouseClick(page->shareModeButton(), Qt::LeftButton);
             ASSERT_TRUE(waitUntil([&] { return idle(); }));
             EXPECT_FALSE(ModalDialog::openIn(page)) << "no confirmation without a session";
         },
         RtcMode::publish},
        {"disconnect",
         [&] {
             receive()->inputs().onDisconnect();
             ASSERT_TRUE(waitUntil([&] { return idle(); }));
         },
         RtcMode::play},
        {"another attempt",
         [&] {
             const int before = silent.accepted();
             startAttempt(sharer);
             ASSERT_TRUE(waitUntil([&] { return silent.accepted() > before; }));
             EXPECT_TRUE(page->connecting());
             // The first attempt's connection was closed; the second goes on.
             EXPECT_TRUE(waitUntil([&] { return silent.closed() >= before; }, 10000));
             receive()->inputs().onDisconnect();
             ASSERT_TRUE(waitUntil([&] { return idle(); }));
         },
         RtcMode::play},
        {"the button on screen",
         [&] {
             // The list stays on screen during the attempt, with a bar that
             // names the address and offers "断开共享".
             EXPECT_TRUE(receive()->deviceList()->isVisible() || receive()->emptyText()->isVisible());
             EXPECT_FALSE(receive()->playingView()->isVisible());
             ASSERT_TRUE(receive()->connectingBar()->isVisible());
             EXPECT_EQ(receive()->connectingText()->text(), "正在连接 " + sharer.ip);
             EXPECT_EQ(receive()->cancelButton()->text(), "断开共享");
             QTest::mouseClick(receive()->cancelButton(), Qt::LeftButton);
             ASSERT_TRUE(waitUntil([&] { return idle() && !page->connecting(); }));
             EXPECT_FALSE(receive()->connectingBar()->isVisible());
         },
         RtcMode::play},
        {"window closed",
         [&] {
             LogRecorder rec;
             runTask(page->handleManualExit());
             EXPECT_EQ(rec.messages("main").last(), "业务层：资源释放完毕");
         },
         RtcMode::play},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (page->mode() != RtcMode::play)
            toReceiveMode();
        startAttempt(sharer);
        ASSERT_TRUE(idle());
        c.cancel();
        EXPECT_FALSE(page->connecting());
        EXPECT_EQ(pendingRequests(), 0) << "a request went on after the attempt was cancelled";
        EXPECT_EQ(ScreenClientSeam(*page->client()).pc(), nullptr);
        EXPECT_FALSE(page->isActive());
        EXPECT_EQ(page->mode(), c.modeAfter);
        EXPECT_EQ(noticeOf(page), "") << "a cancelled attempt says nothing";
        EXPECT_TRUE(waitUntil([&] { return silent.closed() == silent.accepted(); }, 10000))
            << silent.accepted() << " accepted, " << silent.closed() << " closed";
    }
}

namespace {

// Runs a command on a host of the sandbox LAN; true when it succeeded.
bool runOnHost(int host, const QStringList& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
            QStringList{"--name", qEnvironmentVariable("LAN_SANDBOX"), "exec", QString::number(host)} + command);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// An impairment of this sandbox host's link (scripts/impair-link.sh, run
// inside the host), taken away when it goes.
class Impairment {
public:
    explicit Impairment(const QStringList& how) : _host(qEnvironmentVariableIntValue("LUMEN_LAN_HOST"))
    {
        on = runOnHost(_host, QStringList{QStringLiteral(LUMEN_SOURCE_DIR "/scripts/impair-link.sh")} + how);
    }
    ~Impairment() { clear(); }
    void clear()
    {
        if (std::exchange(on, false))
            runOnHost(_host, {QStringLiteral(LUMEN_SOURCE_DIR "/scripts/impair-link.sh"), "--clear"});
    }
    bool on = false;

private:
    int _host;
};

// A share session of the real server on another host (tests/services/share_host.cpp).
class RemoteSharer {
public:
    explicit RemoteSharer(int host)
    {
        _run.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_run, &QProcess::readyReadStandardOutput, [this] { _out += _run.readAllStandardOutput(); });
        _run.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
                   {"--name", qEnvironmentVariable("LAN_SANDBOX"), "exec", QString::number(host), "env",
                    "DISPLAY=" + qEnvironmentVariable("DISPLAY"), QStringLiteral(LUMEN_SHARE_HOST)});
        waitUntil([&] { return _out.contains("READY ") && _out.indexOf('\n', _out.indexOf("READY ")) > 0; }, 30000);
        const qsizetype at = _out.indexOf("READY ");
        if (at >= 0) {
            const QList<QByteArray> f = _out.mid(at, _out.indexOf('\n', at) - at).split(' ');
            address = QString::fromUtf8(f.value(1));
            pin = QString::fromUtf8(f.value(2));
        }
    }
    ~RemoteSharer()
    {
        _run.closeWriteChannel(); // ends the session
        if (!_run.waitForFinished(15000))
            _run.kill();
    }
    QString address;
    QString pin;
    QString output() const { return QString::fromUtf8(_out); }

private:
    QProcess _run;
    QByteArray _out;
};

} // namespace

// A sharer on another host of the LAN, seen from this host: its entry in the
// list while it announces itself.
class HomePageLinkLan : public HomePageLan {
protected:
    void SetUp() override
    {
        HomePageLan::SetUp();
        if (IsSkipped())
            return;
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the virtual desktop (DISPLAY)";
    }
    static int otherHost() { return qEnvironmentVariableIntValue("LUMEN_LAN_HOST") == 2 ? 1 : 2; }
    void toReceiveMode(ScreenShareHomePageState* p)
    {
        QTest::mouseClick(p->receiveModeButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !p->busy() && p->mode() == RtcMode::play; }));
    }
    // Types `pin` into the PIN dialog that is open on `p` and connects.
    void typePin(ScreenShareHomePageState* p, const QString& pin)
    {
        ModalDialog* d = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (d = ModalDialog::openIn(p)) && d->objectName() == "pinDialog"; }, 10000));
        d->findChild<QLineEdit*>("pinField")->setText(pin);
        QTest::mouseClick(d->action("连接"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !p->busy() && !p->connecting(); }, 30000));
    }
    bool pictureMoves(ScreenShareHomePageState* p, int timeoutMs = 20000)
    {
        const auto frames = p->renderer()->framesRendered();
        return waitUntil([&] { return p->renderer()->framesRendered() > frames + 5; }, timeoutMs);
    }
};

// With UDP port 8888 dropped on this host no sharer is listed, and one is
// reached by its typed address; it is remembered, and after a restart of the
// viewer listed under "最近连接", greyed, and reached from there; its × forgets it.
TEST_F(HomePageLinkLan, ATypedAddressConnectsWithoutAnnouncementsAndIsRemembered)
{
    Impairment noBroadcasts({"--block-udp", "8888"});
    ASSERT_TRUE(noBroadcasts.on);
    RemoteSharer sharer(otherHost());
    ASSERT_FALSE(sharer.pin.isEmpty()) << "the sharer did not start: " << sharer.output().toStdString();
    toReceiveMode(page);
    EXPECT_FALSE(waitUntil([&] { return receive()->listedAddresses().contains(sharer.address); }, 3000))
        << "its announcements still arrive";
    EXPECT_TRUE(receive()->emptyText()->isVisible());

    QTest::mouseClick(receive()->enterAddressButton(), Qt::LeftButton);
    ModalDialog* d = waitForDialog("addressDialog");
    ASSERT_TRUE(d);
    auto* field = d->findChild<QLineEdit*>("addressField");
    QTest::keyClicks(field, sharer.address + ":1986");
    EXPECT_FALSE(d->findChild<QLabel*>("addressMessage")->isVisible());
    ASSERT_TRUE(d->action("下一步")->isEnabled());
    QTest::mouseClick(d->action("下一步"), Qt::LeftButton);
    typePin(page, sharer.pin);
    ASSERT_TRUE(page->isActive()) << noticeOf(page).toStdString();
    EXPECT_TRUE(pictureMoves(page)) << "remote picture";
    ASSERT_EQ(page->recentSharers().entries(), (std::vector<RecentSharer>{{sharer.address, sharer.address}}));
    QTest::mouseClick(receive()->disconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle() && !page->isActive(); }, 10000));

    // The viewer starts again: the sharer is listed as remembered, greyed
    // while it is not heard.
    runTask(page->handleManualExit());
    delete page;
    page = new ScreenShareHomePageState();
    page->resize(1200, 751);
    page->show();
    toReceiveMode(page);
    ASSERT_EQ(receive()->recentTiles().size(), 1);
    DeviceTile* tile = receive()->recentTiles().front();
    EXPECT_TRUE(receive()->recentHeading()->isVisible());
    EXPECT_EQ(receive()->recentHeading()->text(), "最近连接");
    EXPECT_EQ(tile->title(), sharer.address);
    EXPECT_TRUE(tile->greyed());
    EXPECT_TRUE(receive()->deviceList()->isVisible());
    QTest::mouseClick(tile, Qt::LeftButton);
    typePin(page, sharer.pin);
    ASSERT_TRUE(page->isActive()) << noticeOf(page).toStdString();
    EXPECT_TRUE(pictureMoves(page)) << "remote picture";
    QTest::mouseClick(receive()->disconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return idle() && !page->isActive(); }, 10000));

    // Heard again, it is no longer greyed; its × forgets it for good.
    noBroadcasts.clear();
    ASSERT_TRUE(waitUntil([&] {
        return receive()->recentTiles().size() == 1 && !receive()->recentTiles().front()->greyed();
    }, 10000));
    QTest::mouseClick(receive()->recentTiles().front()->removeButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return receive()->recentTiles().isEmpty(); }));
    EXPECT_FALSE(receive()->recentHeading()->isVisible());
    EXPECT_TRUE(RecentSharers().entries().empty()) << "forgotten in the settings too";
}

// One table of outages of a viewing session (this host views, the other
// shares): the link cut for a while and given back, longer than the
// viewer's limit, the sharer restarted with a new PIN, and "断开共享" while
// the viewer tries again.
class HomePageOutageLan : public HomePageLinkLan {};

TEST_F(HomePageOutageLan, TheViewerComesBackByItselfOrSaysWhyNot)
{
    enum class End { pictureBack, lost, newPin, stopped };
    struct Case {
        const char* name;
        int cutMs;                       // 0: the sharer restarts instead
        std::chrono::milliseconds limit; // how long the viewer tries
        End end;
    };
    using namespace std::chrono_literals;
    const Case cases[] = {
        {"cut for 2 s", 2000, 120s, End::pictureBack},
        {"cut for 10 s", 10000, 120s, End::pictureBack},
        {"cut for 60 s", 60000, 120s, End::pictureBack},
        {"cut for longer than the limit", 30000, 12s, End::lost},
        {"sharer restarted with a new PIN", 0, 120s, End::newPin},
        {"断开共享 while trying again", 15000, 120s, End::stopped},
    };
    auto sharer = std::make_unique<RemoteSharer>(otherHost());
    ASSERT_FALSE(sharer->pin.isEmpty()) << sharer->output().toStdString();
    toReceiveMode(page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenClientSeam(*page->client()).setReconnectLimit(c.limit);
        connectWith(page, DiscoveredDevice{sharer->address, QDateTime::currentDateTime()}, sharer->pin);
        ASSERT_TRUE(page->isActive()) << noticeOf(page).toStdString();
        ASSERT_TRUE(pictureMoves(page)) << "remote picture";
        page->notice()->hide();

        if (c.end == End::newPin) {
            sharer.reset(); // its session ends
            sharer = std::make_unique<RemoteSharer>(otherHost());
            ASSERT_FALSE(sharer->pin.isEmpty()) << sharer->output().toStdString();
            // The viewer tries again with the PIN it has, and is refused.
            ModalDialog* d = nullptr;
            ASSERT_TRUE(waitUntil([&] { return (d = ModalDialog::openIn(page)) && d->objectName() == "pinDialog"; },
                                  60000))
                << "no PIN dialog";
            auto* message = d->findChild<QLabel*>("pinMessage");
            ASSERT_TRUE(message);
            EXPECT_EQ(message->text(), "投屏码已更改");
            typePin(page, sharer->pin);
            ASSERT_TRUE(page->isActive()) << noticeOf(page).toStdString();
            EXPECT_TRUE(pictureMoves(page)) << "no picture with the new PIN";
        } else {
            QElapsedTimer cutFor;
            cutFor.start();
            Impairment cut({"--cut"});
            ASSERT_TRUE(cut.on);
            if (c.cutMs >= 10000) {
                ASSERT_TRUE(waitUntil([&] { return page->reconnecting(); }, 10000)) << "the loss went unnoticed";
                EXPECT_TRUE(receive()->reconnectCover()->isVisible());
                EXPECT_TRUE(page->isActive());
            }
            if (c.end == End::stopped) {
                QTest::mouseClick(receive()->disconnectButton(), Qt::LeftButton);
                ASSERT_TRUE(waitUntil([&] { return idle() && !page->isActive(); }, 5000));
                EXPECT_FALSE(page->client()->reconnecting());
                EXPECT_EQ(ScreenClientSeam(*page->client()).pendingRequests(), 0);
                EXPECT_EQ(ScreenClientSeam(*page->client()).pc(), nullptr);
                EXPECT_TRUE(receive()->deviceList()->isVisible() || receive()->emptyText()->isVisible());
                cut.clear();
                // No attempt follows, not even once the sharer is heard again.
                EXPECT_FALSE(waitUntil([&] {
                    return ScreenClientSeam(*page->client()).pendingRequests() > 0 || page->client()->reconnecting();
                }, 5000));
                EXPECT_EQ(noticeOf(page), "");
                continue;
            }
            if (c.end == End::lost) {
                ASSERT_TRUE(waitUntil([&] { return !page->isActive(); }, int(c.limit.count()) + 20000))
                    << "the viewer never gave up";
                EXPECT_LT(cutFor.elapsed(), c.cutMs) << "the link came back before the viewer gave up";
                EXPECT_EQ(noticeOf(page), "连接已断开");
                EXPECT_FALSE(receive()->playingView()->isVisible());
                EXPECT_EQ(ScreenClientSeam(*page->client()).pc(), nullptr);
                continue;
            }
            // The outage lasts its time, then the link is back.
            EXPECT_FALSE(waitUntil([&] { return !page->isActive(); }, int(c.cutMs - cutFor.elapsed())))
                << "the session ended during the outage";
            cut.clear();
            EXPECT_TRUE(pictureMoves(page, 30000)) << "the picture did not come back";
            EXPECT_TRUE(waitUntil([&] { return !page->reconnecting(); }, 10000));
            EXPECT_FALSE(receive()->reconnectCover()->isVisible());
            EXPECT_EQ(ModalDialog::openIn(page), nullptr) << "a PIN was asked for";
            EXPECT_TRUE(page->isActive());
            EXPECT_EQ(noticeOf(page), "");
        }
        QTest::mouseClick(receive()->disconnectButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return idle() && !page->isActive(); }, 10000));
    }
}

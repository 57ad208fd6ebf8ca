// The launch requests of the command line on the real home page, on a host of
// the sandbox LAN (the page listens for sharers and shares over the LAN; the
// virtual desktop of scripts/test.sh is what a screen share captures).
#include "app/launch.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "pages/page_release.h"
#include "pages/screen_share_page.h"
#include "rtc/rtc.h"
#include "services/screen_client.h"
#include "services/recent_sharers.h"
#include "services/screen_server.h"
#include "support/async_test.h"
#include "theme/theme.h"
#include "widgets/buttons.h"
#include "widgets/modal_dialog.h"
#include "x_desktop.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace lumen;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

bool onSandboxLan() { return !qEnvironmentVariableIsEmpty("LUMEN_LAN_HOST") && !qEnvironmentVariableIsEmpty("LAN_SANDBOX"); }

QString lanHostIp(int host)
{
    QProcess p;
    p.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
            {"--name", qEnvironmentVariable("LAN_SANDBOX"), "ip", QString::number(host)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class LaunchLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onSandboxLan())
            GTEST_SKIP() << "needs a sandbox LAN host";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "needs the virtual desktop (scripts/test.sh)";
        AppTheme::apply(AppTheme::dark());
        page = new ScreenShareHomePageState();
        page->resize(1200, 751);
        page->show();
    }
    void TearDown() override
    {
        if (page) {
            runTask(page->handleManualExit());
            // The next test binds the same ports: the services' release ends first.
            const auto services = pagetest::releasedLater(page);
            delete page;
            EXPECT_TRUE(pagetest::released(services)) << "the page's services were never released";
        }
        rtc::setTestCameraEnabled(false);
    }
    bool idle() const { return !page->busy(); }

    ScreenShareHomePageState* page = nullptr;
};

// The real program on another host of the LAN, run from a directory of its
// own (its log goes there).
class RemoteProgram {
public:
    RemoteProgram(int host, const QStringList& args)
    {
        QFile::copy(QStringLiteral(LUMEN_BINARY), _dir.path() + "/lumenframe");
        _p.setProcessChannelMode(QProcess::MergedChannels);
        _p.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
                 QStringList{"--name", qEnvironmentVariable("LAN_SANDBOX"), "exec", QString::number(host),
                             _dir.path() + "/lumenframe"}
                     + args);
        _p.waitForStarted(10000);
    }
    ~RemoteProgram()
    {
        _p.terminate();
        if (!_p.waitForFinished(10000)) {
            _p.kill();
            _p.waitForFinished(5000);
        }
    }
    QString output() { return _out += QString::fromUtf8(_p.readAll()); }
    bool running() const { return _p.state() == QProcess::Running; }
    QString log() const
    {
        QFile f(_dir.path() + "/logs/app_logs.txt");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir _dir;
    QProcess _p;
    QString _out;
};

} // namespace

TEST_F(LaunchLan, ShareStartsTheChosenSourceAndShowsThePin)
{
    rtc::setTestCameraEnabled(true); // stands in for the cameras
    for (ShareVideoSource source : {ShareVideoSource::cameraBack, ShareVideoSource::screen,
                                    ShareVideoSource::cameraFront}) {
        SCOPED_TRACE(toString(source).toStdString());
        ScreenServerUI* share = page->shareView();
        startSharingAtLaunch(*page, source);
        ASSERT_TRUE(waitUntil([&] { return page->isActive() && idle(); }, 30000));
        EXPECT_EQ(page->videoSource(), source);
        EXPECT_EQ(page->server()->videoSource, source);
        EXPECT_EQ(share->sourceList()->currentText(), ScreenServerUI::sourceText(source));
        ASSERT_TRUE(page->server()->pin.has_value());
        EXPECT_EQ(share->pinBadge()->text(), "投屏码: " + *page->server()->pin);
        EXPECT_TRUE(share->pinBadge()->isVisible());
        EXPECT_EQ(share->toggleButton()->text(), "停止共享");
        EXPECT_NE(page->renderer()->srcObject(), nullptr);
        // A second request while sharing changes nothing.
        const QString pin = *page->server()->pin;
        startSharingAtLaunch(*page, ShareVideoSource::screen);
        spin(300);
        EXPECT_EQ(page->server()->pin, pin);
        EXPECT_EQ(page->videoSource(), source);

        QTest::mouseClick(share->toggleButton(), Qt::LeftButton); // stop, for the next source
        ASSERT_TRUE(waitUntil([&] { return !page->isActive() && idle(); }, 20000));
    }
}

// --share monitor:N --quality Q: the share view's drop-down entry of that
// monitor and the quality are chosen, and what is shared is that monitor
// (two monitors of different sizes, each its own colour); a monitor that
// the layout does not have starts nothing.
TEST_F(LaunchLan, ShareOfAMonitorSharesThatMonitorAtTheQualityAsked)
{
    struct MonitorsRestored {
        ~MonitorsRestored() { rtctest::clearMonitors(); }
    } restore;
    const rtctest::MonitorArea left {0, 0, 1280, 1080}, right {1280, 0, 640, 480};
    ASSERT_TRUE(rtctest::setMonitors({left, right}));
    rtctest::paintDesktopArea(left, 0xc04020);
    rtctest::paintDesktopArea(right, 0x2040c0);
    ScreenServerUI* share = page->shareView();
    ASSERT_TRUE(waitUntil([&] {
        share->inputs().onSourcesOpening(); // the layout changed since the page listed it
        return share->sourceChoice()->count() >= 3;
    }, 5000));

    startSharingAtLaunch(*page, parseCommandLine({"lumenframe", "--share", "monitor:3"}));
    spin(300);
    EXPECT_FALSE(page->isActive()) << "a monitor the layout does not have was shared";

    startSharingAtLaunch(*page, parseCommandLine({"lumenframe", "--share", "monitor:2", "--quality", "saver"}));
    ASSERT_TRUE(waitUntil([&] { return page->isActive() && idle(); }, 30000));
    EXPECT_EQ(page->quality(), ShareQuality::saver);
    EXPECT_EQ(page->server()->quality, ShareQuality::saver);
    EXPECT_EQ(share->sourceChoice()->currentText(), "屏幕 2 (640×480)");
    EXPECT_EQ(share->qualityList()->currentText(), "省流");
    ASSERT_TRUE(waitUntil([&] { return !page->renderer()->currentFrame().isNull(); }, 8000));
    const QImage frame = page->renderer()->currentFrame();
    const QColor centre = frame.pixelColor(frame.width() / 2, frame.height() / 2);
    EXPECT_NEAR(centre.red(), 0x20, 12);
    EXPECT_NEAR(centre.green(), 0x40, 12);
    EXPECT_NEAR(centre.blue(), 0xc0, 12);
    EXPECT_NEAR(double(frame.width()) / frame.height(), 640.0 / 480.0, 0.02);
}

TEST_F(LaunchLan, ViewOpensThePinDialogOfThatHostOnceItIsListed)
{
    const QString sharerIp = lanHostIp(2);
    const QString otherIp = lanHostIp(3);
    ASSERT_FALSE(sharerIp.isEmpty());
    ASSERT_FALSE(otherIp.isEmpty());

    // Asked for before the sharer runs: the receive view opens, no dialog yet.
    viewAtLaunch(*page, sharerIp);
    ASSERT_TRUE(waitUntil([&] { return page->mode() == RtcMode::play && idle(); }));
    EXPECT_EQ(page->currentView(), page->receiveView());

    // Another sharer is listed first: the real program, started with
    // --share screen on host 3. It is not the one asked for.
    RemoteProgram other(3, {"--share", "screen"});
    ASSERT_TRUE(waitUntil([&] { return page->receiveView()->listedAddresses().contains(otherIp); }, 60000))
        << other.output().toStdString();
    spin(1000);
    EXPECT_EQ(ModalDialog::openIn(page), nullptr);
    EXPECT_TRUE(other.log().contains("===启动Lumenframe服务端===")) << other.log().toStdString();

    // The sharer asked for starts on host 2 and tells its PIN on its output.
    QProcess sharer;
    sharer.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
                 {"--name", qEnvironmentVariable("LAN_SANDBOX"), "exec", "2", LUMEN_SHARE_HOST});
    QString output;
    QStringList words; // "READY <ip> <pin>" among its log lines
    ASSERT_TRUE(waitUntil([&] {
        output += QString::fromUtf8(sharer.readAllStandardOutput());
        for (const QString& line : output.split('\n'))
            if (line.startsWith("READY "))
                words = line.trimmed().split(' ');
        return !words.isEmpty();
    }, 60000)) << output.toStdString();
    ASSERT_EQ(words.size(), 3) << output.toStdString();
    ASSERT_EQ(words[1], sharerIp);
    const QString pin = words[2];

    ModalDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = ModalDialog::openIn(page)) != nullptr; }, 10000));
    EXPECT_EQ(dialog->objectName(), "pinDialog");
    EXPECT_EQ(dialog->titleLabel()->text(), "输入投屏码");
    EXPECT_EQ(page->receiveView()->listedAddresses(), QStringList({otherIp, sharerIp}));

    // Typing that host's PIN connects to that host: the dialog was for it.
    auto* field = dialog->findChild<QLineEdit*>("pinField");
    ASSERT_TRUE(field);
    field->setText(pin);
    ThemedButton* connect = dialog->action("连接");
    ASSERT_TRUE(connect);
    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->isActive() && idle(); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return page->client()->stats->value()->fps > 0; }, 30000));

    // The request is spent: after a disconnect, no dialog opens again.
    QTest::mouseClick(page->receiveView()->disconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->isActive() && idle(); }, 20000));
    spin(1000);
    EXPECT_EQ(ModalDialog::openIn(page), nullptr);

    sharer.closeWriteChannel(); // ends its session
    if (!sharer.waitForFinished(20000))
        sharer.kill();
}

// The program started with a settings file that is not one: it says so in
// one line, writes the file anew and goes on; the next start reads it
// without a word.
TEST_F(LaunchLan, ACorruptSettingsFileIsSurvived)
{
    const QString path = RecentSharers::defaultPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray("\x00\x01[sharers\n\xff\xfe=\x80size=99\n", 20) + QByteArray(4096, '\x9b'));
    file.close();

    const QString problem = QStringLiteral("===启动Lumenframe客户端最近连接记录无法使用");
    {
        RemoteProgram program(3, {});
        ASSERT_TRUE(waitUntil([&] { return program.log().contains("===启动Lumenframe客户端监听 8888==="); }, 60000))
            << program.output().toStdString();
        EXPECT_EQ(program.log().count(problem), 1) << program.log().toStdString();
        EXPECT_TRUE(program.running()) << program.output().toStdString();
    }
    RemoteProgram next(3, {});
    ASSERT_TRUE(waitUntil([&] { return next.log().contains("===启动Lumenframe客户端监听 8888==="); }, 60000))
        << next.output().toStdString();
    EXPECT_EQ(next.log().count(problem), 0) << "the file was not written anew";
    EXPECT_TRUE(next.running());
}

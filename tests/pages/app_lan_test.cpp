// The application root and its close handler, on a host of the sandbox LAN
// (the home page listens for announcements on 0.0.0.0).
#include "pages/screen_server_ui.h"
#include "pages/screen_share_app.h"
#include "pages/screen_share_page.h"
#include "support/async_test.h"
#include "page_release.h"
#include "theme/theme.h"
#include "utils/log.h"
#include "widgets/buttons.h"
#include "widgets/title_bar.h"
#include "widgets/transient_notice.h"
#include "widgets/window_manager.h"

#include <QFile>
#include <QApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace lumen;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

class AppLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("LUMEN_LAN_HOST"))
            GTEST_SKIP() << "needs a sandbox LAN host";
        ASSERT_TRUE(dir.isValid());
        runTask(LogStorage::flush());
        LogStorage::close(); // a log of this test's own
        runTask(LogStorage::initIn(dir.path()));
        auto& wm = WindowManager::instance();
        runTask(wm.ensureInitialized());
        runTask(wm.setPreventClose(true));
        app = createApp();
        wm.window()->setContent(app);
        wm.window()->resize(1200, 800);
        runTask(wm.show());
    }
    void TearDown() override
    {
        auto& wm = WindowManager::instance();
        const auto services = pagetest::releasedLater(homePageKey().currentState());
        if (wm.window())
            runTask(wm.destroy());
        EXPECT_TRUE(pagetest::released(services)) << "the page's services were never released";
    }
    virtual ScreenShareApp* createApp() { return new ScreenShareApp(holder); }
    QString logFile() const
    {
        runTask(LogStorage::flush());
        QFile f(dir.path() + "/logs/app_logs.txt");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll());
    }

    QTemporaryDir dir;
    ThemeHolder holder;
    ScreenShareApp* app = nullptr;
};

} // namespace

TEST_F(AppLan, RootAppliesTheDarkThemeAndHoldsTheHomePageUnderItsKey)
{
    EXPECT_EQ(&AppTheme::current(), &AppTheme::dark());
    ASSERT_TRUE(app->homePage());
    EXPECT_EQ(homePageKey().currentState(), app->homePage());
    EXPECT_EQ(holder.controller()->mode, AppThemeMode::dark);
    // A rebuild of the root keeps the very same theme and page.
    ScreenShareHomePageState* page = app->homePage();
    const int builds = app->buildCount();
    app->build();
    EXPECT_EQ(app->buildCount(), builds + 1);
    EXPECT_EQ(&AppTheme::current(), &AppTheme::dark());
    EXPECT_EQ(app->homePage(), page);
    EXPECT_TRUE(WindowManager::instance().hasListener(app));
}

TEST_F(AppLan, CloseButtonRunsTheOrderlyShutdown)
{
    auto& wm = WindowManager::instance();
    LogRecorder rec;
    QSignalSpy destroyed(&wm, &WindowManager::windowDestroyed);
    QPointer<AppWindow> window = wm.window();
    // Hidden before anything is released.
    bool hiddenBeforeRelease = false;
    const int id = addLogListener([&](const LogEntry& e) {
        if (e.message.startsWith(QStringLiteral("业务层：接收到退出指令")))
            hiddenBeforeRelease = window && !window->isVisible();
    });
    QTest::mouseClick(app->homePage()->titleBar()->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return destroyed.count() == 1; }, 10000));
    removeLogListener(id);
    EXPECT_TRUE(hiddenBeforeRelease);
    EXPECT_FALSE(window);
    EXPECT_EQ(rec.messages("main"),
              QStringList({"=== 触发统一资源释放程序 ===", "业务层：接收到退出指令，开始释放 WebRTC 和 Socket...",
                           "业务层：资源释放完毕", "=== 清理完成，正式退出窗口 ==="}));
    // The last line only reached the console: the file was off by then.
    const QString file = logFile();
    EXPECT_TRUE(file.contains("=== 触发统一资源释放程序 ==="));
    EXPECT_TRUE(file.contains("业务层：资源释放完毕"));
    EXPECT_FALSE(file.contains("=== 清理完成，正式退出窗口 ==="));
    EXPECT_FALSE(LogStorage::isReady());
}

TEST_F(AppLan, OperatingSystemCloseRunsTheSameHandler)
{
    auto& wm = WindowManager::instance();
    LogRecorder rec;
    QSignalSpy destroyed(&wm, &WindowManager::windowDestroyed);
    wm.window()->close(); // what a window manager's close request does
    ASSERT_TRUE(waitUntil([&] { return destroyed.count() == 1; }, 10000));
    EXPECT_EQ(rec.messages("main").first(), "=== 触发统一资源释放程序 ===");
    EXPECT_EQ(rec.messages("main").size(), 4);
}

TEST_F(AppLan, WithoutAHomePageTheReleaseStepIsSkipped)
{
    auto& wm = WindowManager::instance();
    delete app->homePage();
    EXPECT_EQ(homePageKey().currentState(), nullptr);
    LogRecorder rec;
    QSignalSpy destroyed(&wm, &WindowManager::windowDestroyed);
    runTask(wm.close());
    ASSERT_TRUE(waitUntil([&] { return destroyed.count() == 1; }, 10000));
    EXPECT_FALSE(LogStorage::isReady());
    EXPECT_EQ(rec.messages("main"), QStringList({"=== 触发统一资源释放程序 ===", "=== 清理完成，正式退出窗口 ==="}));
    EXPECT_FALSE(logFile().contains("=== 清理完成，正式退出窗口 ==="));
}

namespace {

// A root whose release step fails after the page has released everything:
// nothing real fails there today, and the close must survive it if it does.
class RootWithAFailingRelease : public ScreenShareApp {
public:
    using ScreenShareApp::ScreenShareApp;

protected:
    QCoro::Task<> releaseHomePage() override
    {
        auto releasing = ScreenShareApp::releaseHomePage();
        co_await std::move(releasing);
        throw std::runtime_error("the camera driver hung up");
    }
};

class AppLanFailingRelease : public AppLan {
protected:
    ScreenShareApp* createApp() override { return new RootWithAFailingRelease(holder); }
    void TearDown() override
    {
        AppLan::TearDown();
        LogStorage::close(); // the failed close left it on
    }
};

} // namespace

// A release that fails is reported on the console alone, the rest of the
// guarded steps are skipped (the file stays on and so gets the last line),
// and the window is still destroyed.
TEST_F(AppLanFailingRelease, AFailingReleaseIsReportedAndTheWindowStillGoes)
{
    auto& wm = WindowManager::instance();
    LogRecorder rec;
    QSignalSpy destroyed(&wm, &WindowManager::windowDestroyed);
    QPointer<AppWindow> window = wm.window();
    QTest::mouseClick(app->homePage()->titleBar()->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return destroyed.count() == 1; }, 10000));
    EXPECT_FALSE(window);

    const QStringList reports = rec.lines().filter(QStringLiteral("清理资源时发生错误: "));
    ASSERT_EQ(reports.size(), 1) << rec.lines().join('\n').toStdString();
    EXPECT_EQ(reports.front(), QStringLiteral("清理资源时发生错误: the camera driver hung up"));
    EXPECT_EQ(rec.messages("main"),
              QStringList({"=== 触发统一资源释放程序 ===", "业务层：接收到退出指令，开始释放 WebRTC 和 Socket...",
                           "业务层：资源释放完毕", "=== 清理完成，正式退出窗口 ==="}));
    EXPECT_TRUE(LogStorage::isReady()) << "the switch-off comes after the failed step and is skipped";
    const QString file = logFile();
    EXPECT_FALSE(file.contains("清理资源时发生错误")) << "the report goes to the console only";
    // The file stays on: the last line reaches it, after the page's own.
    const qsizetype released = file.indexOf(QStringLiteral("] [main] 业务层：资源释放完毕\n"));
    const qsizetype last = file.indexOf(QStringLiteral("] [main] === 清理完成，正式退出窗口 ===\n"));
    EXPECT_GE(released, 0);
    EXPECT_GT(last, released) << file.right(600).toStdString();
}

// A notice is drawn in the application's window, over the home page, and
// blocks nothing: the user goes on at once.
TEST_F(AppLan, ANoticeShowsInTheWindowAndBlocksNothing)
{
    auto& wm = WindowManager::instance();
    ScreenShareHomePageState* page = app->homePage();
    ASSERT_TRUE(page);
    auto portHolder = std::make_unique<QTcpServer>(); // the signalling port is taken: the start fails
    ASSERT_TRUE(portHolder->listen(QHostAddress::AnyIPv4, 1986));
    QTest::mouseClick(page->shareView()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }, 20000));
    ASSERT_FALSE(page->isActive());

    TransientNotice* notice = page->notice();
    ASSERT_EQ(notice->message(), "无法开始共享");
    EXPECT_EQ(notice->window(), wm.window());
    EXPECT_TRUE(wm.window()->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Painted over the page, in the theme's surface colour.
    const QImage shot = wm.window()->grab().toImage();
    const QPoint inside = notice->mapTo(wm.window(), QPoint(6, notice->height() / 2));
    EXPECT_EQ(shot.pixelColor(inside * shot.devicePixelRatio()).rgb(), AppTheme::current().colorScheme.surface.rgb());

    // While it shows, the controls work: the next start succeeds.
    portHolder.reset();
    QTest::mouseClick(page->shareView()->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }, 20000));
    EXPECT_TRUE(page->isActive());

    // Closed the orderly way, which also ends the share and switches the
    // log file (in this test's directory) off.
    QSignalSpy destroyed(&wm, &WindowManager::windowDestroyed);
    wm.window()->close();
    ASSERT_TRUE(waitUntil([&] { return destroyed.count() == 1; }, 20000));
    EXPECT_FALSE(LogStorage::isReady());
}

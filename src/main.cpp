// Lumenframe: start-up and the application root.
#include "pages/screen_share_app.h"
#include "rtc/rtc.h"
#include "theme/theme_controller.h"
#include "utils/async.h"
#include "utils/log.h"
#include "widgets/window_manager.h"

#include <QApplication>

using namespace lumen;

namespace {

ThemeHolder& themeHolder()
{
    static ThemeHolder holder;
    return holder;
}

QCoro::Task<> start()
{
    co_await LogStorage::init();
    appLog(QStringLiteral("main"), QStringLiteral("启动Lumenframe"));

    auto& wm = WindowManager::instance();
    co_await wm.ensureInitialized();
    co_await wm.setPreventClose(true);
    appLog(QStringLiteral("main"), QStringLiteral("Corvalink PC端"));

    // Not waited for: the interface is built while the window gets ready.
    WindowOptions options;
    options.size = QSize(1200, 800);
    options.center = true;
    options.title = QStringLiteral("Lumenframe");
    options.hideTitleBar = true;
    detach(wm.waitUntilReadyToShow(options,
                                   []() -> QCoro::Task<> {
                                       auto& manager = WindowManager::instance();
                                       co_await manager.show();
                                       co_await manager.focus();
                                   }),
           "waitUntilReadyToShow");

    wm.window()->setContent(new ScreenShareApp(themeHolder()));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The window is hidden before it is destroyed; only its destruction ends
    // the program.
    QApplication::setQuitOnLastWindowClosed(false);
    rtc::initialize();
    QObject::connect(&WindowManager::instance(), &WindowManager::windowDestroyed, &app,
                     [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    detach(start(), "main");
    return app.exec();
}

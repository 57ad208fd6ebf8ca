// Lumenframe: start-up and the application root.
#include "app/command_line.h"
#include "app/launch.h"
#include "pages/screen_share_app.h"
#include "pages/screen_share_page.h"
#include "rtc/rtc.h"
#include "rtc/warm_up.h"
#include "theme/theme_controller.h"
#include "utils/async.h"
#include "utils/log.h"
#include "widgets/window_manager.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>

using namespace lumen;

namespace {

ThemeHolder& themeHolder()
{
    static ThemeHolder holder;
    return holder;
}

void printTo(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Shows and focuses the window, then does what the command line asks for, as
// the user would once the window is there.
QCoro::Task<> showWindow(CommandLine commandLine)
{
    auto& manager = WindowManager::instance();
    co_await manager.show();
    co_await manager.focus();
    if (ScreenShareHomePageState* page = homePageKey().currentState())
        applyLaunchRequests(*page, commandLine);
}

QCoro::Task<> start(CommandLine commandLine)
{
    co_await LogStorage::init();
    qCInfo(lcMain).noquote() << QStringLiteral("启动Lumenframe");

    auto& wm = WindowManager::instance();
    co_await wm.ensureInitialized();
    co_await wm.setPreventClose(true);
    qCInfo(lcMain).noquote() << QStringLiteral("Corvalink PC端");

    // Not waited for: the interface is built while the window gets ready.
    WindowOptions options;
    options.size = QSize(1200, 800);
    options.center = true;
    options.title = QStringLiteral("Lumenframe");
    options.hideTitleBar = true;
    detach(wm.waitUntilReadyToShow(options,
                                   [commandLine] { return showWindow(commandLine); }),
           "waitUntilReadyToShow");

    wm.window()->setContent(new ScreenShareApp(themeHolder()));
}

} // namespace

int main(int argc, char** argv)
{
    // Every line of the program, ours and the engine's, goes through one
    // handler to the console and the log file.
    installLogHandler();
    // Read before the toolkit starts, so that --help, --version and a wrong
    // option need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine commandLine = parseCommandLine(arguments);
    if (commandLine.action == CommandLine::Action::run && commandLine.tokenFile) {
        QString error;
        if (!readTokenFile(*commandLine.tokenFile, commandLine.publishToken, error)) {
            printTo(stderr, QStringLiteral("lumenframe: ") + error + QStringLiteral("\n"));
            return 2;
        }
    }
    switch (commandLine.action) {
    case CommandLine::Action::help:
        printTo(stdout, commandLineHelp());
        return 0;
    case CommandLine::Action::version:
        printTo(stdout, versionText());
        return 0;
    case CommandLine::Action::usageError:
        printTo(stderr, QStringLiteral("lumenframe: ") + commandLine.error + QStringLiteral("\n\n") + commandLineHelp());
        return 2;
    case CommandLine::Action::run:
        break;
    }

    rtc::tuneProcessMemory(); // before the toolkit starts its threads
    QApplication app(argc, argv);
    // Desktop shells match the window to the installed menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("lumenframe"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("lumenframe")));
    // The window is hidden before it is destroyed; only its destruction ends
    // the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // Started to view: the encoders are loaded and probed only if the user
    // turns to sharing.
    if (commandLine.view)
        rtc::deferSendingWarmUp();
    rtc::initialize();
    QObject::connect(&WindowManager::instance(), &WindowManager::windowDestroyed, &app,
                     [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    detach(start(commandLine), "main");
    return app.exec();
}

/*
 * Builds the root widget and runs the window's shutdown. The constructor calls build(), which
 * applies the theme and creates the home page; later controller notifications run it again and
 * refresh the existing page. onWindowClose() hides the window, awaits releaseHomePage() and
 * destroys the window last.
 */
#include "pages/screen_share_app.h"

#include "pages/screen_share_page.h"
#include "theme/theme.h"
#include "utils/async.h"
#include "utils/log.h"

#include <QLocale>
#include <QVBoxLayout>
#include <chrono>

namespace lumen {

ScreenShareApp::ScreenShareApp(ThemeHolder& holder, QWidget* parent) : QWidget(parent), _holder(holder)
{
    WindowManager::instance().addListener(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build();
}

ScreenShareHomePageState* ScreenShareApp::homePage() const { return _home.data(); }

ScreenShareApp::~ScreenShareApp()
{
    WindowManager::instance().removeListener(this);
}

void ScreenShareApp::build()
{
    ThemeController* controller = _holder.controller();
    // build() is itself the slot, so without this flag each run would add another connection and
    // the rebuilds would multiply.
    if (!_listening) {
        // Depend on the controller: each notification builds the root again.
        connect(controller, &ThemeController::changed, this, &ScreenShareApp::build);
        _listening = true;
    }
    ++_builds;
    AppTheme::apply(AppTheme::byMode(controller->mode));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // _home is a QPointer and turns null if the page is deleted, in which case the next build
    // creates a new one.
    if (!_home) {
        ScreenShareHomePage page{&homePageKey()};
        _home = page.createState(this);
        layout()->addWidget(_home);
    } else {
        _home->rebuild();
    }
    update();
}

QCoro::Task<> ScreenShareApp::releaseHomePage()
{
    if (ScreenShareHomePageState* home = homePageKey().currentState()) {
        auto exiting = home->handleManualExit();
        co_await std::move(exiting);
    }
}

QCoro::Task<> ScreenShareApp::onWindowClose()
{
    // One shutdown only: a further close request while it runs changes nothing.
    if (_closing)
        co_return;
    // Set before the first co_await, so a request arriving during the suspension already sees it.
    _closing = true;
    auto& wm = WindowManager::instance();
    qCInfo(lcMain).noquote() << QStringLiteral("=== 触发统一资源释放程序 ===");
    co_await wm.hide();
    try {
        auto releasing = releaseHomePage();
        co_await std::move(releasing);
        LogStorage::close();
        co_await sleepFor(std::chrono::milliseconds(200));
    } catch (...) {
        qCWarning(lcShutdown).noquote() << QStringLiteral("清理资源时发生错误: ") + errorText(std::current_exception());
    }
    qCInfo(lcMain).noquote() << QStringLiteral("=== 清理完成，正式退出窗口 ===");
    co_await wm.destroy();
}

} // namespace lumen

/*
 * Holds the program's top-level window and offers the operations on it as coroutines. The window
 * signals close requests and state changes, and the manager passes them on to its registered
 * listeners. ensureInitialized has to come first, since calls such as show, hide and maximize do
 * nothing while there is no window. After destroy the pointer is null, and a later
 * ensureInitialized builds a new window with close prevention off.
 */
#include "widgets/window_manager.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "utils/async.h"

namespace lumen {

AppWindow::AppWindow(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void AppWindow::setContent(QWidget* content)
{
    auto* l = static_cast<QVBoxLayout*>(layout());
    // takeAt hands the layout item over, so it is deleted here. The widget goes through
    // deleteLater, which lets a handler of the old content that is still running finish first.
    while (QLayoutItem* item = l->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    l->addWidget(content);
}

void AppWindow::closeEvent(QCloseEvent* event)
{
    // A refused close leaves the window open and becomes a signal. _destroying lets a close
    // through once destroy() has begun, whatever the prevention flag says.
    if (_preventClose && !_destroying) {
        event->ignore();
        emit closeRequested();
        return;
    }
    QWidget::closeEvent(event);
}

void AppWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        const Qt::WindowStates s = windowState();
        // The states are flags that can be set together, so the order decides: a maximised window
        // that gets minimised carries both bits and reports "minimize". "restore" means that none
        // of the three is set.
        if (s & Qt::WindowMinimized)
            emit windowEvent(QStringLiteral("minimize"));
        else if (s & Qt::WindowFullScreen)
            emit windowEvent(QStringLiteral("enter-full-screen"));
        else if (s & Qt::WindowMaximized)
            emit windowEvent(QStringLiteral("maximize"));
        else
            emit windowEvent(QStringLiteral("restore"));
    }
    QWidget::changeEvent(event);
}

bool AppWindow::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::WindowActivate: emit windowEvent(QStringLiteral("focus")); break;
    case QEvent::WindowDeactivate: emit windowEvent(QStringLiteral("blur")); break;
    case QEvent::Move: emit windowEvent(QStringLiteral("move")); break;
    case QEvent::Resize: emit windowEvent(QStringLiteral("resize")); break;
    default: break;
    }
    return QWidget::event(event);
}

WindowManager& WindowManager::instance()
{
    // The manager is never deleted, so no destructor of it runs at process exit, when the Qt
    // application may already be gone.
    static WindowManager* manager = new WindowManager();
    return *manager;
}

QCoro::Task<> WindowManager::ensureInitialized()
{
    if (!_window) {
        _window = new AppWindow();
        connect(_window, &AppWindow::closeRequested, this, &WindowManager::_notifyClose);
        connect(_window, &AppWindow::windowEvent, this, &WindowManager::_notifyEvent);
    }
    co_return;
}

QCoro::Task<> WindowManager::setPreventClose(bool prevent)
{
    co_await ensureInitialized();
    _window->_preventClose = prevent;
}

bool WindowManager::isPreventClose() const { return _window && _window->_preventClose; }

QCoro::Task<> WindowManager::waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<>()> callback)
{
    co_await ensureInitialized();
    // The window is ready once the event loop has run past its creation.
    co_await sleepFor(std::chrono::milliseconds(0));
    // destroy() may have run during the wait; the QPointer is then null.
    if (!_window)
        co_return;
    AppWindow* w = _window;
    // Set before winId(), so that a native window created there is frameless from the start.
    if (options.hideTitleBar)
        w->setWindowFlag(Qt::FramelessWindowHint, true);
    w->winId(); // the native window exists from here on
    Qt::WindowStates s = w->windowState();
    // Cleared before the size and position are applied, so that these go to a normal window.
    if (s & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized))
        w->setWindowState(s & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    // A default QSize is invalid and leaves the window's size as it is.
    if (options.size.isValid())
        w->resize(options.size);
    if (options.center) {
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            const QSize size = options.size.isValid() ? options.size : w->size();
            // Centres on the screen under the pointer. With an available area of 1920x1040 at x
            // 1920 and a window of 1280x720, x is 1920 + 320 = 2240 and y is 160.
            w->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
        }
    }
    if (!options.title.isNull())
        w->setWindowTitle(options.title);
    if (callback)
        detach(callback(), "window ready callback");
}

QCoro::Task<> WindowManager::show()
{
    if (_window) {
        _window->show();
        _window->raise();
    }
    co_return;
}

QCoro::Task<> WindowManager::focus()
{
    if (_window) {
        _window->activateWindow();
        _window->setFocus(Qt::ActiveWindowFocusReason);
    }
    co_return;
}

QCoro::Task<> WindowManager::hide()
{
    if (_window)
        _window->hide();
    co_return;
}

QCoro::Task<> WindowManager::destroy()
{
    if (AppWindow* w = _window) {
        w->_destroying = true;
        // Cleared before hide() and delete, so that listeners reacting to the events these cause
        // already find no window. The signal below goes out even if there was none to delete.
        _window = nullptr;
        w->hide();
        delete w;
    }
    emit windowDestroyed();
    co_return;
}

QCoro::Task<> WindowManager::minimize()
{
    if (_window)
        _window->showMinimized();
    co_return;
}

QCoro::Task<> WindowManager::maximize()
{
    if (_window)
        _window->showMaximized();
    co_return;
}

QCoro::Task<> WindowManager::restore()
{
    if (_window)
        _window->showNormal();
    co_return;
}

QCoro::Task<bool> WindowManager::isMaximized()
{
    co_return _window && _window->isMaximized();
}

QCoro::Task<> WindowManager::startDragging()
{
    // windowHandle() is null until the native window exists. The window system carries out the
    // move from here on.
    if (_window && _window->windowHandle())
        _window->windowHandle()->startSystemMove();
    co_return;
}

QCoro::Task<> WindowManager::close()
{
    if (_window)
        _window->close(); // with close prevention on, this only raises the request
    co_return;
}

void WindowManager::addListener(WindowListener* listener)
{
    // A second registration is ignored, so a listener hears of an event once. The list holds plain
    // pointers without owning them: a listener must be removed before it is deleted.
    if (!hasListener(listener))
        _listeners.push_back(listener);
}

void WindowManager::removeListener(WindowListener* listener)
{
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), listener), _listeners.end());
}

bool WindowManager::hasListener(WindowListener* listener) const
{
    return std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end();
}

void WindowManager::_notifyClose()
{
    // Walking a copy keeps the loop valid when the list changes under it. The hasListener check
    // then skips a listener that an earlier one removed, and one added meanwhile waits for the
    // next request.
    const auto listeners = _listeners; // a listener may remove itself
    for (WindowListener* l : listeners) {
        if (hasListener(l))
            detach(l->onWindowClose(), "onWindowClose");
    }
}

void WindowManager::_notifyEvent(const QString& name)
{
    // Copied and checked as in _notifyClose, but these are plain calls: one listener returns
    // before the next is told.
    const auto listeners = _listeners;
    for (WindowListener* l : listeners) {
        if (hasListener(l))
            l->onWindowEvent(name);
    }
}

} // namespace lumen

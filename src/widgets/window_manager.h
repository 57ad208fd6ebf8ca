#pragma once
// The desktop window facility: the program's one frameless top-level window
// and the operations the shell and the title bar perform on it.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace lumen {

// Receives the window's events. Only the close request matters to the
// program; the others exist so that a listener can tell them apart.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // Started on every close request; the facility does not wait for it.
    virtual QCoro::Task<> onWindowClose() { co_return; }
    virtual void onWindowEvent(const QString& /*eventName*/) {}
};

struct WindowOptions {
    QSize size;
    bool center = false;
    QString title;
    bool hideTitleBar = false; // no native title bar: the program draws its own
};

// The top-level window: a close request never closes it while close
// prevention is on; it is reported to the facility instead.
class AppWindow : public QWidget {
    Q_OBJECT
public:
    explicit AppWindow(QWidget* parent = nullptr);

    // The one piece of content the window shows, filling it.
    void setContent(QWidget* content);

signals:
    void closeRequested();
    void windowEvent(const QString& name);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class WindowManager;
    bool _preventClose = false;
    bool _destroying = false;
};

class WindowManager : public QObject {
    Q_OBJECT
public:
    // The facility of this process.
    static WindowManager& instance();

    // Creates the window if there is none (also after destroy()).
    QCoro::Task<> ensureInitialized();
    QCoro::Task<> setPreventClose(bool prevent);
    bool isPreventClose() const;

    // Once the window can be shown: leaves full screen, maximised or
    // minimised state, applies the options, then starts the callback
    // (which nobody waits for). Completes when the callback has started.
    QCoro::Task<> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<>()> callback);

    QCoro::Task<> show();
    QCoro::Task<> focus();
    QCoro::Task<> hide();
    // Deletes the window and emits windowDestroyed (the program ends there).
    QCoro::Task<> destroy();
    QCoro::Task<> minimize();
    QCoro::Task<> maximize();
    QCoro::Task<> restore();
    QCoro::Task<bool> isMaximized();
    // Lets the window follow the pointer while the pressed button is held.
    QCoro::Task<> startDragging();
    // Raises a close request, as the operating system's close would.
    QCoro::Task<> close();

    void addListener(WindowListener* listener);
    void removeListener(WindowListener* listener);
    bool hasListener(WindowListener* listener) const;

    // The window, or null before initialisation and after destroy().
    AppWindow* window() const { return _window; }

signals:
    void windowDestroyed();

private:
    WindowManager() = default;
    void _notifyClose();
    void _notifyEvent(const QString& name);

    QPointer<AppWindow> _window;
    std::vector<WindowListener*> _listeners;
};

} // namespace lumen

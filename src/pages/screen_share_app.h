#pragma once
// The root of the user interface: applies the theme, holds the home page, and
// turns every close request of the window into one orderly shutdown.
#include "theme/theme_controller.h"
#include "widgets/window_manager.h"

#include <QPointer>
#include <QWidget>

namespace lumen {

class ScreenShareHomePageState;

class ScreenShareApp : public QWidget, public WindowListener {
    Q_OBJECT
public:
    // Registers with the window facility; the theme comes from holder.
    explicit ScreenShareApp(ThemeHolder& holder, QWidget* parent = nullptr);
    ~ScreenShareApp() override;

    // Applies the theme of the controller's mode; creates the home page on
    // the first build.
    void build();

    // Hides the window, lets the home page release everything, switches the
    // log file off, waits 200 ms and destroys the window.
    QCoro::Task<> onWindowClose() override;

    ScreenShareHomePageState* homePage() const;
    // How many times the root was built (tests).
    int buildCount() const { return _builds; }

protected:
    // The close's release step: the home page, when there is one, ends its
    // session and releases its services. A failure here is reported and the
    // close goes on (the tests' root makes it fail).
    virtual QCoro::Task<> releaseHomePage();

private:
    ThemeHolder& _holder;
    QPointer<ScreenShareHomePageState> _home;
    bool _listening = false;
    bool _closing = false;
    int _builds = 0;
};

} // namespace lumen

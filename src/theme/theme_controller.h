#pragma once
// The theme mode and the observable holder of it that the root of the user
// interface watches.
#include <QObject>
#include <memory>

namespace lumen {

enum class AppThemeMode { dark };

class ThemeController : public QObject {
    Q_OBJECT
public:
    explicit ThemeController(QObject* parent = nullptr) : QObject(parent) {}

    AppThemeMode mode = AppThemeMode::dark;

    // Sets the mode; listeners are told when it differs from the current one.
    void setMode(AppThemeMode m)
    {
        if (m == mode)
            return;
        mode = m;
        emit changed();
    }

signals:
    // Every notification rebuilds the root.
    void changed();
};

// The observable holder at the top of the user interface: creates its
// controller, in mode dark, when it is first asked for, and releases it with
// itself.
class ThemeHolder {
public:
    ThemeController* controller()
    {
        if (!_controller)
            _controller = std::make_unique<ThemeController>();
        return _controller.get();
    }

private:
    std::unique_ptr<ThemeController> _controller;
};

} // namespace lumen

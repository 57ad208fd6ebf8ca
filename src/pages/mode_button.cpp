/*
 * Shows one of two looks according to a selected flag and runs a stored callback on each click. A
 * click leaves the flag as it is; setSelected changes it and swaps the look.
 */
#include "pages/mode_button.h"

#include "theme/theme.h"

namespace lumen {

ModeButton::ModeButton(const QString& label, bool selected, std::function<void()> onTap, QWidget* parent)
    : ThemedButton(label, lookFor(selected), parent), _selected(selected), _onTap(std::move(onTap))
{
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap) {
            // The copy keeps the callable alive while it runs, since the handler may replace
            // _onTap through setOnTap.
            auto onTap = _onTap;
            onTap();
        }
    });
}

void ModeButton::setSelected(bool selected)
{
    if (_selected == selected)
        return;
    _selected = selected;
    setLook(lookFor(selected));
}

ThemedButton::Look ModeButton::lookFor(bool selected)
{
    const AppTheme& theme = AppTheme::current();
    Look look;
    look.font = theme.bodyMedium.font;
    look.padding = QMargins(14, 6, 14, 6);
    look.minHeight = 0;
    look.radius = 6;
    if (selected) {
        look.background = theme.colorScheme.primary;
        look.border = theme.colorScheme.primary;
        look.foreground = theme.colorScheme.onPrimary;
    } else {
        look.background = Qt::transparent;
        look.border = theme.dividerColor();
        look.foreground = theme.bodyMedium.color;
    }
    return look;
}

} // namespace lumen

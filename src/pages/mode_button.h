#pragma once
// A selectable button with a text label, for the page's two modes.
#include "widgets/buttons.h"

#include <functional>

namespace lumen {

class ModeButton : public ThemedButton {
    Q_OBJECT
public:
    ModeButton(const QString& label, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);

    bool selected() const { return _selected; }
    void setSelected(bool selected);
    void setOnTap(std::function<void()> onTap) { _onTap = std::move(onTap); }

    // The look for a selection state, from the theme in force.
    static Look lookFor(bool selected);

private:
    bool _selected;
    std::function<void()> _onTap;
};

} // namespace lumen

#pragma once
// The application's look: named colour roles and text styles. Screens draw
// with these roles only and never name colour values of their own.
#include "theme/theme_controller.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace lumen {

struct TextStyle {
    QFont font;
    QColor color;
};

struct DialogStyle {
    QColor backgroundColor;
    TextStyle titleTextStyle;   // 16 logical pixels
    TextStyle contentTextStyle;
};

struct ChipStyle {
    QColor backgroundColor;
    QColor selectedColor;
    TextStyle labelStyle;
    TextStyle secondaryLabelStyle;
};

struct ColorScheme {
    bool dark = true;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor error;
    QColor onError;
    QColor surface;
    QColor onSurface;
    QColor background;
    QColor onBackground;
    // Roles the scheme does not set follow from the ones above.
    QColor outline() const { return onBackground; }
    QColor surfaceVariant() const { return surface; }
    QColor onSurfaceVariant() const { return onSurface; }
};

class AppTheme {
public:
    ColorScheme colorScheme;

    QColor scaffoldBackgroundColor; // the page background colour
    QColor appBarBackgroundColor;
    QColor appBarForegroundColor;   // the title-bar text colour
    double appBarElevation = 0;

    // A toolkit default of a dark theme that the screens also draw with.
    QColor modalBarrierColor; // behind a modal dialog

    TextStyle bodyMedium;           // the medium body text style
    TextStyle bodySmall;            // the small body text style
    DialogStyle dialogTheme;
    ChipStyle chipTheme;

    // Convenience names for the roles the screens use.
    QColor dividerColor() const { return colorScheme.outline(); }
    QColor pageBackground() const { return scaffoldBackgroundColor; }
    QColor titleBarTextColor() const { return appBarForegroundColor; }

    // A palette for the toolkit's own controls (text fields, lists, tooltips).
    QPalette palette() const;

    // The dark theme, built once on first use and then shared.
    static const AppTheme& dark();
    static const AppTheme& byMode(AppThemeMode mode);

    // The theme in force, which every screen reads its roles from; the
    // root of the user interface applies it. Before that: the dark theme.
    static const AppTheme& current();
    static void apply(const AppTheme& theme);

private:
    AppTheme() = default;
};

// The colour with its opacity multiplied by the given factor (0..1).
QColor withOpacity(const QColor& color, double opacity);
// "#AARRGGBB"-free CSS form for style sheets: rgba(r, g, b, a).
QString cssColor(const QColor& color);

} // namespace lumen

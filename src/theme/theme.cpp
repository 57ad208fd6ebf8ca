/*
 * Holds the one dark theme's colours and fonts and hands them to Qt's own controls. The theme
 * object is built lazily and shared by reference. apply() records which theme is in force and,
 * once an application object exists, pushes that theme's palette to the toolkit. Code that paints
 * for itself reads the same roles through current().
 */
#include "theme/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QToolTip>

namespace lumen {
namespace {

// Takes 0xAARRGGBB. fromRgba keeps the alpha byte, which QColor's plain QRgb constructor would
// ignore: 0x8A000000 stays black at 138/255, about 54% opaque.
QColor argb(quint32 v) { return QColor::fromRgba(v); }

// The toolkit's standard body text in a given pixel size, in the family that
// carries the interface's Chinese texts where it is installed.
QFont baseFont(int pixelSize, int weight = QFont::Normal)
{
    QFont f = QApplication::font();
    // Looked up once per process, and the first installed name in the list wins. When none is
    // installed the string is empty and the application font's own family stays.
    static const QString family = [] {
        for (const char* name : {"Noto Sans CJK SC", "Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC"}) {
            if (QFontDatabase::hasFamily(QString::fromLatin1(name)))
                return QString::fromLatin1(name);
        }
        return QString();
    }();
    if (!family.isEmpty())
        f.setFamily(family);
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// Not owned; null until the first apply().
const AppTheme* g_current = nullptr;

} // namespace

QColor withOpacity(const QColor& color, double opacity)
{
    QColor c = color;
    // Scales the alpha the colour already has instead of replacing it, so a half-transparent
    // colour at 0.5 ends at a quarter.
    c.setAlphaF(color.alphaF() * opacity);
    return c;
}

QString cssColor(const QColor& c)
{
    // Alpha is written as an integer from 0 to 255, not as a fraction: the modal barrier colour
    // gives "rgba(0, 0, 0, 138)".
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

const AppTheme& AppTheme::dark()
{
    // The first call needs a live QApplication, because baseFont() queries the font database. The
    // fonts are copied then, so a later change of the application font does not reach the theme.
    static const AppTheme theme = [] {
        AppTheme t;
        ColorScheme& s = t.colorScheme;
        s.dark = true;
        s.primary = argb(0xFF2FB59B);
        s.onPrimary = argb(0xFF000000);
        s.secondary = argb(0xFF2FB59B);
        s.onSecondary = argb(0xFF000000);
        s.error = argb(0xFFE81123);
        s.onError = argb(0xFFFFFFFF);
        s.surface = argb(0xFF121212);
        s.onSurface = argb(0xFFFFFFFF);
        s.background = argb(0xFF121212);
        s.onBackground = argb(0xFFFFFFFF);

        t.scaffoldBackgroundColor = argb(0xFF0B0F14);
        t.appBarForegroundColor = argb(0xFFE5E7EB);
        t.appBarBackgroundColor = argb(0xFF0E1622);
        t.appBarElevation = 0;
        t.modalBarrierColor = argb(0x8A000000);

        t.bodyMedium = {baseFont(14), argb(0xFFE5E7EB)};
        t.bodySmall = {baseFont(12), argb(0xFF9CA3AF)};

        t.dialogTheme.backgroundColor = argb(0xFF111827);
        t.dialogTheme.titleTextStyle = {baseFont(16), argb(0xFFE5E7EB)};
        t.dialogTheme.contentTextStyle = {baseFont(14), argb(0xFF9CA3AF)};

        t.chipTheme.backgroundColor = argb(0xFF111827);
        t.chipTheme.selectedColor = argb(0xFF2FB59B);
        t.chipTheme.labelStyle = {baseFont(14), argb(0xFFE5E7EB)};
        t.chipTheme.secondaryLabelStyle = {baseFont(14), argb(0xFF0B0F14)};
        return t;
    }();
    return theme;
}

const AppTheme& AppTheme::byMode(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::dark:
        return dark();
    }
    // Reached only by a value outside the enumerators; without a default label, the compiler can
    // warn when a new mode is not handled.
    return dark();
}

const AppTheme& AppTheme::current() { return g_current ? *g_current : dark(); }

QPalette AppTheme::palette() const
{
    const ColorScheme& s = colorScheme;
    QPalette p;
    // Both groups get the same colours, so controls keep their look when the window loses focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, scaffoldBackgroundColor);
        p.setColor(group, QPalette::WindowText, bodyMedium.color);
        p.setColor(group, QPalette::Base, s.surface);
        p.setColor(group, QPalette::AlternateBase, s.surface);
        p.setColor(group, QPalette::Text, s.onSurface);
        p.setColor(group, QPalette::Button, s.surface);
        p.setColor(group, QPalette::ButtonText, s.onSurface);
        p.setColor(group, QPalette::Highlight, s.primary);
        p.setColor(group, QPalette::HighlightedText, s.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, withOpacity(s.onSurface, 0.9));
        p.setColor(group, QPalette::ToolTipText, s.surface);
        p.setColor(group, QPalette::PlaceholderText, bodySmall.color);
        p.setColor(group, QPalette::Link, s.primary);
        p.setColor(group, QPalette::BrightText, s.onError);
        p.setColor(group, QPalette::Light, withOpacity(s.onSurface, 0.2));
        p.setColor(group, QPalette::Midlight, withOpacity(s.onSurface, 0.15));
        p.setColor(group, QPalette::Mid, withOpacity(s.onSurface, 0.12));
        p.setColor(group, QPalette::Dark, s.background);
        p.setColor(group, QPalette::Shadow, s.background);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, scaffoldBackgroundColor);
    p.setColor(QPalette::Disabled, QPalette::Base, s.surface);
    p.setColor(QPalette::Disabled, QPalette::Button, s.surface);
    // Disabled text is the normal text colour faded: opaque white at 0.38 has alpha 97 of 255.
    p.setColor(QPalette::Disabled, QPalette::WindowText, withOpacity(s.onSurface, 0.38));
    p.setColor(QPalette::Disabled, QPalette::Text, withOpacity(s.onSurface, 0.38));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withOpacity(s.onSurface, 0.38));
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(s.onSurface, 0.12));
    return p;
}

void AppTheme::apply(const AppTheme& theme)
{
    // Only the address is kept, so the theme must outlive its use, as the static one from dark()
    // does. It is set before the qApp check, so current() follows even without an application.
    g_current = &theme;
    if (qApp) {
        // The static initialiser sets the style only on the first apply() that finds an
        // application; later calls renew just the palettes and the tooltip font.
        static const bool styled = [] {
            QApplication::setStyle(QStringLiteral("Fusion"));
            return true;
        }();
        Q_UNUSED(styled);
        QApplication::setPalette(theme.palette());
        // Tooltips keep a palette and font of their own, apart from the application's.
        QToolTip::setPalette(theme.palette());
        QToolTip::setFont(theme.bodySmall.font);
    }
}

} // namespace lumen

/*
 * Checks the dark theme against fixed values and rules: its colour roles, the palettes it hands to
 * Qt and the readability of its text. Two parameterised suites read colours through getters stored
 * in tables, so a wrong role shows up as a failed test of its own. AppTheme::dark() supplies the
 * theme to compare with, while AppTheme::apply() changes state of the whole application, which
 * outlives the test that calls it. The contrast suite turns a text and a background colour into
 * luminances and compares their ratio with 4.5.
 */
#include "theme/theme.h"
#include "theme/theme_controller.h"

#include <QApplication>
#include <QSignalSpy>
#include <QStyle>
#include <QToolTip>
#include <cmath>
#include <gtest/gtest.h>

using namespace lumen;

// The spy is attached after construction, so it counts what setMode() emits. Dark is already the
// mode, and setting it again must stay silent, or whatever is connected to changed would run
// without a change.
TEST(Theme, ControllerStartsDarkAndNotifiesOnlyOnChange)
{
    ThemeController c;
    EXPECT_EQ(c.mode, AppThemeMode::dark);
    QSignalSpy spy(&c, &ThemeController::changed);
    c.setMode(AppThemeMode::dark);
    EXPECT_EQ(spy.count(), 0);
}

// The second call must hand back the very pointer of the first: with a new controller per call,
// callers would end up connected to different objects.
TEST(Theme, HolderCreatesItsControllerOnceOnDemand)
{
    ThemeHolder holder;
    ThemeController* c = holder.controller();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(holder.controller(), c);
    EXPECT_EQ(c->mode, AppThemeMode::dark);
}

// One colour role: its test name, how to read it and its value as 0xAARRGGBB. The getter is a
// plain function pointer, so a lambda in the table must not capture anything. In 0xFF2FB59B the
// alpha is FF, red 2F, green B5 and blue 9B.
struct RoleCase {
    const char* role;
    QColor (*get)(const AppTheme&);
    quint32 argb;
};

class ThemeRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(ThemeRoles, HasItsValue)
{
    const RoleCase& c = GetParam();
    const QColor got = c.get(AppTheme::dark());
    // rgba() includes the alpha, so a role with the right hue but some transparency fails too; the
    // message prints the colour with its alpha to show that.
    EXPECT_EQ(got.rgba(), c.argb) << c.role << " is " << qPrintable(got.name(QColor::HexArgb));
}

// The role string becomes part of the test name, so it must be unique in this table and consist of
// letters, digits or underscores. Roles that share a value, such as primary and chipSelected, have
// rows of their own, so a change to one of them is seen alone.
INSTANTIATE_TEST_SUITE_P(
    Dark, ThemeRoles,
    ::testing::Values(
        RoleCase{"primary", [](const AppTheme& t) { return t.colorScheme.primary; }, 0xFF2FB59B},
        RoleCase{"onPrimary", [](const AppTheme& t) { return t.colorScheme.onPrimary; }, 0xFF000000},
        RoleCase{"secondary", [](const AppTheme& t) { return t.colorScheme.secondary; }, 0xFF2FB59B},
        RoleCase{"onSecondary", [](const AppTheme& t) { return t.colorScheme.onSecondary; }, 0xFF000000},
        RoleCase{"error", [](const AppTheme& t) { return t.colorScheme.error; }, 0xFFE81123},
        RoleCase{"onError", [](const AppTheme& t) { return t.colorScheme.onError; }, 0xFFFFFFFF},
        RoleCase{"surface", [](const AppTheme& t) { return t.colorScheme.surface; }, 0xFF121212},
        RoleCase{"onSurface", [](const AppTheme& t) { return t.colorScheme.onSurface; }, 0xFFFFFFFF},
        RoleCase{"background", [](const AppTheme& t) { return t.colorScheme.background; }, 0xFF121212},
        RoleCase{"onBackground", [](const AppTheme& t) { return t.colorScheme.onBackground; }, 0xFFFFFFFF},
        RoleCase{"divider", [](const AppTheme& t) { return t.dividerColor(); }, 0xFFFFFFFF},
        RoleCase{"surfaceVariant", [](const AppTheme& t) { return t.colorScheme.surfaceVariant(); }, 0xFF121212},
        RoleCase{"onSurfaceVariant", [](const AppTheme& t) { return t.colorScheme.onSurfaceVariant(); }, 0xFFFFFFFF},
        RoleCase{"pageBackground", [](const AppTheme& t) { return t.pageBackground(); }, 0xFF0B0F14},
        RoleCase{"titleBarText", [](const AppTheme& t) { return t.titleBarTextColor(); }, 0xFFE5E7EB},
        RoleCase{"appBarBackground", [](const AppTheme& t) { return t.appBarBackgroundColor; }, 0xFF0E1622},
        RoleCase{"bodyMedium", [](const AppTheme& t) { return t.bodyMedium.color; }, 0xFFE5E7EB},
        RoleCase{"bodySmall", [](const AppTheme& t) { return t.bodySmall.color; }, 0xFF9CA3AF},
        RoleCase{"dialogBackground", [](const AppTheme& t) { return t.dialogTheme.backgroundColor; }, 0xFF111827},
        RoleCase{"dialogTitle", [](const AppTheme& t) { return t.dialogTheme.titleTextStyle.color; }, 0xFFE5E7EB},
        RoleCase{"dialogContent", [](const AppTheme& t) { return t.dialogTheme.contentTextStyle.color; }, 0xFF9CA3AF},
        RoleCase{"chipBackground", [](const AppTheme& t) { return t.chipTheme.backgroundColor; }, 0xFF111827},
        RoleCase{"chipSelected", [](const AppTheme& t) { return t.chipTheme.selectedColor; }, 0xFF2FB59B},
        RoleCase{"chipLabel", [](const AppTheme& t) { return t.chipTheme.labelStyle.color; }, 0xFFE5E7EB},
        RoleCase{"chipSecondaryLabel", [](const AppTheme& t) { return t.chipTheme.secondaryLabelStyle.color; },
                 0xFF0B0F14}),
    [](const auto& info) { return std::string(info.param.role); });

// pixelSize() is -1 for a font whose size was set in points, so the 16 also requires that the
// title be sized in pixels.
TEST(Theme, FlatAppBarAndDialogTitleSize)
{
    const AppTheme& t = AppTheme::dark();
    EXPECT_TRUE(t.colorScheme.dark);
    EXPECT_EQ(t.appBarElevation, 0);
    EXPECT_EQ(t.dialogTheme.titleTextStyle.font.pixelSize(), 16);
}

// The surface is 0xFF121212: its channels stay at 0x12 and its alpha becomes 255 * 0.6 = 153.
TEST(Theme, OpacityMultipliesAlphaOnly)
{
    const QColor c = withOpacity(AppTheme::dark().colorScheme.surface, 0.6);
    EXPECT_EQ(c.red(), 0x12);
    EXPECT_EQ(c.green(), 0x12);
    EXPECT_EQ(c.blue(), 0x12);
    EXPECT_EQ(c.alpha(), 153);
}

// Applying the theme hands its roles to the toolkit's own controls: the
// application and tooltip palettes, the tooltip font and the style.
TEST(Theme, ApplyHandsTheRolesToTheToolkit)
{
    // Both palettes start out gray, so the colours checked below cannot be left over from an
    // earlier apply() in the same process.
    QApplication::setPalette(QPalette(Qt::gray));
    QToolTip::setPalette(QPalette(Qt::gray));
    const AppTheme& t = AppTheme::dark();
    AppTheme::apply(t);

    // Addresses are compared: current() refers to the applied object itself, not to an equal copy,
    // so a theme has to live as long as it is the current one.
    EXPECT_EQ(&AppTheme::current(), &t);
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    EXPECT_EQ(QToolTip::font(), t.bodySmall.font);
    for (const QPalette& p : {QApplication::palette(), QToolTip::palette()}) {
        // Active and Inactive must agree, so that a window keeps its colours when it loses the
        // focus.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(p.color(group, QPalette::Window), t.pageBackground());
            EXPECT_EQ(p.color(group, QPalette::WindowText), t.bodyMedium.color);
            EXPECT_EQ(p.color(group, QPalette::Base), t.colorScheme.surface);
            EXPECT_EQ(p.color(group, QPalette::Text), t.colorScheme.onSurface);
            EXPECT_EQ(p.color(group, QPalette::Highlight), t.colorScheme.primary);
            EXPECT_EQ(p.color(group, QPalette::HighlightedText), t.colorScheme.onPrimary);
            EXPECT_EQ(p.color(group, QPalette::PlaceholderText), t.bodySmall.color);
        }
        // Disabled text is the same colour, dimmed.
        const QColor off = p.color(QPalette::Disabled, QPalette::Text);
        // rgb() reports full opacity whatever the alpha is, so this compares the hue alone; the
        // next check wants an alpha below that of onSurface, which is 255.
        EXPECT_EQ(off.rgb(), t.colorScheme.onSurface.rgb());
        EXPECT_LT(off.alpha(), t.colorScheme.onSurface.alpha());
    }
}

// Every text role is readable on the background it is drawn on (a contrast
// ratio of at least 4.5:1, the usual threshold for body text).
namespace {

// Runs from 0 for black to 1 for white: each channel is made linear, then weighted, and the
// weights add up to 1. The alpha is ignored, so the result has a meaning for opaque colours, as
// the roles compared below are.
double luminance(const QColor& c)
{
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Adding 0.05 keeps
// the divisor above zero: white on black gives 1.05 / 0.05 = 21, and two equal colours give 1.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct PairCase {
    const char* name;
    QColor (*text)(const AppTheme&);
    QColor (*background)(const AppTheme&);
};

class ThemeContrast : public ::testing::TestWithParam<PairCase> {};

} // namespace

TEST_P(ThemeContrast, TextIsReadableOnItsBackground)
{
    const PairCase& c = GetParam();
    const AppTheme& t = AppTheme::dark();
    // White on the error colour comes closest to the limit: that red has a luminance of about
    // 0.177, which gives 1.05 / 0.227, or roughly 4.63. A slightly lighter red would fail.
    EXPECT_GE(contrast(c.text(t), c.background(t)), 4.5)
        << qPrintable(c.text(t).name()) << " on " << qPrintable(c.background(t).name());
}

// Nothing derives these pairs from the role table above, so a new text role or a new background
// needs its own row here.
INSTANTIATE_TEST_SUITE_P(
    Dark, ThemeContrast,
    ::testing::Values(
        PairCase{"bodyOnPage", [](const AppTheme& t) { return t.bodyMedium.color; },
                 [](const AppTheme& t) { return t.pageBackground(); }},
        PairCase{"smallOnPage", [](const AppTheme& t) { return t.bodySmall.color; },
                 [](const AppTheme& t) { return t.pageBackground(); }},
        PairCase{"titleBarText", [](const AppTheme& t) { return t.titleBarTextColor(); },
                 [](const AppTheme& t) { return t.pageBackground(); }},
        PairCase{"onPrimary", [](const AppTheme& t) { return t.colorScheme.onPrimary; },
                 [](const AppTheme& t) { return t.colorScheme.primary; }},
        PairCase{"onError", [](const AppTheme& t) { return t.colorScheme.onError; },
                 [](const AppTheme& t) { return t.colorScheme.error; }},
        PairCase{"onSurface", [](const AppTheme& t) { return t.colorScheme.onSurface; },
                 [](const AppTheme& t) { return t.colorScheme.surface; }},
        PairCase{"dialogTitle", [](const AppTheme& t) { return t.dialogTheme.titleTextStyle.color; },
                 [](const AppTheme& t) { return t.dialogTheme.backgroundColor; }},
        PairCase{"dialogContent", [](const AppTheme& t) { return t.dialogTheme.contentTextStyle.color; },
                 [](const AppTheme& t) { return t.dialogTheme.backgroundColor; }}),
    [](const auto& info) { return std::string(info.param.name); });

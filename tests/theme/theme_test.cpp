#include "theme/theme.h"
#include "theme/theme_controller.h"

#include <QApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace lumen;

TEST(Theme, DarkIsBuiltOnceAndShared)
{
    const AppTheme& a = AppTheme::dark();
    const AppTheme& b = AppTheme::dark();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(&AppTheme::byMode(AppThemeMode::dark), &a);
    EXPECT_TRUE(a.colorScheme.dark);
}

TEST(Theme, ControllerStartsDarkAndNotifiesOnlyOnChange)
{
    ThemeController c;
    EXPECT_EQ(c.mode, AppThemeMode::dark);
    QSignalSpy spy(&c, &ThemeController::changed);
    c.setMode(AppThemeMode::dark);
    EXPECT_EQ(spy.count(), 0);
    // Whatever the controller says, the theme it leads to is the one object.
    EXPECT_EQ(&AppTheme::byMode(c.mode), &AppTheme::dark());
}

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
    EXPECT_EQ(got.rgba(), c.argb) << c.role << " is " << qPrintable(got.name(QColor::HexArgb));
}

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

TEST(Theme, FlatAppBarAndDialogTitleSize)
{
    const AppTheme& t = AppTheme::dark();
    EXPECT_EQ(t.appBarElevation, 0);
    EXPECT_EQ(t.dialogTheme.titleTextStyle.font.pixelSize(), 16);
}

TEST(Theme, OpacityMultipliesAlphaOnly)
{
    const QColor c = withOpacity(AppTheme::dark().colorScheme.surface, 0.6);
    EXPECT_EQ(c.red(), 0x12);
    EXPECT_EQ(c.green(), 0x12);
    EXPECT_EQ(c.blue(), 0x12);
    EXPECT_EQ(c.alpha(), 153);
}

TEST(Theme, ApplyMakesItTheThemeInForce)
{
    AppTheme::apply(AppTheme::byMode(AppThemeMode::dark));
    EXPECT_EQ(&AppTheme::current(), &AppTheme::dark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), 0xFF0B0F14u);
}

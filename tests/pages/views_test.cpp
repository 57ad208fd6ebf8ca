/*
 * Builds the sharing, receiving, publishing and mode-button views without the page that normally
 * drives them, and checks what they draw and what they report. State goes in through an Inputs
 * value, given to the constructor and later to setInputs; clicks come back through its callbacks,
 * which the tests record in fixture members or locals. Two fixtures hold those records and the
 * stats and device table that the views reach by pointer, so a view has to be gone before they
 * are. The dark theme has to be applied before a view is built, and geometry is mostly read after
 * the event loop has run once.
 */
#include "pages/mode_button.h"
#include "pages/publish_dialog.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "support/async_test.h"
#include "theme/theme.h"
#include "widgets/buttons.h"
#include "widgets/transient_notice.h"
#include "widgets/network_stats_overlay.h"
#include "widgets/qr_code_view.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumen;
using testsupport::processPendingEvents;
using testsupport::waitUntil;

namespace {

// Reads a colour as it is drawn, children included, by rendering a one-pixel area at a point in
// the widget's own coordinates. It therefore sees outlines and fills that a palette check would
// miss. Callers compare with rgb(), which leaves alpha out.
QColor pixel(QWidget* w, QPoint at)
{
    return w->grab(QRect(at, QSize(1, 1))).toImage().pixelColor(0, 0);
}

// Fixture for the sharing view. Its callbacks capture this and its stats are handed out by
// address; each view is a local of the test body, so it is destroyed before the members it points
// to.
class ShareViewTest : public ::testing::Test {
protected:
    // The theme is set through a static call and not passed to the views, so it must be in place
    // before the test body constructs one; the exact colour values below depend on it.
    void SetUp() override { AppTheme::apply(AppTheme::dark()); }

    // Fields not set here, such as viewerCount, watchAddress, cameras and desktopSources, keep
    // their defaults, and a test sets them on the returned value. Each call gives a new value
    // wired to the same recorders, so passing another one to setInputs does not reset chosen or
    // toggles.
    ScreenServerUI::Inputs inputs(bool sharing, std::optional<QString> pin, ShareVideoSource source)
    {
        ScreenServerUI::Inputs in;
        in.isSharing = sharing;
        in.pin = pin;
        in.videoSource = source;
        in.onSourceChanged = [this](std::optional<ShareVideoSource> s) { chosen.push_back(s); };
        in.onToggleShare = [this] { ++toggles; };
        in.stats = &stats;
        return in;
    }

    // Starts at zero, the state in which the overlay stays hidden; a test makes it appear by
    // setting other figures.
    ObservableStats stats{RtcStats::zero()};
    // Choices in the order they were reported. The size matters as much as the content: it shows
    // that one action gave one report.
    std::vector<std::optional<ShareVideoSource>> chosen;
    int toggles = 0;
};

} // namespace

// The view before a share starts: the source list and the start button are usable, and the badge,
// overlay and video are out of sight.
TEST_F(ShareViewTest, IdleAppearance)
{
    ScreenServerUI view(inputs(false, std::nullopt, ShareVideoSource::screen));
    view.resize(1200, 751);
    view.show();
    // Lets the show and layout events run; the positions and pixels checked below are not settled
    // before that.
    processPendingEvents();
    QComboBox* list = view.sourceList();
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), "桌面");
    EXPECT_EQ(list->itemText(1), "摄像头（前置）");
    EXPECT_EQ(list->itemText(2), "摄像头（后置）");
    EXPECT_EQ(list->currentText(), "桌面");
    EXPECT_TRUE(list->isEnabled());
    EXPECT_TRUE(view.idleText()->isVisible());
    EXPECT_EQ(view.idleText()->text(), "未开始共享");
    // Colours are written 0xAARRGGBB. Comparing rgba() includes the alpha, so a half-transparent
    // version of the same grey would fail.
    EXPECT_EQ(view.idleText()->palette().color(QPalette::WindowText).rgba(), 0xFF9CA3AFu);
    EXPECT_FALSE(view.pinBadge()->isVisible());
    // The overlay and the video view may not exist while idle, so the pointer is tested first and
    // a null one passes as well as a hidden one.
    EXPECT_FALSE(view.overlay() && view.overlay()->isVisible());
    EXPECT_FALSE(view.videoView() && view.videoView()->isVisible());
    EXPECT_EQ(view.toggleButton()->text(), "开始共享");
    EXPECT_EQ(view.toggleButton()->look().background.rgba(), 0xFF2FB59Bu);
    EXPECT_EQ(view.toggleButton()->look().foreground.rgba(), 0xFF000000u);
    EXPECT_TRUE(view.toggleButton()->isEnabled());

    // Frame 12 inside the preview area, outlined in the primary colour and
    // filled with the page background; button 20 above the bottom edge.
    const QRect frame = view.previewFrame()->geometry();
    EXPECT_EQ(frame.x(), 12);
    EXPECT_EQ(frame.top(), 12);
    const QPoint topLeft = view.previewFrame()->mapTo(&view, QPoint(0, 0));
    // Both samples lie 40 along the top edge, away from the corner: at depth 0 the point is on the
    // outline, at depth 5 it is past it and in the fill.
    EXPECT_EQ(pixel(&view, topLeft + QPoint(40, 0)).rgb(), QColor(0xFF2FB59B).rgb());
    EXPECT_EQ(pixel(&view, topLeft + QPoint(40, 5)).rgb(), QColor(0xFF0B0F14).rgb());
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. In this view, 751
    // high, the button's last row must be 730: 751 - 730 - 1 = 20.
    EXPECT_EQ(view.height() - view.toggleButton()->geometry().bottom() - 1, 20);
    // The tolerance of 1 absorbs the integer rounding of both centres.
    EXPECT_NEAR(view.toggleButton()->geometry().center().x(), view.width() / 2, 1);

    QTest::mouseClick(view.toggleButton(), Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
    // The signal that a user's pick raises is emitted directly, which avoids driving the popup.
    // Index 1 is the front camera in the order checked above.
    emit list->activated(1);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], ShareVideoSource::cameraFront);
}

// The same view during a share. The PIN, the video and a red stop button appear, and the source
// list still shows the source but can no longer be changed.
TEST_F(ShareViewTest, SharingAppearance)
{
    ScreenServerUI view(inputs(true, QStringLiteral("482913"), ShareVideoSource::cameraBack));
    view.resize(1200, 751);
    view.show();
    processPendingEvents();
    EXPECT_FALSE(view.sourceList()->isEnabled());
    EXPECT_EQ(view.sourceList()->currentText(), "摄像头（后置）");
    EXPECT_FALSE(view.idleText()->isVisible());
    ASSERT_TRUE(view.videoView());
    EXPECT_TRUE(view.videoView()->isVisible());
    EXPECT_TRUE(view.pinBadge()->isVisible());
    EXPECT_EQ(view.pinBadge()->text(), "投屏码: 482913");
    EXPECT_EQ(view.pinBadge()->font().pixelSize(), 20);
    EXPECT_EQ(view.pinBadge()->font().weight(), QFont::Bold);
    EXPECT_EQ(view.pinBadge()->palette().color(QPalette::WindowText).rgba(), 0xFF2FB59Bu);
    EXPECT_EQ(view.pinBadge()->pos(), QPoint(16, 16));
    EXPECT_EQ(view.toggleButton()->text(), "停止共享");
    EXPECT_EQ(view.toggleButton()->look().background.rgba(), 0xFFE81123u);
    EXPECT_EQ(view.toggleButton()->look().foreground.rgba(), 0xFFFFFFFFu);
    EXPECT_TRUE(view.toggleButton()->isEnabled());

    // The overlay: nothing at first, then a box 12 from the top right.
    ASSERT_TRUE(view.overlay());
    EXPECT_FALSE(view.overlay()->isVisible());
    // In the receiving test the second figure shows up as the download rate and the third as FPS.
    // Here only the move away from zero matters, since that brings the overlay up.
    stats.set(makeStats(700.0, 0, 30));
    ASSERT_TRUE(waitUntil([&] { return view.overlay()->isVisible(); }));
    // Being visible does not mean being laid out, so pending events run before the position is
    // read.
    processPendingEvents();
    const QWidget* area = view.overlay()->parentWidget();
    EXPECT_EQ(view.overlay()->y(), 12);
    // right() is the last column inside the rectangle. In an area 1000 wide, for example, an
    // overlay ending at column 987 gives 1000 - 987 - 1 = 12.
    EXPECT_EQ(area->width() - view.overlay()->geometry().right() - 1, 12);

    // A choice that arrives anyway is reported; the page ignores it.
    QTest::mouseClick(view.sourceList(), Qt::LeftButton);
    // view() is the item list inside the popup. A disabled combo box does not act on the click, so
    // that list must stay closed.
    EXPECT_FALSE(view.sourceList()->view()->isVisible());
}

// Takes one view through sharing without a PIN, idle with a PIN and sharing with a PIN. Visibility
// is read right after setInputs with no event processing between, so the view has to apply it
// within that call.
TEST_F(ShareViewTest, BadgeOnlyWithAPinAndOnlyWhileSharing)
{
    ScreenServerUI view(inputs(true, std::nullopt, ShareVideoSource::screen));
    view.show();
    EXPECT_FALSE(view.pinBadge()->isVisible());
    view.setInputs(inputs(false, QStringLiteral("111111"), ShareVideoSource::screen));
    EXPECT_FALSE(view.pinBadge()->isVisible()); // a kept PIN is never shown while idle
    EXPECT_TRUE(view.idleText()->isVisible());
    view.setInputs(inputs(true, QStringLiteral("222222"), ShareVideoSource::screen));
    EXPECT_TRUE(view.pinBadge()->isVisible());
    EXPECT_EQ(view.pinBadge()->text(), "投屏码: 222222");
}

// One Inputs value is changed step by step and handed over again, so each check depends on the
// field changed just before it, and the badge has to go away as well as appear.
TEST_F(ShareViewTest, ViewerCountBesideTheBadgeInItsStyleHiddenAtZero)
{
    auto in = inputs(true, QStringLiteral("222222"), ShareVideoSource::screen);
    ScreenServerUI view(in);
    view.resize(1200, 700);
    view.show();
    EXPECT_FALSE(view.viewerBadge()->isVisible());

    in.viewerCount = 3;
    view.setInputs(in);
    ASSERT_TRUE(view.viewerBadge()->isVisible());
    EXPECT_EQ(view.viewerBadge()->text(), "正在观看: 3");
    const QRect badge = view.pinBadge()->geometry();
    const QRect viewers = view.viewerBadge()->geometry();
    EXPECT_GT(viewers.left(), badge.right());
    // Together with the line above this limits the gap: the viewer count starts to the right of
    // the PIN badge, but fewer than 20 pixels after its last column.
    EXPECT_LT(viewers.left() - badge.right(), 20);
    EXPECT_NEAR(viewers.center().y(), badge.center().y(), 1);
    EXPECT_LT(view.viewerBadge()->font().pixelSize(), view.pinBadge()->font().pixelSize());
    EXPECT_EQ(view.viewerBadge()->font().weight(), view.pinBadge()->font().weight());
    EXPECT_EQ(view.viewerBadge()->palette().color(QPalette::WindowText),
              AppTheme::current().colorScheme.primary);

    in.viewerCount = 0;
    view.setInputs(in);
    EXPECT_FALSE(view.viewerBadge()->isVisible());
    // The count is put back to 2 before sharing is turned off, so the badge can only be hidden
    // because of the idle state and not because of a zero count.
    in.viewerCount = 2;
    in.isSharing = false;
    view.setInputs(in);
    EXPECT_FALSE(view.viewerBadge()->isVisible()); // never while idle
}

namespace {

// What a QR code reader makes of a picture (zbarimg, from Debian's
// zbar-tools): the texts of the codes found, one per line.
QStringList readQrCodes(const QImage& picture)
{
    // A missing reader is recorded as a failure and not just returned as an empty list, because
    // the check that no code is drawn while idle expects an empty list and would otherwise pass
    // without having read anything.
    const QString reader = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (reader.isEmpty()) {
        ADD_FAILURE() << "zbarimg is missing: run scripts/install-deps.sh";
        return {};
    }
    // The directory and the picture in it are removed when this goes out of scope, which is after
    // the reader has been waited for.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("view.png"));
    if (!picture.save(file)) {
        ADD_FAILURE() << "cannot write " << file.toStdString();
        return {};
    }
    QProcess zbar;
    // The order of the options counts: -Sdisable turns every code type off, then -Sqrcode.enable
    // turns QR codes back on. --raw leaves out the type prefix, so each output line is the bare
    // text of one code.
    zbar.start(reader, {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sdisable"),
                        QStringLiteral("-Sqrcode.enable"), file});
    zbar.waitForFinished(20000);
    // The output ends with a newline, which would give an empty last entry; skipping empty parts
    // makes one code a list of exactly one, and no code an empty list.
    return QString::fromUtf8(zbar.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// Below the badge, where a browser watches: the address as text, and its QR
// code, which a reader reads off the view as drawn; only while sharing.
TEST_F(ShareViewTest, BrowserAddressAndItsQrCodeBelowTheBadgeWhileSharing)
{
    // The address is a separate field from the PIN, so it can be changed and cleared below while
    // the PIN stays the same.
    auto in = inputs(true, QStringLiteral("222222"), ShareVideoSource::screen);
    in.watchAddress = QStringLiteral("http://192.168.31.207:1986/");
    ScreenServerUI view(in);
    view.resize(1200, 700);
    view.show();
    processPendingEvents();
    ASSERT_TRUE(view.addressBadge()->isVisible());
    ASSERT_TRUE(view.qrCode()->isVisible());
    EXPECT_EQ(view.addressBadge()->text(), "http://192.168.31.207:1986/");
    const QRect badge = view.pinBadge()->geometry();
    const QRect address = view.addressBadge()->geometry();
    const QRect code = view.qrCode()->geometry();
    EXPECT_EQ(address.left(), badge.left());
    EXPECT_GT(address.top(), badge.bottom());
    EXPECT_GT(code.top(), address.bottom());
    EXPECT_GE(code.width(), 100) << "big enough for a phone's camera across a desk";
    EXPECT_EQ(code.width(), code.height());
    EXPECT_EQ(view.addressBadge()->palette().color(QPalette::WindowText), AppTheme::current().colorScheme.primary);
    // The whole view is photographed and decoded, so this checks the size, contrast and margin of
    // the code as well as its content. Comparing the full list also rules out a second code left
    // elsewhere in the view.
    EXPECT_EQ(readQrCodes(view.grab().toImage()), QStringList{QStringLiteral("http://192.168.31.207:1986/")});

    // A new address (another start) is a new code.
    in.watchAddress = QStringLiteral("http://10.0.0.5:1986/");
    view.setInputs(in);
    processPendingEvents();
    // Reading the picture again shows that the code was redrawn and not just the text beside it; a
    // stale code would still decode to the first address.
    EXPECT_EQ(readQrCodes(view.grab().toImage()), QStringList{QStringLiteral("http://10.0.0.5:1986/")});

    // Neither without an address, nor while idle.
    in.watchAddress.reset();
    view.setInputs(in);
    EXPECT_FALSE(view.addressBadge()->isVisible());
    EXPECT_FALSE(view.qrCode()->isVisible());
    in.watchAddress = QStringLiteral("http://10.0.0.5:1986/");
    // The address is set again before sharing is turned off, so only the idle state can be hiding
    // the text and the code here.
    in.isSharing = false;
    view.setInputs(in);
    EXPECT_FALSE(view.addressBadge()->isVisible());
    EXPECT_FALSE(view.qrCode()->isVisible());
    processPendingEvents();
    EXPECT_TRUE(readQrCodes(view.grab().toImage()).isEmpty());
}

namespace {

// Makes one entry as the machine would list it. In the data below, type is "screen" or "window",
// and monitor counts from 1 for a single monitor and is 0 for the whole desktop and for windows.
rtc::DesktopSource desktopSource(const char* id, const char* name, const char* type, QSize size, int monitor,
                                 bool minimized = false)
{
    rtc::DesktopSource s;
    s.id = QString::fromUtf8(id);
    s.name = QString::fromUtf8(name);
    s.type = QString::fromUtf8(type);
    s.size = size;
    s.monitor = monitor;
    s.minimized = minimized;
    return s;
}

// Collects the item texts from top to bottom, so that one comparison covers the number of entries,
// their wording and their order.
QStringList entries(const QComboBox* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->itemText(i);
    return out;
}

} // namespace

// Under the source list, the drop-down of what the machine has: the whole
// desktop and each monitor with its size, the windows by title (minimised
// ones marked); it shows what a start would share, and reports a choice.
// Beside it the quality, which names itself until one is chosen.
TEST_F(ShareViewTest, SourceDropDownAndQuality)
{
    auto in = inputs(false, std::nullopt, ShareVideoSource::screen);
    // Screens are labelled from their monitor number and size, not their name: number 0 with 4480
    // by 1440 becomes "整个桌面 (4480×1440)", and number 1 becomes "屏幕 1 (1920×1080)". Windows show
    // their name without a size, and a minimised one gets a suffix.
    in.desktopSources = {
        desktopSource("screen:0:0", "Entire screen", "screen", {4480, 1440}, 0),
        desktopSource("screen:0:1", "Monitor 1", "screen", {1920, 1080}, 1),
        desktopSource("screen:0:2", "Monitor 2", "screen", {2560, 1440}, 2),
        desktopSource("window:71303174:0", "notes.txt - Editor", "window", {800, 600}, 0),
        desktopSource("window:71303190:0", "Terminal", "window", {640, 480}, 0, true),
    };
    // Declared before the view because its callbacks hold references to these two; locals are
    // destroyed in reverse order, so the view goes first.
    std::vector<std::optional<QString>> ids;
    std::vector<ShareQuality> qualities;
    in.onSourceIdChanged = [&](std::optional<QString> id) { ids.push_back(id); };
    in.onQualityChanged = [&](ShareQuality q) { qualities.push_back(q); };
    ScreenServerUI view(in);
    view.resize(1200, 751);
    view.show();
    processPendingEvents();

    QComboBox* choice = view.sourceChoice();
    EXPECT_EQ(entries(choice), QStringList({"整个桌面 (4480×1440)", "屏幕 1 (1920×1080)", "屏幕 2 (2560×1440)",
                                            "notes.txt - Editor", "Terminal (已最小化)"}));
    EXPECT_EQ(choice->currentText(), "整个桌面 (4480×1440)"); // no choice: the first, as a start takes it
    EXPECT_GT(choice->geometry().top(), view.sourceList()->geometry().bottom());
    EXPECT_EQ(choice->styleSheet(), view.sourceList()->styleSheet());
    // The callback receives the id of the entry and not its position or label: index 2 is the
    // second monitor, hence "screen:0:2".
    emit choice->activated(2);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], QStringLiteral("screen:0:2"));

    QComboBox* quality = view.qualityList();
    EXPECT_EQ(entries(quality), QStringList({"清晰", "流畅", "省流"}));
    // Index -1 means that nothing is selected, and that is when a combo box shows its placeholder
    // text.
    EXPECT_EQ(quality->currentIndex(), -1);
    EXPECT_EQ(quality->placeholderText(), "画质");
    emit quality->activated(1);
    ASSERT_EQ(qualities.size(), 1u);
    EXPECT_EQ(qualities[0], ShareQuality::smooth);

    // The choice is given by id and the view has to find the matching entry, here the fourth; no
    // position is passed in.
    in.sourceId = QStringLiteral("window:71303174:0");
    in.quality = ShareQuality::saver;
    view.setInputs(in);
    EXPECT_EQ(choice->currentText(), "notes.txt - Editor");
    EXPECT_EQ(quality->currentText(), "省流");

    // A running share locks both lists but must not lose what they show.
    in.isSharing = true;
    view.setInputs(in);
    EXPECT_FALSE(choice->isEnabled());
    EXPECT_FALSE(quality->isEnabled());
    EXPECT_EQ(choice->currentText(), "notes.txt - Editor");
}

// The cameras by name; "摄像头（后置）" is the second camera, so it cannot be
// chosen with fewer, and says why.
TEST_F(ShareViewTest, CamerasByNameAndTheBackCameraOnlyWithASecond)
{
    // The order carries meaning: the first entry is what the front camera stands for and the
    // second what the back camera stands for. Each case takes the first few of these.
    const std::vector<rtc::MediaDeviceInfo> all = {
        {QStringLiteral("/dev/video0"), QStringLiteral("videoinput"), QStringLiteral("Integrated Camera")},
        {QStringLiteral("/dev/video2"), QStringLiteral("videoinput"), QStringLiteral("USB Camera")},
    };
    // One row per situation. With no cameras the list of names is empty, and current is empty too,
    // because a combo box without items has an empty current text.
    struct Case {
        size_t cameras;
        ShareVideoSource source;
        bool backEnabled;
        QStringList entries;
        QString current;
    } cases[] = {
        {0, ShareVideoSource::cameraFront, false, {}, {}},
        {1, ShareVideoSource::cameraFront, false, {"Integrated Camera"}, "Integrated Camera"},
        {2, ShareVideoSource::cameraFront, true, {"Integrated Camera", "USB Camera"}, "Integrated Camera"},
        {2, ShareVideoSource::cameraBack, true, {"Integrated Camera", "USB Camera"}, "USB Camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameras);
        auto in = inputs(false, std::nullopt, c.source);
        // Copies the first c.cameras entries. The count is unsigned while iterator offsets are
        // signed, hence the cast.
        in.cameras.assign(all.begin(), all.begin() + std::ptrdiff_t(c.cameras));
        ScreenServerUI view(in);
        view.show();
        processPendingEvents();
        // A single entry can be disabled only through its item, so the list must be backed by a
        // QStandardItemModel. The assertion below guards the use of a null pointer, and a failure
        // there ends the whole test, not just this case.
        auto* model = qobject_cast<QStandardItemModel*>(view.sourceList()->model());
        ASSERT_TRUE(model);
        const QStandardItem* back = model->item(2);
        EXPECT_EQ(back->text(), "摄像头（后置）");
        EXPECT_EQ(back->isEnabled(), c.backEnabled);
        // The tooltip carries the reason, so it must be empty exactly when the entry can be
        // chosen. With one camera the entry is disabled and the tooltip has text; with two it is
        // the other way round.
        EXPECT_EQ(back->toolTip().isEmpty(), c.backEnabled);
        EXPECT_EQ(entries(view.sourceChoice()), c.entries);
        // Without a camera there is nothing to pick from, so the drop-down is hidden and not shown
        // empty.
        EXPECT_EQ(view.sourceChoice()->isVisible(), !c.entries.isEmpty());
        EXPECT_EQ(view.sourceChoice()->currentText(), c.current);
    }
}

// The desktop's sound: a switch beside the quality, on by default, only for
// the desktop source, and usable during a share; the notice shows while a
// desktop share runs without sound.
// The "发布到服务器" entry reports its press; the state line shows what the
// page says of publishing, in the error colour for a failure, and nothing
// when not publishing.
TEST_F(ShareViewTest, PublishEntryAndItsStateLine)
{
    int pressed = 0;
    auto in = inputs(true, QStringLiteral("123456"), ShareVideoSource::screen);
    in.onPublishPressed = [&] { ++pressed; };
    ScreenServerUI view(in);
    view.resize(1200, 751);
    view.show();
    processPendingEvents();
    QPushButton* entry = view.publishButton();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text(), "发布到服务器");
    EXPECT_TRUE(entry->isVisible());
    EXPECT_FALSE(view.publishStateLabel()->isVisible());
    QTest::mouseClick(entry, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);

    // The ordinary colour is taken while there is no failure, as the reference for both later
    // states.
    const QColor normal = view.publishStateLabel()->palette().color(QPalette::WindowText);
    in.publishState = QStringLiteral("已发布到 10.0.0.2");
    view.setInputs(in);
    processPendingEvents();
    EXPECT_TRUE(view.publishStateLabel()->isVisible());
    EXPECT_EQ(view.publishStateLabel()->text(), "已发布到 10.0.0.2");
    EXPECT_EQ(view.publishStateLabel()->palette().color(QPalette::WindowText), normal);
    in.publishState = QStringLiteral("无法发布到服务器 10.0.0.2");
    in.publishFailed = true;
    view.setInputs(in);
    // The error colour is not spelled out but taken from the sound notice, which is drawn in it.
    // The check against the normal colour below is needed as well, since both labels could
    // otherwise share the ordinary one.
    EXPECT_EQ(view.publishStateLabel()->palette().color(QPalette::WindowText),
              view.soundNotice()->palette().color(QPalette::WindowText));
    EXPECT_NE(view.publishStateLabel()->palette().color(QPalette::WindowText), normal);
    EXPECT_EQ(pressed, 1); // new inputs report nothing back
}

// The dialog takes http(s) addresses only, hides the token as it is typed
// and says whether to remember it.
TEST(PublishDialogTest, TakesOnlyUsableAddressesAndHidesTheToken)
{
    // A plain TEST has no fixture to set the theme, so it is applied here before the first dialog.
    AppTheme::apply(AppTheme::dark());
    // The accepted rows show that http and https both pass and that blanks around the address do
    // no harm. The refused ones are another scheme, no scheme at all, and a user name and password
    // inside the address.
    struct Case {
        const char* url;
        bool accepted;
    } cases[] = {
        {"http://10.0.0.2:7080/whip/endpoint/a", true},
        {"  https://media.example/whip  ", true},
        {"ftp://media.example/whip", false},
        {"media.example/whip", false},
        {"https://user:pw@media.example/whip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The second argument says whether publishing is under way; with false there is nothing to
        // stop, so the stop button stays hidden. A new dialog for each row keeps the choice and
        // error of one from reaching the next.
        PublishDialog dialog(PublishSettings {}, false);
        dialog.show();
        processPendingEvents();
        EXPECT_EQ(dialog.tokenEdit()->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(dialog.stopButton()->isVisible());
        dialog.urlEdit()->setText(QString::fromLatin1(c.url));
        dialog.tokenEdit()->setText(QStringLiteral("tok"));
        // A checkbox reacts only over its indicator and label, and the centre of a stretched one
        // may lie outside both. The click is therefore aimed 8 from the left at half height, where
        // the indicator is.
        QTest::mouseClick(dialog.rememberBox(), Qt::LeftButton, {}, QPoint(8, dialog.rememberBox()->height() / 2));
        QTest::mouseClick(dialog.publishButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.choice() == PublishDialog::Choice::publish, c.accepted);
        // A refused address keeps the dialog open with its error visible, so that it can be
        // corrected; an accepted one closes it.
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        EXPECT_EQ(dialog.errorLabel()->isVisible(), !c.accepted);
        // The entered values can be read after a refusal too. The address comes back without the
        // blanks around it, while the token and the remember flag do not depend on whether the
        // address was usable.
        const PublishSettings entered = dialog.settings();
        EXPECT_EQ(entered.url, QString::fromLatin1(c.url).trimmed());
        EXPECT_EQ(entered.token, "tok");
        EXPECT_TRUE(entered.rememberToken);
    }
    // Opened while publishing: the stop button is offered, and the remember box starts out ticked
    // from the third setting.
    PublishDialog publishing(PublishSettings {"http://h/w", "t", true}, true);
    publishing.show();
    processPendingEvents();
    EXPECT_TRUE(publishing.stopButton()->isVisible());
    EXPECT_TRUE(publishing.rememberBox()->isChecked());
    QTest::mouseClick(publishing.stopButton(), Qt::LeftButton);
    EXPECT_EQ(publishing.choice(), PublishDialog::Choice::stop);
}

// The switch depends on the source alone. The notice needs three things at once: the desktop as
// source, a running share and sound that is unavailable. The third row is the only one with all
// three; the fourth lacks the share and the last has a camera as its source.
TEST_F(ShareViewTest, SoundSwitchForTheDesktopOnlyAndItsNotice)
{
    struct Case {
        ShareVideoSource source;
        bool sharing, shareSound, unavailable;
        bool switchShown, noticeShown;
    };
    const Case cases[] = {
        {ShareVideoSource::screen, false, true, false, true, false},
        {ShareVideoSource::screen, true, false, false, true, false},
        {ShareVideoSource::screen, true, true, true, true, true},
        {ShareVideoSource::screen, false, true, true, true, false}, // not sharing: nothing to tell
        {ShareVideoSource::cameraFront, false, true, false, false, false},
        {ShareVideoSource::cameraBack, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows run through the same checks.
        SCOPED_TRACE(testing::Message() << "source " << int(c.source) << " sharing " << c.sharing << " sound "
                                        << c.shareSound << " unavailable " << c.unavailable);
        std::vector<bool> switched;
        auto in = inputs(c.sharing, QStringLiteral("123456"), c.source);
        in.shareSound = c.shareSound;
        in.soundUnavailable = c.unavailable;
        in.onShareSoundChanged = [&](bool on) { switched.push_back(on); };
        ScreenServerUI view(in);
        view.resize(1200, 751);
        view.show();
        processPendingEvents();
        QCheckBox* sound = view.soundSwitch();
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->text(), "共享系统声音");
        EXPECT_EQ(sound->isVisible(), c.switchShown);
        EXPECT_EQ(sound->isChecked(), c.shareSound);
        EXPECT_EQ(view.soundNotice()->isVisible(), c.noticeShown);
        EXPECT_EQ(view.soundNotice()->text(), "无法获取系统声音");
        // A hidden switch cannot be clicked by a user, so the remaining checks apply only to the
        // desktop rows.
        if (!c.switchShown)
            continue;
        // Turned over by a click, before and during a share alike.
        EXPECT_TRUE(sound->isEnabled());
        QTest::mouseClick(sound, Qt::LeftButton, {}, QPoint(8, sound->height() / 2));
        // The callback gets the new state, not the old one: a row that starts with sound on must
        // report exactly one false.
        EXPECT_EQ(switched, std::vector<bool>({!c.shareSound}));
        // The page's next inputs are what the switch shows; setting them
        // reports nothing back.
        in.shareSound = !c.shareSound;
        view.setInputs(in);
        EXPECT_EQ(sound->isChecked(), !c.shareSound);
        // A page may answer the callback by passing new inputs. If setting those reported a change
        // again, the two would call each other in turn, so the count must stay at the one click.
        EXPECT_EQ(switched.size(), 1u);
    }
}

namespace {

// Fixture for the receiving view. The device table is handed over by address, so a test changes it
// in place and then calls setInputs to have the view take up the change.
class ReceiveViewTest : public ::testing::Test {
protected:
    void SetUp() override { AppTheme::apply(AppTheme::dark()); }

    // The connecting address and the muted state are left at their defaults; the tests that need
    // them set them on the returned value.
    ScreenClientUI::Inputs inputs(bool playing)
    {
        ScreenClientUI::Inputs in;
        in.isPlaying = playing;
        in.devices = &table;
        in.onDeviceTap = [this](const DiscoveredDevice& d) { tapped << d.ip; };
        in.onDisconnect = [this] { ++disconnects; };
        in.stats = &stats;
        return in;
    }
    void add(const QString& ip) { table.add({ip, QDateTime::currentDateTime()}); }

    DeviceTable table;
    ObservableStats stats{RtcStats::zero()};
    QStringList tapped;
    int disconnects = 0;
};

} // namespace

// The view has three areas, the text, the device list and the playing view; with an empty table
// and nothing playing, only the text may show.
TEST_F(ReceiveViewTest, EmptyListShowsOnlyTheText)
{
    ScreenClientUI view(inputs(false));
    view.resize(800, 600);
    view.show();
    EXPECT_TRUE(view.emptyText()->isVisible());
    EXPECT_EQ(view.emptyText()->text(), "未发现可用设备");
    EXPECT_FALSE(view.deviceList()->isVisible());
    EXPECT_FALSE(view.playingView()->isVisible());
}

// Follows one view while devices come and go, including the way back to the empty text once the
// last one is removed.
TEST_F(ReceiveViewTest, ListFollowsTheTableInOrderAndReportsTaps)
{
    ScreenClientUI view(inputs(false));
    view.resize(800, 600);
    view.show();
    add("10.0.0.7");
    view.setInputs(inputs(false));
    EXPECT_FALSE(view.emptyText()->isVisible());
    EXPECT_TRUE(view.deviceList()->isVisible());
    EXPECT_EQ(view.listedAddresses(), QStringList({"10.0.0.7"}));
    // value(0) gives a null pointer for an empty list, where indexing would be out of bounds, so a
    // missing tile ends the test at the assertion below.
    DeviceTile* first = view.tiles().value(0);
    ASSERT_TRUE(first);

    add("10.0.0.3");
    view.setInputs(inputs(false));
    EXPECT_EQ(view.listedAddresses(), QStringList({"10.0.0.7", "10.0.0.3"}));
    processPendingEvents();
    ASSERT_EQ(view.tiles().size(), 2);
    EXPECT_EQ(view.tiles()[0]->device().ip, "10.0.0.7");
    EXPECT_LT(view.tiles()[0]->y(), view.tiles()[1]->y());

    // A rebuild with the same table keeps the entries as they are.
    const auto before = view.tiles();
    view.setInputs(inputs(false));
    // This compares pointers, so the same tile widgets must still be there. Tiles rebuilt on every
    // update would look alike but lose a press in progress.
    EXPECT_EQ(view.tiles(), before);

    // Clicking the second tile shows that each tile reports its own device and not the first or
    // latest one.
    QTest::mouseClick(view.tiles()[1], Qt::LeftButton);
    EXPECT_EQ(tapped, QStringList({"10.0.0.3"}));

    // An entry shows the address and "点击连接", and nothing else.
    const QImage img = view.tiles()[0]->grab().toImage();
    bool primary = false;
    // Searches columns 16 to 39 over the full height for one pixel of exactly the primary colour
    // and stops at the first. Smoothed edges blend with the background and do not match, so the
    // symbol must have some solid colour.
    for (int x = 16; x < 40 && !primary; ++x)
        for (int y = 0; y < img.height() && !primary; ++y)
            primary = img.pixelColor(x, y).rgb() == QColor(0xFF2FB59B).rgb();
    EXPECT_TRUE(primary) << "cast symbol in the primary colour";

    table.removeIf([](const DiscoveredDevice& d) { return d.ip == "10.0.0.7"; });
    view.setInputs(inputs(false));
    EXPECT_EQ(view.listedAddresses(), QStringList({"10.0.0.3"}));
    table.removeIf([](const DiscoveredDevice&) { return true; });
    view.setInputs(inputs(false));
    EXPECT_TRUE(view.emptyText()->isVisible());
}

// A device is in the table on purpose: the list must be hidden because of playing, not because it
// is empty, and it has to come back with the same entry afterwards.
TEST_F(ReceiveViewTest, PlayingAppearance)
{
    add("10.0.0.7");
    ScreenClientUI view(inputs(true));
    view.resize(1200, 751);
    view.show();
    processPendingEvents();
    EXPECT_TRUE(view.playingView()->isVisible());
    EXPECT_FALSE(view.deviceList()->isVisible());
    ASSERT_TRUE(view.videoView());
    EXPECT_TRUE(view.videoView()->isVisible());
    ThemedButton* b = view.disconnectButton();
    EXPECT_EQ(b->text(), "断开共享");
    EXPECT_EQ(b->look().background.rgba(), 0xFFE81123u);
    EXPECT_EQ(b->look().foreground.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(b->look().padding, QMargins(24, 10, 24, 10));
    // In this view, 751 high, the last row of the button must be 734: 751 - 734 - 1 = 16.
    EXPECT_EQ(view.height() - b->geometry().bottom() - 1, 16);
    EXPECT_NEAR(b->geometry().center().x(), view.width() / 2, 1);

    // Video box: 12 inside the area, page background, no outline.
    const QWidget* box = view.videoView()->parentWidget();
    EXPECT_EQ(box->geometry().topLeft(), QPoint(12, 12));
    const QPoint boxAt = box->mapTo(&view, QPoint(0, 0));
    // The sample is on the topmost row of the box, where the sharing view has its outline; finding
    // the page background here shows there is none.
    EXPECT_EQ(pixel(&view, boxAt + QPoint(30, 0)).rgb(), QColor(0xFF0B0F14).rgb());

    stats.set(makeStats(0, 2048.0, 30));
    ASSERT_TRUE(view.overlay());
    ASSERT_TRUE(waitUntil([&] { return view.overlay()->isVisible(); }));
    processPendingEvents();
    // The whole list is compared, so a line for the upload rate of zero would fail the test.
    EXPECT_EQ(view.overlay()->lines(), QStringList({"⬇ 2048.0 KB/s", "FPS 30"}));
    // The box starts at 12, so the overlay starts at 24. Both right edges count the last column
    // inside, so their difference needs no correction by 1.
    EXPECT_EQ(view.overlay()->y(), box->y() + 12);
    EXPECT_EQ(box->geometry().right() - view.overlay()->geometry().right(), 12);

    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(disconnects, 1);

    // Back to the list once the page says so.
    view.setInputs(inputs(false));
    EXPECT_TRUE(view.deviceList()->isVisible());
    EXPECT_EQ(view.listedAddresses(), QStringList({"10.0.0.7"}));
}

// The speaker button in the bar above the picture mutes the sound and shows
// the state the page keeps (drawn in the primary colour, or in the error
// colour and crossed out while muted).
TEST_F(ReceiveViewTest, SoundButtonMutesAndShowsTheKeptState)
{
    // Each request is recorded with its value, so that asking to mute can be told from asking to
    // unmute.
    std::vector<bool> asked;
    auto in = inputs(true);
    in.onSoundMuted = [&](bool muted) { asked.push_back(muted); };
    ScreenClientUI view(in);
    view.resize(1200, 751);
    view.show();
    processPendingEvents();
    QAbstractButton* b = view.soundButton();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isVisible());
    // Above the picture, at the end of the bar.
    EXPECT_LT(b->mapTo(&view, QPoint(0, b->height())).y(), view.videoView()->mapTo(&view, QPoint(0, 0)).y() + 1);
    EXPECT_GT(b->mapTo(&view, QPoint(0, 0)).x(), view.width() / 2);
    // Taken before the click, as the unmuted picture that the muted one has to differ from.
    const QImage playing = b->grab().toImage();
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(asked, std::vector<bool>({true}));
    in.soundMuted = true;
    view.setInputs(in);
    EXPECT_TRUE(b->isChecked());
    EXPECT_NE(b->grab().toImage(), playing);
    EXPECT_EQ(asked.size(), 1u); // the page's state shown, nothing asked again
    QTest::mouseClick(b, Qt::LeftButton);
    // The second click starts from the muted state, so it asks for false; the button requests the
    // opposite of what it shows.
    EXPECT_EQ(asked, std::vector<bool>({true, false}));
    // Hidden with the rest of the playing view.
    view.setInputs(inputs(false));
    EXPECT_FALSE(b->isVisible());
}

// While an attempt is under way the list stays, and a bar below it names the
// address and offers "断开共享" in the playing view's style.
TEST_F(ReceiveViewTest, AnAttemptKeepsTheListAndOffersItsCancel)
{
    add("10.0.0.7");
    ScreenClientUI view(inputs(false));
    view.resize(1200, 751);
    view.show();
    processPendingEvents();
    EXPECT_FALSE(view.connectingBar()->isVisible()) << "no attempt";

    // An attempt is an address in connectingTo while isPlaying is still false.
    auto connecting = inputs(false);
    connecting.connectingTo = QStringLiteral("10.0.0.7");
    view.setInputs(connecting);
    processPendingEvents();
    EXPECT_TRUE(view.deviceList()->isVisible());
    EXPECT_EQ(view.listedAddresses(), QStringList({"10.0.0.7"}));
    ASSERT_TRUE(view.connectingBar()->isVisible());
    EXPECT_EQ(view.connectingText()->text(), "正在连接 10.0.0.7");
    ThemedButton* cancel = view.cancelButton();
    EXPECT_EQ(cancel->text(), "断开共享");
    EXPECT_EQ(cancel->look().background.rgba(), 0xFFE81123u);
    EXPECT_EQ(cancel->look().foreground.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(cancel->look().padding, QMargins(24, 10, 24, 10));
    // The button sits inside the bar, so its own geometry is relative to that; mapping it gives a
    // place in the view that can be compared with the view's height and with the text.
    const QRect at(cancel->mapTo(&view, QPoint(0, 0)), cancel->size());
    EXPECT_EQ(view.height() - at.bottom() - 1, 16);
    // Text and button side by side, centred together.
    const QRect text(view.connectingText()->mapTo(&view, QPoint(0, 0)), view.connectingText()->size());
    EXPECT_LT(text.right(), at.left());
    // The middle of the span from the start of the text to the end of the button. A span from 400
    // to 799, for example, gives 599.5 against 600, and the tolerance of 1.5 allows for that half
    // and for rounding in the layout.
    EXPECT_NEAR((text.left() + at.right()) / 2.0, view.width() / 2.0, 1.5);
    // A notice over the bottom of the window stays clear of the bar.
    EXPECT_GE(view.connectingBar()->y(), view.height() - TransientNotice::kBottomMargin);
    // The list is above the bar, not under it.
    EXPECT_LE(view.deviceList()->mapTo(&view, QPoint(0, view.deviceList()->height())).y(),
              view.connectingBar()->mapTo(&view, QPoint(0, 0)).y());
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Cancelling an attempt uses the same callback as ending playback, and it must not count as a
    // tap on a device.
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(tapped.isEmpty());

    // Playing: only the playing view's own button; ended: no bar.
    auto playing = inputs(true);
    // The address is left set although playback has begun, so the bar must give way to isPlaying
    // and not wait for the address to be cleared.
    playing.connectingTo = QStringLiteral("10.0.0.7");
    view.setInputs(playing);
    EXPECT_FALSE(view.connectingBar()->isVisible());
    view.setInputs(inputs(false));
    EXPECT_FALSE(view.connectingBar()->isVisible());
}

// The expected look for one state, with colours as 0xAARRGGBB; a fill of 0x00000000 is fully
// transparent.
struct ModeLook {
    bool selected;
    quint32 fill;
    quint32 border;
    quint32 text;
};

class ModeButtonLook : public ::testing::TestWithParam<ModeLook> {};

// Runs once for each ModeLook listed at the end, checking the look values first and then the
// pixels actually drawn.
TEST_P(ModeButtonLook, FollowsSelected)
{
    AppTheme::apply(AppTheme::dark());
    const ModeLook& c = GetParam();
    int taps = 0;
    ModeButton b(QStringLiteral("共享"), c.selected, [&] { ++taps; });
    b.resize(b.sizeHint());
    const auto& look = b.look();
    EXPECT_EQ(look.background.rgba(), c.fill);
    EXPECT_EQ(look.border.rgba(), c.border);
    EXPECT_EQ(look.foreground.rgba(), c.text);
    EXPECT_EQ(look.radius, 6);
    EXPECT_EQ(look.padding, QMargins(14, 6, 14, 6));
    const QFontMetrics fm(AppTheme::dark().bodyMedium.font);
    // The size is the text plus the padding on both sides, 14 + 14 = 28 across and 6 + 6 = 12
    // down. The border adds nothing, so it has to be drawn within that size.
    EXPECT_EQ(b.sizeHint(), QSize(fm.horizontalAdvance("共享") + 28, fm.height() + 12));

    // The border lies inside the box: the edge pixel halfway down is the border colour.
    QImage img(b.size(), QImage::Format_ARGB32);
    // The page background is painted first because the unselected button has a transparent fill.
    // Rendering with DrawChildren alone leaves out the window background, which would otherwise
    // cover it.
    img.fill(QColor(0xFF0B0F14));
    b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    // Halfway down, the edge is straight and clear of the rounded corners of radius 6, so the
    // outermost pixel on each side must be pure border colour.
    EXPECT_EQ(img.pixelColor(0, img.height() / 2).rgb(), QColor::fromRgba(c.border).rgb());
    EXPECT_EQ(img.pixelColor(img.width() - 1, img.height() / 2).rgb(), QColor::fromRgba(c.border).rgb());

    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(taps, 1); // also when selected
}

// Supplies the two states. When selected, fill and border are the same colour under black text;
// when not, a white border surrounds a transparent fill.
INSTANTIATE_TEST_SUITE_P(States, ModeButtonLook,
                         ::testing::Values(ModeLook{true, 0xFF2FB59B, 0xFF2FB59B, 0xFF000000},
                                           ModeLook{false, 0x00000000, 0xFFFFFFFF, 0xFFE5E7EB}));

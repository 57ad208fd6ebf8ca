/*
 * Builds the share view once in the constructor; from then on setInputs() replaces the stored
 * inputs and _apply() brings the widgets in line with them. User actions leave through the
 * callbacks in those inputs, and the handlers do not change the stored inputs themselves.
 * _applying is set while _apply() writes to the widgets, so that the handlers of the choices do
 * not report those writes as user actions. The badges, the QR code and the statistics overlay sit
 * in no layout: _layoutPreview() places them at the end of _apply() and again when eventFilter()
 * sees a size change.
 */
#include "pages/screen_server_ui.h"

#include "pages/video_area.h"
#include "theme/theme.h"
#include "widgets/buttons.h"
#include "widgets/network_stats_overlay.h"
#include "widgets/qr_code_view.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace lumen {
namespace {

// The order here is the order of the entries in the source list.
constexpr ShareVideoSource kSources[] = {ShareVideoSource::screen, ShareVideoSource::cameraFront,
                                         ShareVideoSource::cameraBack};

// The preview frame: page background with a 1-pixel outline in the primary colour.
class PreviewFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = AppTheme::current();
        QPainter p(this);
        p.fillRect(rect(), theme.pageBackground());
        p.setPen(QPen(theme.colorScheme.primary, 1));
        // A pen is centred on its path, so the half-pixel inset puts the 1-pixel line fully inside
        // the widget: the left edge runs at x = 0.5 and covers 0 to 1. Without it the outer half
        // would be cut off.
        p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

// The PIN badge: bold primary text on a plate of the page background at 85 %.
class PinBadge : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(AppTheme::current().pageBackground(), 0.85));
        p.drawRoundedRect(QRectF(rect()), 4, 4);
        // The label opens its own painter on this widget, and only one may be active at a time, so
        // this one must end before the text is drawn over the plate.
        p.end();
        QLabel::paintEvent(e);
    }
};

// The source list: the selected entry followed by a drop-down arrow, which
// is dimmed while the list cannot be opened.
class SourceList : public QComboBox {
public:
    using QComboBox::QComboBox;

    // Runs before the list opens (it may renew the entries).
    std::function<void()> opening;

    void showPopup() override
    {
        // The base call comes last, so the list opens with whatever entries the callback has set
        // by the time it returns. Calling an empty std::function would throw, hence the test.
        if (opening)
            opening();
        QComboBox::showPopup();
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QComboBox::paintEvent(e);
        const AppTheme& theme = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor c = isEnabled() ? theme.bodyMedium.color : withOpacity(theme.bodyMedium.color, 0.38);
        // The arrow's centre lies 12 pixels from the right edge, inside the 24 pixels of right
        // padding that comboStyle() reserves. At a width of 100 it spans x = 83 to 93, clear of
        // the text.
        const QPointF mid(width() - 12, height() / 2.0);
        QPolygonF arrow;
        arrow << mid + QPointF(-5, -2.5) << mid + QPointF(5, -2.5) << mid + QPointF(0, 2.5);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPolygon(arrow);
    }
};

QString comboStyle(const AppTheme& t)
{
    // The one arg() call with all six colours fills every marker in a single pass, including %1
    // and %5, which occur more than once. A disabled list keeps its text colour and only gets a
    // fainter underline; the dimmed arrow comes from SourceList.
    return QStringLiteral(
               "QComboBox { color: %1; background: transparent; border: none;"
               " border-bottom: 1px solid %2; padding: 4px 24px 4px 2px; }"
               "QComboBox:disabled { color: %1; border-bottom: 1px solid %3; }"
               "QComboBox::drop-down { border: none; width: 22px; }"
               "QComboBox QAbstractItemView { background: %4; color: %5; border: none; outline: none;"
               " selection-background-color: %6; selection-color: %5; padding: 4px 0; }")
        .arg(cssColor(t.bodyMedium.color), cssColor(withOpacity(t.dividerColor(), 0.6)),
             cssColor(withOpacity(t.dividerColor(), 0.2)), cssColor(t.colorScheme.surface),
             cssColor(t.colorScheme.onSurface), cssColor(withOpacity(t.colorScheme.onSurface, 0.12)));
}

// Sets the entries (text, value) of a list unless it has them already (an
// open list stays open), and selects the entry of `current` (none: -1).
void setEntries(QComboBox* list, const std::vector<std::pair<QString, QString>>& entries, const QString& current)
{
    // Text and value must both match, in order. The count is compared first, and the loop stops
    // once same is false, so entries is never read past its end.
    bool same = list->count() == int(entries.size());
    for (int i = 0; same && i < list->count(); ++i)
        same = list->itemText(i) == entries[size_t(i)].first && list->itemData(i).toString() == entries[size_t(i)].second;
    if (!same) {
        list->clear();
        for (const auto& [text, value] : entries)
            list->addItem(text, value);
    }
    // Runs even when the entries were kept, since the selection may have changed alone. If several
    // entries hold the same value, the first is selected.
    list->setCurrentIndex(list->findData(current));
}

constexpr ShareQuality kQualities[] = {ShareQuality::sharp, ShareQuality::smooth, ShareQuality::saver};

} // namespace

// Windows go by their name and never show a size. Other sources are numbered by monitor, so
// monitor 2 at 1920 by 1080 gives "屏幕 2 (1920×1080)"; a monitor of 0 or less stands for the whole
// desktop. An invalid size leaves the brackets out.
QString ScreenServerUI::desktopSourceText(const rtc::DesktopSource& source)
{
    const QString size = source.size.isValid()
        ? QStringLiteral(" (%1×%2)").arg(source.size.width()).arg(source.size.height())
        : QString();
    if (source.type == QLatin1String("window"))
        return source.minimized ? source.name + QStringLiteral(" (已最小化)") : source.name;
    if (source.monitor > 0)
        return QStringLiteral("屏幕 %1").arg(source.monitor) + size;
    return QStringLiteral("整个桌面") + size;
}

QString ScreenServerUI::qualityText(ShareQuality quality)
{
    // There is no default case, so a compiler that checks switches can point out a new quality
    // without a text. A value outside the enumeration falls through to the null string below.
    switch (quality) {
    case ShareQuality::sharp: return QStringLiteral("清晰");
    case ShareQuality::smooth: return QStringLiteral("流畅");
    case ShareQuality::saver: return QStringLiteral("省流");
    }
    return {};
}

std::optional<QString> ScreenServerUI::defaultCamera(ShareVideoSource source,
                                                     const std::vector<rtc::MediaDeviceInfo>& cameras)
{
    // The position in the list decides which camera is meant. With a single camera, the front kind
    // gets cameras[0], while the back kind needs index 1, finds a size of 1 and returns nothing.
    const size_t index = source == ShareVideoSource::cameraBack ? 1 : 0;
    if (source == ShareVideoSource::screen || cameras.size() <= index)
        return std::nullopt;
    return cameras[index].deviceId;
}

QString ScreenServerUI::sourceText(ShareVideoSource source)
{
    switch (source) {
    case ShareVideoSource::screen: return QStringLiteral("桌面");
    case ShareVideoSource::cameraFront: return QStringLiteral("摄像头（前置）");
    case ShareVideoSource::cameraBack: return QStringLiteral("摄像头（后置）");
    }
    return {};
}

// Creates every widget and connects the handlers; what depends on the inputs is left to the
// _apply() call at the end, which needs all the widgets to exist.
ScreenServerUI::ScreenServerUI(Inputs inputs, QWidget* parent) : QWidget(parent), _in(std::move(inputs))
{
    const AppTheme& theme = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. gap
    column->addSpacing(8);

    // 2. source row
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    // Equal stretches at both ends keep the row centred.
    row->addStretch(1);
    auto* label = new QLabel(QStringLiteral("视频源："), this);
    label->setFont(theme.bodyMedium.font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, theme.bodyMedium.color);
    label->setPalette(pal);
    row->addWidget(label);
    _sources = new SourceList(this);
    _sources->setFont(theme.bodyMedium.font);
    // Each entry carries its enum value as an int, so the handler and _apply() look entries up by
    // value and do not depend on their positions.
    for (ShareVideoSource s : kSources)
        _sources->addItem(sourceText(s), int(s));
    _sources->setStyleSheet(comboStyle(theme));
    _sources->view()->setFont(theme.bodyMedium.font);
    _sources->setCursor(Qt::PointingHandCursor);
    // activated is sent for a choice by the user, not for setCurrentIndex(), and also when the
    // user picks the current entry again.
    connect(_sources, &QComboBox::activated, this, [this](int index) {
        if (_applying || !_in.onSourceChanged)
            return;
        const QVariant v = _sources->itemData(index);
        // An entry without a value is reported as no source rather than as the enum value 0.
        _in.onSourceChanged(v.isValid() ? std::optional(ShareVideoSource(v.toInt())) : std::nullopt);
    });
    row->addWidget(_sources);
    row->addStretch(1);
    column->addLayout(row);

    // 2b. which screen, window or camera, and the quality
    column->addSpacing(4);
    auto* choices = new QHBoxLayout();
    choices->setSpacing(16);
    choices->addStretch(1);
    // Held as a SourceList here because _choice is a plain QComboBox pointer, which has no opening
    // member.
    auto* choice = new SourceList(this);
    // Reads _in when the list opens, so the callback of the latest setInputs() is the one that
    // runs.
    choice->opening = [this] {
        if (_in.onSourcesOpening)
            _in.onSourcesOpening();
    };
    _choice = choice;
    _quality = new SourceList(this);
    // Shown while the index is -1, which _applyChoices() sets when no quality was chosen.
    _quality->setPlaceholderText(QStringLiteral("画质"));
    for (ShareQuality q : kQualities)
        _quality->addItem(qualityText(q), int(q));
    for (QComboBox* list : {_choice, _quality}) {
        list->setFont(theme.bodyMedium.font);
        list->setStyleSheet(comboStyle(theme));
        list->view()->setFont(theme.bodyMedium.font);
        list->setCursor(Qt::PointingHandCursor);
        // The width follows the entries as they are renewed; the maximum set below keeps a long
        // window title from stretching the row.
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        choices->addWidget(list);
    }
    _choice->setMaximumWidth(420);
    connect(_choice, &QComboBox::activated, this, [this](int index) {
        if (!_applying && _in.onSourceIdChanged && index >= 0)
            _in.onSourceIdChanged(_choice->itemData(index).toString());
    });
    connect(_quality, &QComboBox::activated, this, [this](int index) {
        if (!_applying && _in.onQualityChanged && index >= 0)
            _in.onQualityChanged(ShareQuality(_quality->itemData(index).toInt()));
    });
    // The desktop's sound: on by default, and switchable during a share.
    _sound = new QCheckBox(QStringLiteral("共享系统声音"), this);
    _sound->setFont(theme.bodyMedium.font);
    pal = _sound->palette();
    pal.setColor(QPalette::WindowText, theme.bodyMedium.color);
    _sound->setPalette(pal);
    _sound->setCursor(Qt::PointingHandCursor);
    // Unlike activated, toggled is also sent by setChecked(). Without the _applying test,
    // _applyChoices() would report its own update as a change made by the user.
    connect(_sound, &QCheckBox::toggled, this, [this](bool on) {
        if (!_applying && _in.onShareSoundChanged)
            _in.onShareSoundChanged(on);
    });
    choices->addWidget(_sound);
    // Publishing to a media server, beside the LAN share.
    _publishButton = new QPushButton(QStringLiteral("发布到服务器"), this);
    _publishButton->setFont(theme.bodyMedium.font);
    _publishButton->setFlat(true);
    _publishButton->setCursor(Qt::PointingHandCursor);
    connect(_publishButton, &QPushButton::clicked, this, [this] {
        if (!_applying && _in.onPublishPressed)
            _in.onPublishPressed();
    });
    choices->addWidget(_publishButton);
    choices->addStretch(1);
    column->addLayout(choices);
    _soundNotice = new QLabel(QStringLiteral("无法获取系统声音"), this);
    _soundNotice->setAlignment(Qt::AlignCenter);
    _soundNotice->setFont(theme.bodySmall.font);
    pal = _soundNotice->palette();
    pal.setColor(QPalette::WindowText, theme.colorScheme.error);
    _soundNotice->setPalette(pal);
    column->addWidget(_soundNotice);
    _publishState = new QLabel(this);
    _publishState->setAlignment(Qt::AlignCenter);
    _publishState->setFont(theme.bodySmall.font);
    _publishState->setObjectName(QStringLiteral("publishState"));
    column->addWidget(_publishState);

    // 3. preview area with its overlays
    _previewArea = new QWidget(this);
    _previewArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The children of the preview area are placed by hand, so its size changes must be noticed
    // here.
    _previewArea->installEventFilter(this);
    _frame = new PreviewFrame(_previewArea);
    auto* frameLayout = new QVBoxLayout(_frame);
    // One pixel on each side keeps the content off the outline that PreviewFrame paints.
    frameLayout->setContentsMargins(1, 1, 1, 1);
    _idle = new QLabel(QStringLiteral("未开始共享"), _frame);
    _idle->setAlignment(Qt::AlignCenter);
    _idle->setFont(theme.bodySmall.font);
    pal = _idle->palette();
    pal.setColor(QPalette::WindowText, theme.bodySmall.color);
    _idle->setPalette(pal);
    frameLayout->addWidget(_idle);

    _pin = new PinBadge(_previewArea);
    QFont pinFont = theme.bodyMedium.font;
    pinFont.setPixelSize(20);
    pinFont.setWeight(QFont::Bold);
    _pin->setFont(pinFont);
    pal = _pin->palette();
    pal.setColor(QPalette::WindowText, theme.colorScheme.primary);
    _pin->setPalette(pal);
    _pin->setContentsMargins(8, 4, 8, 4);

    // How many are watching: a smaller label in the badge's style beside it.
    _viewers = new PinBadge(_previewArea);
    QFont viewersFont = pinFont;
    viewersFont.setPixelSize(14);
    _viewers->setFont(viewersFont);
    // pal still holds the PIN badge's palette at this point, so this label and the address take
    // the same primary text colour.
    _viewers->setPalette(pal);
    _viewers->setContentsMargins(8, 4, 8, 4);

    // Where a browser watches: the address below the badge, its QR code
    // below that.
    _address = new PinBadge(_previewArea);
    _address->setObjectName(QStringLiteral("watchAddress"));
    _address->setFont(viewersFont);
    _address->setPalette(pal);
    _address->setContentsMargins(8, 4, 8, 4);
    // Lets the address be selected and copied.
    _address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _qr = new QrCodeView(_previewArea);
    _qr->setObjectName(QStringLiteral("watchQrCode"));
    _qr->setModuleSize(4);
    column->addWidget(_previewArea, 1);

    // 4. start / stop button, 20 above the bottom edge
    _toggle = new ThemedButton(QString(), ThemedButton::Look{}, this);
    // Only reports the press. The button's text and colours change when setInputs() brings a new
    // isSharing.
    connect(_toggle, &QAbstractButton::clicked, this, [this] {
        if (_in.onToggleShare)
            _in.onToggleShare();
    });
    column->addWidget(_toggle, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    _apply();
}

// Replaces the inputs as a whole: a callback left empty in the new ones is no longer called, even
// if the earlier ones had it.
void ScreenServerUI::setInputs(Inputs inputs)
{
    _in = std::move(inputs);
    _apply();
}

void ScreenServerUI::_apply()
{
    const AppTheme& theme = AppTheme::current();
    // Stays set until the end of this method, so it also covers _applyChoices().
    _applying = true;

    // Source list: the selected entry is the input; closed and disabled while sharing.
    for (int i = 0; i < _sources->count(); ++i) {
        if (_sources->itemData(i).toInt() == int(_in.videoSource))
            _sources->setCurrentIndex(i);
    }
    if (_in.isSharing)
        _sources->hidePopup();
    _sources->setEnabled(!_in.isSharing);
    _applyChoices();

    // Preview: the video while sharing, the idle text otherwise.
    if (_in.isSharing && (!_video || _videoRenderer != _in.renderer)) {
        // A view is tied to the renderer it was created for, so a different renderer needs a new
        // view. On the first share _video is null and the delete does nothing.
        delete _video;
        _videoRenderer = _in.renderer;
        _video = createVideoView(_in.renderer, _frame);
        _frame->layout()->addWidget(_video);
    }
    // After a share the view is hidden, not deleted, and serves the next share if the renderer is
    // the same.
    if (_video)
        _video->setVisible(_in.isSharing);
    _idle->setVisible(!_in.isSharing);

    // Badge and overlay only while sharing.
    _pin->setText(_in.pin ? QStringLiteral("投屏码: ") + *_in.pin : QString());
    // No layout sizes the badges, so each must fit itself to its new text before _layoutPreview()
    // reads its size.
    _pin->adjustSize();
    _pin->setVisible(_in.isSharing && _in.pin.has_value());
    _viewers->setText(QStringLiteral("正在观看: %1").arg(_in.viewerCount));
    _viewers->adjustSize();
    _viewers->setVisible(_in.isSharing && _in.viewerCount > 0);
    // One condition drives both the address and the QR code, so they appear and vanish together. A
    // missing address and an empty one count the same.
    const bool showAddress = _in.isSharing && _in.watchAddress && !_in.watchAddress->isEmpty();
    _address->setText(showAddress ? *_in.watchAddress : QString());
    _address->adjustSize();
    _address->setVisible(showAddress);
    _qr->setText(showAddress ? *_in.watchAddress : QString());
    _qr->setVisible(showAddress);
    // An overlay made for another stats object is removed first, so that the next block can create
    // its successor in the same pass while sharing.
    if (_overlay && _overlayStats != _in.stats) {
        delete _overlay;
        _overlay = nullptr;
    }
    if (_in.isSharing && !_overlay) {
        _overlayStats = _in.stats;
        _overlay = new NetworkStatsOverlay(_in.stats, _previewArea);
        // Lets eventFilter() place the overlay again when it is shown or changes its size.
        _overlay->installEventFilter(this);
    }
    // Unlike the video view, the overlay does not outlive the share; the next one gets a fresh
    // overlay.
    if (_overlay && !_in.isSharing) {
        delete _overlay;
        _overlay = nullptr;
    }

    // Button: "开始共享" in the primary colour, "停止共享" in the error colour.
    ThemedButton::Look look;
    look.font = theme.bodyMedium.font;
    look.font.setWeight(QFont::Medium);
    look.elevated = true;
    if (_in.isSharing) {
        look.background = theme.colorScheme.error;
        look.foreground = theme.colorScheme.onError;
        _toggle->setText(QStringLiteral("停止共享"));
    } else {
        look.background = theme.colorScheme.primary;
        look.foreground = theme.colorScheme.onPrimary;
        _toggle->setText(QStringLiteral("开始共享"));
    }
    _toggle->setLook(look);

    // Must follow the updates above, because the positions depend on which badges are visible and
    // how large they are.
    _layoutPreview();
    _applying = false;
}

void ScreenServerUI::_applyChoices()
{
    // "摄像头（后置）" is the second camera: with fewer, it cannot be chosen.
    if (auto* model = qobject_cast<QStandardItemModel*>(_sources->model())) {
        const int back = _sources->findData(int(ShareVideoSource::cameraBack));
        // item() returns null if the entry was not found, since findData() then gives -1 as the
        // row.
        if (QStandardItem* item = model->item(back)) {
            const bool present = _in.cameras.size() >= 2;
            item->setEnabled(present);
            item->setToolTip(present ? QString() : QStringLiteral("没有第二个摄像头"));
        }
    }

    // The drop-down shows what a start would share: the choice, else the kind's own.
    std::vector<std::pair<QString, QString>> entries;
    // An explicit choice wins even if it is no longer among the entries; setEntries() then finds
    // no match and leaves the list without a selection.
    std::optional<QString> current = _in.sourceId;
    if (_in.videoSource == ShareVideoSource::screen) {
        for (const auto& source : _in.desktopSources)
            entries.emplace_back(desktopSourceText(source), source.id);
        if (!current && !_in.desktopSources.empty())
            current = _in.desktopSources.front().id;
    } else {
        for (const auto& camera : _in.cameras)
            entries.emplace_back(camera.label, camera.deviceId);
        if (!current)
            current = defaultCamera(_in.videoSource, _in.cameras);
    }
    setEntries(_choice, entries, current.value_or(QString()));
    _choice->setVisible(!entries.empty());
    _quality->setCurrentIndex(_in.quality ? _quality->findData(int(*_in.quality)) : -1);
    _sound->setVisible(_in.videoSource == ShareVideoSource::screen);
    // Sends toggled when the state changes, which the handler ignores because _applying is set.
    _sound->setChecked(_in.shareSound);
    _soundNotice->setVisible(_in.isSharing && _in.soundUnavailable && _in.videoSource == ShareVideoSource::screen);
    _publishState->setText(_in.publishState);
    _publishState->setVisible(!_in.publishState.isEmpty());
    {
        QPalette statePalette = _publishState->palette();
        // The error colour is taken from the sound notice, whose palette was given it in the
        // constructor; otherwise the line uses the view's own text colour.
        statePalette.setColor(QPalette::WindowText, _in.publishFailed ? _soundNotice->palette().color(QPalette::WindowText)
                                                                      : palette().color(QPalette::WindowText));
        _publishState->setPalette(statePalette);
    }
    // Source and quality are fixed during a share, so an open list is closed before it is
    // disabled. The sound switch and the publish button are left usable.
    for (QComboBox* list : {_choice, _quality}) {
        if (_in.isSharing)
            list->hidePopup();
        list->setEnabled(!_in.isSharing);
    }
}

void ScreenServerUI::_layoutPreview()
{
    const QRect area = _previewArea->rect();
    // Every position here is relative to the preview area. The raise() calls keep the badges above
    // the frame, which is their sibling and would otherwise be able to cover them.
    _frame->setGeometry(area.adjusted(12, 12, -12, -12));
    _pin->move(16, 16);
    _pin->raise();
    // isVisibleTo() tells whether the badge would show once the area does, so this also works
    // before the window is visible. right() is the last pixel inside, hence the + 1: a badge 100
    // wide at x = 16 has right() = 115, and the viewer label starts at 124, 8 pixels further on.
    // With the PIN hidden it starts at 16.
    const int badgeRight = _pin->isVisibleTo(_previewArea) ? _pin->geometry().right() + 1 + 8 : 16;
    // Centres the smaller label on the PIN badge: heights of 36 and 26 put it at y = 16 + 5 = 21.
    _viewers->move(badgeRight, 16 + (_pin->height() - _viewers->height()) / 2);
    _viewers->raise();
    const int pinBottom = _pin->isVisibleTo(_previewArea) ? _pin->geometry().bottom() + 1 : 16;
    // With a PIN badge 36 high the address starts at y = 60; without one it starts at 24.
    _address->move(16, pinBottom + 8);
    _address->raise();
    _qr->move(16, _address->geometry().bottom() + 1 + 8);
    _qr->raise();
    if (_overlay) {
        _overlay->adjustSize();
        // Keeps the right edge 12 pixels inside the area: 800 wide with an overlay of 200 gives x
        // = 588. The size must be adjusted first, as the position depends on it.
        _overlay->move(area.width() - 12 - _overlay->width(), 12);
        _overlay->raise();
    }
}

bool ScreenServerUI::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _previewArea && event->type() == QEvent::Resize)
        _layoutPreview();
    // _layoutPreview() can itself resize the overlay and so lead back here. That ends once the
    // overlay has its preferred size, because adjustSize() then changes nothing and no further
    // Resize follows.
    if (_overlay && watched == _overlay && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        _layoutPreview();
    // The events are only observed; the base class decides whether they go on to the widget.
    return QWidget::eventFilter(watched, event);
}

} // namespace lumen

/*
 * Switches between a list of sharers and a playing view, driven by one Inputs value. The
 * constructor builds the lasting widgets once; it and setInputs both end in _apply, which brings
 * the widgets in line with _in. Clicks go out through callbacks looked up in _in at that moment,
 * so new callbacks need no new connections. A callback may lead straight back into setInputs,
 * which is why tiles copy their handlers before running them and are freed with deleteLater. The
 * video box, cover and overlay lie outside any layout: _layoutVideoBox places them, prompted by
 * _apply and eventFilter.
 */
#include "pages/screen_client_ui.h"

#include "pages/video_area.h"
#include "theme/theme.h"
#include "widgets/buttons.h"
#include "widgets/network_stats_overlay.h"
#include "widgets/video_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace lumen {
namespace {

// The cast symbol: a screen with signal arcs at its lower left corner, drawn
// on a 24-unit grid.
void paintCastSymbol(QPainter& p, const QRectF& box, const QColor& color)
{
    p.save();
    p.translate(box.topLeft());
    // From here on, coordinates are grid units: a 48-pixel box would scale by 2, the 24-pixel box
    // of a device tile by 1. The pen width scales along, and restore() undoes it all for the
    // caller.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The outline stays open: it runs clockwise from (2, 8) to (14, 20), leaving the lower left
    // corner free for the arcs.
    QPainterPath screen;
    screen.moveTo(2, 8);
    screen.lineTo(2, 5);
    screen.quadTo(2, 4, 3, 4);
    screen.lineTo(21, 4);
    screen.quadTo(22, 4, 22, 5);
    screen.lineTo(22, 19);
    screen.quadTo(22, 20, 21, 20);
    screen.lineTo(14, 20);
    p.drawPath(screen);
    // arcs centred on the corner (1, 21)
    p.drawArc(QRectF(1 - 6, 21 - 6, 12, 12), 0, 90 * 16);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so 0
    // with a span of 90 * 16 is the upper right quarter. The rectangle is the full circle's:
    // radius 10 gives 20 x 20.
    p.drawArc(QRectF(1 - 10, 21 - 10, 20, 20), 0, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPie(QRectF(1 - 3, 21 - 3, 6, 6), 0, 90 * 16);
    p.restore();
}

// The view's buttons: medium body text, no minimum size.
ThemedButton::Look buttonLook(const QColor& foreground, const QMargins& padding)
{
    ThemedButton::Look look;
    look.foreground = foreground;
    look.font = AppTheme::current().bodyMedium.font;
    look.font.setWeight(QFont::Medium);
    look.padding = padding;
    look.minHeight = 0;
    return look;
}

// A disconnect button in the playing view's style.
ThemedButton* makeDisconnectButton(QWidget* parent)
{
    const AppTheme& theme = AppTheme::current();
    ThemedButton::Look look = buttonLook(theme.colorScheme.onError, QMargins(24, 10, 24, 10));
    look.background = theme.colorScheme.error;
    look.elevated = true;
    return new ThemedButton(QStringLiteral("断开共享"), look, parent);
}

// The sharer's sound on or off: a speaker with its waves, or crossed out
// when muted, in the theme's colours; checked means muted.
class SoundButton : public QAbstractButton {
public:
    explicit SoundButton(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("soundButton"));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(36, 36);
        // Has Qt repaint on entering and leaving, which paintEvent needs because it reads
        // underMouse().
        setAttribute(Qt::WA_Hover);
        updateTip();
        connect(this, &QAbstractButton::toggled, this, [this] { updateTip(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            QColor hover = theme.colorScheme.onSurface;
            hover.setAlphaF(0.08);
            p.setBrush(hover);
            p.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 8, 8);
        }
        const QColor ink = isChecked() ? theme.colorScheme.error : theme.colorScheme.primary;
        // In the fixed 36-pixel square the origin moves to 36 / 2 - 9 = 9, so the drawing spans 9
        // to 27 both ways.
        p.translate(width() / 2.0 - 9, height() / 2.0 - 9); // an 18 x 18 drawing
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({QPointF(1, 6.5), QPointF(5, 6.5), QPointF(10, 2), QPointF(10, 16), QPointF(5, 11.5),
                                 QPointF(1, 11.5)}));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        if (isChecked()) {
            p.drawLine(QPointF(12.5, 6.5), QPointF(17.5, 11.5));
            p.drawLine(QPointF(17.5, 6.5), QPointF(12.5, 11.5));
        } else {
            // Starting at -60 degrees and spanning 120 gives an arc even about three o'clock, open
            // towards the speaker.
            p.drawArc(QRectF(8, 5.5, 6, 7), -60 * 16, 120 * 16);
            p.drawArc(QRectF(7, 2.5, 10, 13), -60 * 16, 120 * 16);
        }
    }

private:
    // The text names what a click would do, not the present state: checked, that is muted, gives
    // the words for turning the sound on.
    void updateTip() { setToolTip(isChecked() ? QStringLiteral("打开声音") : QStringLiteral("静音")); }
};

// Laid over the picture while the link is away: the last picture, dimmed,
// and the words in the middle.
class ReconnectCover : public QWidget {
public:
    explicit ReconnectCover(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("reconnectCover"));
        // Mouse events pass through to whatever lies beneath the cover.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const AppTheme& theme = AppTheme::current();
        auto* text = new QLabel(QStringLiteral("连接中断，正在重新连接…"), this);
        text->setObjectName(QStringLiteral("reconnectText"));
        text->setAlignment(Qt::AlignCenter);
        text->setFont(theme.bodyMedium.font);
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, theme.colorScheme.onSurface);
        text->setPalette(pal);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text);
    }
    void setPicture(const QImage& picture)
    {
        _picture = picture;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QColor background = AppTheme::current().pageBackground();
        p.fillRect(rect(), background);
        const QRect target = VideoView::fittedRect(_picture.size(), rect());
        // An empty target leaves the plain background, with the label still drawn on top as a
        // child widget.
        if (!target.isEmpty()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, _picture);
            p.fillRect(target, withOpacity(background, 0.65)); // dimmed
        }
    }

private:
    QImage _picture;
};

// The small × of a remembered sharer's entry.
class RemoveButton : public QAbstractButton {
public:
    explicit RemoveButton(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("removeRecent"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setFixedSize(32, 32);
        setToolTip(QStringLiteral("移除"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse())
            p.fillRect(rect(), withOpacity(theme.colorScheme.onSurface, 0.08));
        p.setPen(QPen(theme.bodySmall.color, 1.5));
        // Insets of 11 on each side of the 32-pixel square leave a 10 x 10 cross in the middle,
        // while the whole square takes the click.
        const QRectF x = QRectF(rect()).adjusted(11, 11, -11, -11);
        p.drawLine(x.topLeft(), x.bottomRight());
        p.drawLine(x.topRight(), x.bottomLeft());
    }
};

// "输入地址", a text button in the primary colour.
ThemedButton* makeEnterAddressButton(QWidget* parent)
{
    const AppTheme& theme = AppTheme::current();
    ThemedButton::Look look = buttonLook(theme.colorScheme.primary, QMargins(24, 8, 24, 8));
    look.border = theme.colorScheme.primary;
    auto* button = new ThemedButton(QStringLiteral("输入地址"), look, parent);
    button->setObjectName(QStringLiteral("enterAddress"));
    return button;
}

} // namespace

// ------------------------------------------------------------- device tile

DeviceTile::DeviceTile(DiscoveredDevice device, std::function<void(const DiscoveredDevice&)> onTap, QWidget* parent)
    : QWidget(parent), _device(std::move(device)), _onTap(std::move(onTap)), _title(_device.ip),
      _subtitle(QStringLiteral("点击连接"))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(72);
}

QSize DeviceTile::sizeHint() const { return {400, 72}; }

// Turns a plain tile into a remembered one and may be called again to refresh it: texts and
// greying are replaced, while the button and its layout are made on the first call and kept. When
// name and address are equal, the second line gives the hint instead of repeating the address.
void DeviceTile::showRemembered(const RecentSharer& sharer, bool announcing, std::function<void()> onRemove)
{
    _title = sharer.name;
    _subtitle = sharer.name == sharer.address ? QStringLiteral("点击连接") : sharer.address;
    _greyed = !announcing;
    if (!_remove) {
        _remove = new RemoveButton(this);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 16, 0);
        row->addStretch(1);
        row->addWidget(_remove, 0, Qt::AlignVCenter);
    }
    // Drops the handler of an earlier call; without this, one click would run both the old and the
    // new onRemove.
    disconnect(_remove, nullptr, this, nullptr);
    connect(_remove, &QAbstractButton::clicked, this, [onRemove = std::move(onRemove)] {
        auto handler = onRemove; // the view may be rebuilt by it
        if (handler)
            handler();
    });
    update();
}

void DeviceTile::enterEvent(QEnterEvent* e)
{
    _hovered = true;
    update();
    QWidget::enterEvent(e);
}

void DeviceTile::leaveEvent(QEvent* e)
{
    _hovered = false;
    // Leaving also ends a pending press, so a later release does not count as a tap.
    _pressed = false;
    update();
    QWidget::leaveEvent(e);
}

void DeviceTile::mousePressEvent(QMouseEvent* e)
{
    // The base handler, which would ignore the event, is not called: an accepted press makes the
    // tile the mouse grabber, so the release comes here too, even from outside the tile.
    if (e->button() == Qt::LeftButton) {
        _pressed = true;
        update();
    }
}

void DeviceTile::mouseReleaseEvent(QMouseEvent* e)
{
    // A tap is a left press on this tile followed by a left release inside it. Pressing, dragging
    // off and letting go outside runs nothing.
    const bool tap = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    _pressed = false;
    update();
    if (tap && _onTap) {
        const DiscoveredDevice device = _device; // the view may be rebuilt by the handler
        auto onTap = _onTap;
        // This stays the last step: state and repaint are settled before it, and no member is
        // touched afterwards.
        onTap(device);
    }
}

void DeviceTile::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_pressed || _hovered)
        p.fillRect(rect(), withOpacity(theme.colorScheme.onSurface, _pressed ? 0.1 : 0.08));
    // A remembered sharer that does not announce itself now is greyed.
    if (_greyed)
        p.setOpacity(0.45);
    // Drawn after the hover fill and the opacity change, so a greyed tile fades its symbol and
    // texts but keeps the full hover tint.
    paintCastSymbol(p, QRectF(16, (height() - 24) / 2.0, 24, 24), theme.colorScheme.primary);

    const QFontMetrics titleFm(theme.bodyMedium.font);
    const QFontMetrics subFm(theme.bodySmall.font);
    const int textLeft = 16 + 24 + 16;
    // The space kept at the right must match the layout made in showRemembered: a gap of 16, the
    // button's 32 and the margin of 16. At a width of 400 the text gets 400 - 56 - 64 = 280 pixels
    // with the button and 400 - 56 - 24 = 320 without.
    const int textWidth = width() - textLeft - (_remove ? 16 + 32 + 16 : 24);
    const int total = titleFm.height() + subFm.height();
    // Both lines are centred as one block: heights of 17 and 15 in a 72-pixel tile give a top of
    // (72 - 32) / 2 = 20.
    const int top = (height() - total) / 2;
    p.setFont(theme.bodyMedium.font);
    p.setPen(theme.bodyMedium.color);
    p.drawText(QRect(textLeft, top, textWidth, titleFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleFm.elidedText(_title, Qt::ElideRight, textWidth));
    p.setFont(theme.bodySmall.font);
    p.setPen(theme.bodySmall.color);
    p.drawText(QRect(textLeft, top + titleFm.height(), textWidth, subFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               subFm.elidedText(_subtitle, Qt::ElideRight, textWidth));
}

// ------------------------------------------------------------ receive view

ScreenClientUI::ScreenClientUI(Inputs inputs, QWidget* parent) : QWidget(parent), _in(std::move(inputs))
{
    const AppTheme& theme = AppTheme::current();
    // The list or the playing view, and below them the bar of an attempt.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* stackHost = new QWidget(this);
    column->addWidget(stackHost, 1);
    _stack = new QStackedLayout(stackHost);
    _stack->setContentsMargins(0, 0, 0, 0);

    // Empty list text.
    _empty = new QLabel(QStringLiteral("未发现可用设备"), this);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setFont(theme.bodySmall.font);
    QPalette pal = _empty->palette();
    pal.setColor(QPalette::WindowText, theme.bodySmall.color);
    _empty->setPalette(pal);
    _stack->addWidget(_empty);

    // Scrolling list of sharers.
    _listScroll = new QScrollArea(this);
    _listScroll->setFrameShape(QFrame::NoFrame);
    _listScroll->setWidgetResizable(true);
    _listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _listScroll->viewport()->setAutoFillBackground(false);
    auto* listBody = new QWidget();
    listBody->setAutoFillBackground(false);
    _listLayout = new QVBoxLayout(listBody);
    _listLayout->setContentsMargins(0, 8, 0, 8);
    _listLayout->setSpacing(0);
    _recentHeading = new QLabel(QStringLiteral("最近连接"), listBody);
    _recentHeading->setObjectName(QStringLiteral("recentHeading"));
    _recentHeading->setFont(theme.bodySmall.font);
    _recentHeading->setContentsMargins(16, 16, 16, 4);
    QPalette headingPal = _recentHeading->palette();
    headingPal.setColor(QPalette::WindowText, theme.colorScheme.primary);
    _recentHeading->setPalette(headingPal);
    _recentHeading->hide();
    // The heading doubles as the border inside the list: announced tiles go before it, remembered
    // ones after it, and tiles() and recentTiles() tell them apart by its index. It stays in the
    // layout even while hidden. The stretch added next remains last and pushes the entries to the
    // top.
    _listLayout->addWidget(_recentHeading);
    _listLayout->addStretch(1);
    _listScroll->setWidget(listBody);
    _stack->addWidget(_listScroll);

    // Below the list: a sharer by its address, for networks that carry no
    // announcements.
    auto* addressRow = new QWidget(this);
    auto* addressLayout = new QHBoxLayout(addressRow);
    addressLayout->setContentsMargins(0, 8, 0, 8);
    _enterAddress = makeEnterAddressButton(addressRow);
    addressLayout->addWidget(_enterAddress, 0, Qt::AlignHCenter);
    connect(_enterAddress, &QAbstractButton::clicked, this, [this] {
        if (_in.onEnterAddress)
            _in.onEnterAddress();
    });
    column->addWidget(addressRow);

    // Both build steps must come before _apply(), which uses the sound button, cover, video box
    // and connecting bar without null checks.
    _buildPlayingView();
    _stack->addWidget(_playing);

    _buildConnectingBar();
    column->addWidget(_connectingBar);

    _apply();
}

void ScreenClientUI::setInputs(Inputs inputs)
{
    // The whole set is replaced, so a field the caller leaves out falls back to its default; to
    // change one value, start from a copy of inputs(). The device table is not watched: a change
    // in it shows after the next setInputs. The table, renderer and stats are held as plain
    // pointers and stay owned elsewhere.
    _in = std::move(inputs);
    _apply();
}

QList<DeviceTile*> ScreenClientUI::tiles() const
{
    QList<DeviceTile*> out;
    // With no announced tiles the heading sits at index 0 and the result is empty.
    for (int i = 0; i < _listLayout->indexOf(_recentHeading); ++i) {
        if (auto* t = qobject_cast<DeviceTile*>(_listLayout->itemAt(i)->widget()))
            out << t;
    }
    return out;
}

QList<DeviceTile*> ScreenClientUI::recentTiles() const
{
    QList<DeviceTile*> out;
    // With three announced tiles the heading has index 3 and the search starts at 4. The closing
    // stretch has no widget, and qobject_cast turns that null into null, so it is skipped.
    for (int i = _listLayout->indexOf(_recentHeading) + 1; i < _listLayout->count(); ++i) {
        if (auto* t = qobject_cast<DeviceTile*>(_listLayout->itemAt(i)->widget()))
            out << t;
    }
    return out;
}

void ScreenClientUI::_buildPlayingView()
{
    const AppTheme& theme = AppTheme::current();
    // Holds the lasting parts of the playing view. The video view and the stats overlay depend on
    // the inputs and are made in _apply.
    _playing = new QWidget(this);
    auto* column = new QVBoxLayout(_playing);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The bar above the picture: the sound button at its end.
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 4, 12, 0);
    bar->addStretch(1);
    _sound = new SoundButton(_playing);
    connect(_sound, &QAbstractButton::toggled, this, [this](bool muted) {
        // Reports a state that differs from the one the owner last handed in: with soundMuted
        // false, a click that checks the button calls onSoundMuted(true). _in itself is left for
        // the owner to change through setInputs.
        if (_in.soundMuted != muted && _in.onSoundMuted)
            _in.onSoundMuted(muted);
    });
    bar->addWidget(_sound);
    column->addLayout(bar);

    auto* area = new QWidget(_playing);
    area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The area has no layout, so its Resize events are the cue to place the box, cover and overlay
    // again.
    area->installEventFilter(this);
    _videoBox = new QWidget(area);
    _videoBox->setObjectName(QStringLiteral("videoBox"));
    _videoBox->setAutoFillBackground(true);
    QPalette pal = _videoBox->palette();
    pal.setColor(QPalette::Window, theme.pageBackground());
    _videoBox->setPalette(pal);
    auto* boxLayout = new QVBoxLayout(_videoBox);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(area, 1);
    // A sibling of the video box rather than its child, so both share the area's coordinates and
    // raise() can put the cover on top.
    _cover = new ReconnectCover(area);
    _cover->hide();

    _disconnect = makeDisconnectButton(_playing);
    connect(_disconnect, &QAbstractButton::clicked, this, [this] {
        if (_in.onDisconnect)
            _in.onDisconnect();
    });
    column->addWidget(_disconnect, 0, Qt::AlignHCenter);
    column->addSpacing(16);
}

void ScreenClientUI::_buildConnectingBar()
{
    // One row, low enough that a notice above the bottom stays clear of it.
    const AppTheme& theme = AppTheme::current();
    _connectingBar = new QWidget(this);
    _connectingBar->setObjectName(QStringLiteral("connectingBar"));
    auto* row = new QHBoxLayout(_connectingBar);
    row->setContentsMargins(0, 8, 0, 16);
    row->setSpacing(16);
    row->addStretch(1);
    _connectingText = new QLabel(_connectingBar);
    _connectingText->setFont(theme.bodySmall.font);
    QPalette pal = _connectingText->palette();
    pal.setColor(QPalette::WindowText, theme.bodySmall.color);
    _connectingText->setPalette(pal);
    row->addWidget(_connectingText, 0, Qt::AlignVCenter);
    _cancel = makeDisconnectButton(_connectingBar);
    _cancel->setObjectName(QStringLiteral("cancelAttempt"));
    // Cancelling an attempt and leaving a running share use the same callback, onDisconnect; the
    // owner has to tell the two cases apart.
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        if (_in.onDisconnect)
            _in.onDisconnect();
    });
    row->addWidget(_cancel, 0, Qt::AlignVCenter);
    row->addStretch(1);
    _connectingBar->hide();
}

void ScreenClientUI::_buildDeviceList()
{
    QStringList ips;
    if (_in.devices) {
        for (const DiscoveredDevice& d : *_in.devices)
            ips << d.ip;
    }
    // What the list shows: the announced addresses, then each remembered
    // sharer with whether it announces itself.
    QStringList shown = ips;
    // Each remembered sharer adds one string of address, name and announcing flag, so a sharer
    // that starts or stops announcing itself changes the key and its greying is redrawn. Anything
    // more that a tile comes to show must join this key, or a change in it would not rebuild the
    // list.
    for (const RecentSharer& r : _in.recent)
        shown << QStringLiteral("%1\n%2\n%3").arg(r.address, r.name).arg(ips.contains(r.address));
    // On the first call _shownList is empty, so an empty input returns here too, which fits: there
    // are no tiles yet and the heading starts hidden.
    if (shown == _shownList)
        return; // the same entries in the same order: nothing to redraw
    _shownList = shown;
    _shownIps = ips;
    // A rebuild can start inside a tile's own click handler, so the tiles are freed later from the
    // event loop. They leave the layout at once, because tiles(), recentTiles() and the row
    // numbers below go by its contents.
    for (DeviceTile* t : tiles() + recentTiles()) {
        _listLayout->removeWidget(t);
        t->deleteLater();
    }
    int row = 0;
    if (_in.devices) {
        for (const DiscoveredDevice& d : *_in.devices) {
            auto* tile = new DeviceTile(d, [this](const DiscoveredDevice& dev) {
                if (_in.onDeviceTap)
                    _in.onDeviceTap(dev);
            });
            // Each insertion pushes the heading down one place: after two devices it has index 2,
            // and the remembered tiles start at row 3.
            _listLayout->insertWidget(row++, tile);
        }
    }
    _recentHeading->setVisible(!_in.recent.empty());
    row = _listLayout->indexOf(_recentHeading) + 1;
    for (const RecentSharer& r : _in.recent) {
        // The tile needs a device, so it gets one with just the address; the tap ignores it and
        // hands over the captured sharer. r is captured by value because setInputs replaces
        // _in.recent while the tile may live on.
        auto* tile = new DeviceTile(DiscoveredDevice{r.address, {}}, [this, r](const DiscoveredDevice&) {
            if (_in.onRecentTap)
                _in.onRecentTap(r);
        });
        tile->showRemembered(r, ips.contains(r.address), [this, r] {
            if (_in.onRecentRemove)
                _in.onRecentRemove(r);
        });
        _listLayout->insertWidget(row++, tile);
    }
}

void ScreenClientUI::_apply()
{
    {
        const QSignalBlocker quiet(_sound);
        _sound->setChecked(_in.soundMuted);
    }
    // Playing takes precedence: the bar stays hidden then, even if connectingTo is set.
    const bool connecting = !_in.isPlaying && _in.connectingTo.has_value();
    if (connecting)
        _connectingText->setText(QStringLiteral("正在连接 ") + *_in.connectingTo);
    _connectingBar->setVisible(connecting);
    _enterAddress->parentWidget()->setVisible(!_in.isPlaying);
    // Outside reconnecting a null image is passed, so the cover does not hold on to the last
    // picture. The cast holds because _cover is assigned once, in _buildPlayingView, as a
    // ReconnectCover; the header knows it as a plain QWidget since the class is local to this
    // source.
    static_cast<ReconnectCover*>(_cover)->setPicture(_in.isPlaying && _in.reconnecting ? _in.lastPicture : QImage());
    _cover->setVisible(_in.isPlaying && _in.reconnecting);
    if (_in.isPlaying) {
        // The view is bound to its renderer and is remade when another one is handed in; repeated
        // setInputs calls with the same renderer keep it. Deleting the old widget also takes it
        // out of the box's layout.
        if (!_video || _videoRenderer != _in.renderer) {
            delete _video;
            _videoRenderer = _in.renderer;
            _video = createVideoView(_in.renderer, _videoBox);
            _videoBox->layout()->addWidget(_video);
        }
        // The overlay is bound to its stats object in the same way. Setting the pointer to null
        // leads into the next block, which makes the new one.
        if (_overlay && _overlayStats != _in.stats) {
            delete _overlay;
            _overlay = nullptr;
        }
        if (!_overlay) {
            _overlayStats = _in.stats;
            // Its parent is the area, not the video box, so it can be stacked above the cover.
            _overlay = new NetworkStatsOverlay(_in.stats, _videoBox->parentWidget());
            _overlay->installEventFilter(this);
        }
        _stack->setCurrentWidget(_playing);
        _layoutVideoBox();
        return;
    }
    // Not playing: the list (the video view and overlay are dropped).
    delete _overlay;
    // The null matters: _layoutVideoBox, eventFilter and the next playing state all test this
    // pointer. _video stays in its box, out of sight with the playing page.
    _overlay = nullptr;
    _buildDeviceList();
    // Remembered sharers alone are enough to show the list; a missing device table counts as an
    // empty one.
    const bool empty = (!_in.devices || _in.devices->empty()) && _in.recent.empty();
    _stack->setCurrentWidget(empty ? static_cast<QWidget*>(_empty) : _listScroll);
}

void ScreenClientUI::_layoutVideoBox()
{
    QWidget* area = _videoBox->parentWidget();
    const QRect box = area->rect().adjusted(12, 12, -12, -12);
    _videoBox->setGeometry(box);
    _cover->setGeometry(box);
    // The order of the two raise() calls sets the stacking: cover over picture, then overlay over
    // cover, so the link figures stay readable while reconnecting.
    _cover->raise();
    if (_overlay) {
        _overlay->adjustSize();
        // QRect::right() is left + width - 1, hence the + 1. In an 800-pixel area the box spans 12
        // to 788 and right() is 787; an overlay 150 wide lands at x = 787 + 1 - 12 - 150 = 626,
        // ending 12 pixels inside the box.
        _overlay->move(box.right() + 1 - 12 - _overlay->width(), box.top() + 12);
        _overlay->raise();
    }
}

bool ScreenClientUI::eventFilter(QObject* watched, QEvent* event)
{
    // The overlay is watched as well because it stays aligned to the right: a wider text must move
    // its left edge. adjustSize() in the layout step can raise another Resize and come back here,
    // but the second pass finds the size already fitting, so it ends. The null test covers events
    // that reach the area before _videoBox is set.
    if ((watched == (_videoBox ? _videoBox->parentWidget() : nullptr) && event->type() == QEvent::Resize)
        || (_overlay && watched == _overlay && (event->type() == QEvent::Resize || event->type() == QEvent::Show)))
        _layoutVideoBox();
    // The event is passed on, not consumed, so the watched widget still handles it.
    return QWidget::eventFilter(watched, event);
}

} // namespace lumen

#include "pages/screen_client_ui.h"

#include "pages/video_area.h"
#include "theme/theme.h"
#include "widgets/buttons.h"
#include "widgets/network_stats_overlay.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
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
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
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
    p.drawArc(QRectF(1 - 10, 21 - 10, 20, 20), 0, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPie(QRectF(1 - 3, 21 - 3, 6, 6), 0, 90 * 16);
    p.restore();
}

// A disconnect button in the playing view's style.
ThemedButton* makeDisconnectButton(QWidget* parent)
{
    const AppTheme& theme = AppTheme::current();
    ThemedButton::Look look;
    look.background = theme.colorScheme.error;
    look.foreground = theme.colorScheme.onError;
    look.font = theme.bodyMedium.font;
    look.font.setWeight(QFont::Medium);
    look.padding = QMargins(24, 10, 24, 10);
    look.minHeight = 0;
    look.elevated = true;
    return new ThemedButton(QStringLiteral("断开共享"), look, parent);
}

} // namespace

// ------------------------------------------------------------- device tile

DeviceTile::DeviceTile(DiscoveredDevice device, std::function<void(const DiscoveredDevice&)> onTap, QWidget* parent)
    : QWidget(parent), _device(std::move(device)), _onTap(std::move(onTap))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(72);
}

QSize DeviceTile::sizeHint() const { return {400, 72}; }

void DeviceTile::enterEvent(QEnterEvent* e)
{
    _hovered = true;
    update();
    QWidget::enterEvent(e);
}

void DeviceTile::leaveEvent(QEvent* e)
{
    _hovered = false;
    _pressed = false;
    update();
    QWidget::leaveEvent(e);
}

void DeviceTile::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        _pressed = true;
        update();
    }
}

void DeviceTile::mouseReleaseEvent(QMouseEvent* e)
{
    const bool tap = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    _pressed = false;
    update();
    if (tap && _onTap) {
        const DiscoveredDevice device = _device; // the view may be rebuilt by the handler
        auto onTap = _onTap;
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
    paintCastSymbol(p, QRectF(16, (height() - 24) / 2.0, 24, 24), theme.colorScheme.primary);

    const QFontMetrics titleFm(theme.bodyMedium.font);
    const QFontMetrics subFm(theme.bodySmall.font);
    const int textLeft = 16 + 24 + 16;
    const int textWidth = width() - textLeft - 24;
    const int total = titleFm.height() + subFm.height();
    const int top = (height() - total) / 2;
    p.setFont(theme.bodyMedium.font);
    p.setPen(theme.bodyMedium.color);
    p.drawText(QRect(textLeft, top, textWidth, titleFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleFm.elidedText(_device.ip, Qt::ElideRight, textWidth));
    p.setFont(theme.bodySmall.font);
    p.setPen(theme.bodySmall.color);
    p.drawText(QRect(textLeft, top + titleFm.height(), textWidth, subFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("点击连接"));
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
    _listLayout->addStretch(1);
    _listScroll->setWidget(listBody);
    _stack->addWidget(_listScroll);

    _buildPlayingView();
    _stack->addWidget(_playing);

    _buildConnectingBar();
    column->addWidget(_connectingBar);

    _apply();
}

void ScreenClientUI::setInputs(Inputs inputs)
{
    _in = std::move(inputs);
    _apply();
}

QList<DeviceTile*> ScreenClientUI::tiles() const
{
    QList<DeviceTile*> out;
    for (int i = 0; i < _listLayout->count(); ++i) {
        if (auto* t = qobject_cast<DeviceTile*>(_listLayout->itemAt(i)->widget()))
            out << t;
    }
    return out;
}

void ScreenClientUI::_buildPlayingView()
{
    const AppTheme& theme = AppTheme::current();
    _playing = new QWidget(this);
    auto* column = new QVBoxLayout(_playing);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* area = new QWidget(_playing);
    area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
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
    if (ips == _shownIps)
        return; // the same entries in the same order: nothing to redraw
    _shownIps = ips;
    for (DeviceTile* t : tiles()) {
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
            _listLayout->insertWidget(row++, tile);
        }
    }
}

void ScreenClientUI::_apply()
{
    const bool connecting = !_in.isPlaying && _in.connectingTo.has_value();
    if (connecting)
        _connectingText->setText(QStringLiteral("正在连接 ") + *_in.connectingTo);
    _connectingBar->setVisible(connecting);
    if (_in.isPlaying) {
        if (!_video || _videoRenderer != _in.renderer) {
            delete _video;
            _videoRenderer = _in.renderer;
            _video = createVideoView(_in.renderer, _videoBox);
            _videoBox->layout()->addWidget(_video);
        }
        if (_overlay && _overlayStats != _in.stats) {
            delete _overlay;
            _overlay = nullptr;
        }
        if (!_overlay) {
            _overlayStats = _in.stats;
            _overlay = new NetworkStatsOverlay(_in.stats, _videoBox->parentWidget());
            _overlay->installEventFilter(this);
        }
        _stack->setCurrentWidget(_playing);
        _layoutVideoBox();
        return;
    }
    // Not playing: the list (the video view and overlay are dropped).
    delete _overlay;
    _overlay = nullptr;
    _buildDeviceList();
    const bool empty = !_in.devices || _in.devices->empty();
    _stack->setCurrentWidget(empty ? static_cast<QWidget*>(_empty) : _listScroll);
}

void ScreenClientUI::_layoutVideoBox()
{
    QWidget* area = _videoBox->parentWidget();
    const QRect box = area->rect().adjusted(12, 12, -12, -12);
    _videoBox->setGeometry(box);
    if (_overlay) {
        _overlay->adjustSize();
        _overlay->move(box.right() + 1 - 12 - _overlay->width(), box.top() + 12);
        _overlay->raise();
    }
}

bool ScreenClientUI::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == (_videoBox ? _videoBox->parentWidget() : nullptr) && event->type() == QEvent::Resize)
        || (_overlay && watched == _overlay && (event->type() == QEvent::Resize || event->type() == QEvent::Show)))
        _layoutVideoBox();
    return QWidget::eventFilter(watched, event);
}

} // namespace lumen

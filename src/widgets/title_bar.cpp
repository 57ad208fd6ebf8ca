/*
 * Builds the window's own title bar: a title, a centre area that moves the window, and three
 * painted buttons. Presses in the centre become a window drag once the pointer has moved far
 * enough, and a double click there toggles the maximized state, as the middle button does. The
 * window operations are WindowManager coroutines; the mouse handlers cannot await them and pass
 * them to detach() with a name. Buttons fade their background through an animation that starts on
 * each hover change.
 */
#include "widgets/title_bar.h"

#include "theme/theme.h"
#include "utils/async.h"
#include "widgets/window_manager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace lumen {
namespace {
constexpr int kBarHeight = 48;
constexpr int kSymbolSize = 18;
} // namespace

// ------------------------------------------------------------ window button

WindowButton::WindowButton(Icon icon, std::function<void()> onTap, const QString& tooltip, bool isClose,
                           QWidget* parent)
    : QWidget(parent), _icon(icon), _onTap(std::move(onTap)), _isClose(isClose)
{
    setFixedSize(46, kBarHeight);
    setToolTip(tooltip);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    _background = targetBackground();
    _animation.setDuration(120);
    _animation.setEasingCurve(QEasingCurve::Linear);
    // _background holds the colour on screen at each step of the fade, which lets _setHovering()
    // turn round halfway without a jump.
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _background = v.value<QColor>();
        update();
    });
}

QColor WindowButton::targetBackground() const
{
    const AppTheme& theme = AppTheme::current();
    if (!_hovering)
        return Qt::transparent;
    return _isClose ? theme.colorScheme.error : withOpacity(theme.colorScheme.surface, 0.6);
}

QColor WindowButton::symbolColor() const
{
    const AppTheme& theme = AppTheme::current();
    return (_hovering && _isClose) ? theme.colorScheme.onError : theme.titleBarTextColor();
}

void WindowButton::_setHovering(bool hovering)
{
    if (_hovering == hovering)
        return;
    // Set before targetBackground() is called, because that method reads the flag.
    _hovering = hovering;
    // Interpolating from "transparent" (black with no alpha) would darken the
    // colour on its way in; start from the target's own colour instead.
    QColor from = _background;
    const QColor to = targetBackground();
    if (from.alpha() == 0)
        from = QColor(to.red(), to.green(), to.blue(), 0);
    // Fading out mirrors this: the end keeps the starting colour and only its alpha falls to 0.
    // Leaving the close button thus goes from the error colour to the same colour fully
    // transparent.
    QColor end = to;
    if (end.alpha() == 0)
        end = QColor(from.red(), from.green(), from.blue(), 0);
    _animation.stop();
    _animation.setStartValue(from);
    _animation.setEndValue(end);
    _animation.start();
    // The symbol's colour is not animated but depends on the flag directly, so it is repainted
    // without waiting for the animation.
    update();
}

void WindowButton::enterEvent(QEnterEvent* event)
{
    _setHovering(true);
    QWidget::enterEvent(event);
}

void WindowButton::leaveEvent(QEvent* event)
{
    _setHovering(false);
    QWidget::leaveEvent(event);
}

void WindowButton::mousePressEvent(QMouseEvent* event)
{
    event->accept(); // pressing a window button never drags the window
}

void WindowButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt sends the release to the widget that was pressed, even with the pointer elsewhere; the
    // position test lets the user cancel by moving off the button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap)
        _onTap();
}

void WindowButton::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept(); // the second click of a double click is a click of its own
    if (event->button() == Qt::LeftButton && _onTap)
        _onTap();
}

void WindowButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Filled before the painter is moved and scaled, since rect() is in widget coordinates.
    if (_background.alpha() > 0)
        p.fillRect(rect(), _background);
    // Symbols drawn on an 18 x 18 box centred in the button, after the
    // 24-unit outlines of the usual window symbols.
    const qreal s = kSymbolSize / 24.0;
    // For the 46 x 48 button the box starts at (14, 15) and one unit is 0.75 pixels. The minimize
    // bar at (5, 11), 14 x 2 units, therefore lands at (17.75, 23.25) and measures 10.5 x 1.5
    // pixels.
    p.translate((width() - kSymbolSize) / 2.0, (height() - kSymbolSize) / 2.0);
    p.scale(s, s);
    const QColor c = symbolColor();
    switch (_icon) {
    case Icon::minimize:
        p.fillRect(QRectF(5, 11, 14, 2), c);
        break;
    case Icon::maximize: {
        QPainterPath outer, inner;
        outer.addRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
        inner.addRect(QRectF(6, 6, 12, 12));
        // Subtracting the 12-unit square from the 16-unit one leaves a frame 2 units wide, rounded
        // on the outside only.
        p.fillPath(outer.subtracted(inner), c);
        break;
    }
    case Icon::close: {
        // The pen width is scaled with the painter, so the strokes are 1.5 pixels wide, as thick
        // as the other symbols.
        QPen pen(c, 2.0);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        p.drawLine(QPointF(5.7, 5.7), QPointF(18.3, 18.3));
        p.drawLine(QPointF(18.3, 5.7), QPointF(5.7, 18.3));
        break;
    }
    }
}

// ------------------------------------------------------------- centre area

TitleBarCentre::TitleBarCentre(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child, 0, Qt::AlignCenter);
}

void TitleBarCentre::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        _pressPos = event->position().toPoint();
    }
    event->accept();
}

void TitleBarCentre::mouseMoveEvent(QMouseEvent* event)
{
    // The distance is the sum of both axes: with a drag distance of 10, moving 6 across and 4 down
    // is enough. Clearing _pressed first makes one press start one drag, however many moves follow
    // and whether or not a release arrives.
    if (_pressed && (event->position().toPoint() - _pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        _pressed = false;
        detach(WindowManager::instance().startDragging(), "startDragging");
    }
    event->accept();
}

void TitleBarCentre::mouseReleaseEvent(QMouseEvent* event)
{
    _pressed = false;
    event->accept();
}

void TitleBarCentre::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Cleared so that moving with the button still down after a double click does not start a
    // drag.
    _pressed = false;
    if (event->button() == Qt::LeftButton)
        WindowTitleBar::toggleMaximize();
    event->accept();
}

// --------------------------------------------------------------- title bar

WindowTitleBar::WindowTitleBar(QWidget* child, QWidget* parent) : QWidget(parent), _child(child)
{
    const AppTheme& theme = AppTheme::current();
    // One pixel more than the bar itself: rows 0 to 47 hold the bar, and row 48 is the divider
    // drawn by paintEvent().
    setFixedHeight(kBarHeight + 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(kBarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 0, 0);
    row->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("Lumenframe"), bar);
    QFont f = theme.bodyMedium.font;
    f.setPixelSize(16);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    QPalette pal = title->palette();
    pal.setColor(QPalette::WindowText, theme.titleBarTextColor());
    title->setPalette(pal);
    title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    title->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    _title = title;
    row->addWidget(title);

    _centre = new TitleBarCentre(child, bar);
    _centre->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Only the centre stretches, so it takes the width left by the title and the buttons, and with
    // it the area that can be dragged. It works without a child too.
    row->addWidget(_centre, 1);

    // Capturing this reference by reference binds to the WindowManager itself and not to the local
    // name, so the lambdas may outlive the constructor as long as that object exists.
    auto& wm = WindowManager::instance();
    _min = new WindowButton(
        WindowButton::Icon::minimize, [&wm] { detach(wm.minimize(), "minimize"); }, QStringLiteral("最小化"), false,
        bar);
    _max = new WindowButton(
        WindowButton::Icon::maximize, [] { toggleMaximize(); }, QStringLiteral("最大化"), false, bar);
    _close = new WindowButton(
        WindowButton::Icon::close, [&wm] { detach(wm.close(), "close"); }, QStringLiteral("关闭"), true, bar);
    row->addWidget(_min);
    row->addWidget(_max);
    row->addWidget(_close);

    column->addWidget(bar);
    column->addStretch(); // the 1-pixel divider is painted below the bar
}

void WindowTitleBar::toggleMaximize()
{
    // The lambda must stay free of captures: the closure is a temporary that is gone after this
    // statement, while its coroutine may still be suspended. The state is asked for on each call
    // and not remembered, so the toggle also fits a window maximized by other means.
    detach([]() -> QCoro::Task<> {
        auto& wm = WindowManager::instance();
        if (co_await wm.isMaximized())
            co_await wm.restore();
        else
            co_await wm.maximize();
    }(), "toggleMaximize");
}

void WindowTitleBar::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::current();
    QPainter p(this);
    p.fillRect(QRect(0, 0, width(), kBarHeight), theme.pageBackground());
    p.fillRect(QRect(0, kBarHeight, width(), 1), withOpacity(theme.dividerColor(), 0.3));
}

} // namespace lumen

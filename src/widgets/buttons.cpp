/*
 * Draws a push button from its Look, while QAbstractButton supplies the clicks, the keyboard
 * handling and the down state. sizeHint() and paintEvent() both read font and padding from the
 * stored Look, so the measured size matches what is drawn. The enter and leave events keep the
 * hover flag that paintEvent() turns into a highlight. A new Look can change size as well as
 * colours, so setLook() refreshes both the layout and the picture.
 */
#include "widgets/buttons.h"

#include "theme/theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace lumen {

ThemedButton::ThemedButton(const QString& text, const Look& look, QWidget* parent)
    : QAbstractButton(parent), _look(look)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ThemedButton::setLook(const Look& look)
{
    _look = look;
    updateGeometry();
    update();
}

QSize ThemedButton::sizeHint() const
{
    const QFontMetrics fm(_look.font);
    const int w = fm.horizontalAdvance(text()) + _look.padding.left() + _look.padding.right();
    const int h = std::max(_look.minHeight, fm.height() + _look.padding.top() + _look.padding.bottom());
    return {w, h};
}

void ThemedButton::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ThemedButton::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ThemedButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect());
    if (_look.elevated)
        box.adjust(0, 0, 0, -1);
    // Worked out after the elevation step, so that the round ends fit the reduced box: a height of
    // 40 gives radius 20, an elevated one 39 and 19.5.
    const qreal radius = _look.radius < 0 ? box.height() / 2 : _look.radius;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);

    if (_look.elevated && _look.background.alpha() > 0) {
        QPainterPath shadow;
        shadow.addRoundedRect(box.translated(0, 1), radius, radius);
        p.fillPath(shadow, QColor(0, 0, 0, 90));
    }
    if (_look.background.alpha() > 0)
        p.fillPath(shape, _look.background);
    // Hover and press highlights in the label's colour, clipped to the box.
    if (isEnabled() && (isDown() || _hovered))
        p.fillPath(shape, withOpacity(_look.foreground, isDown() ? 0.12 : 0.08));
    // The border is the ring between the box and a copy one pixel smaller on each side, so it
    // never spills outside; the inner radius stops at 0 for square corners.
    if (_look.border.alpha() > 0) {
        QPainterPath inner;
        inner.addRoundedRect(box.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
        p.fillPath(shape.subtracted(inner), _look.border);
    }

    p.setFont(_look.font);
    p.setPen(isEnabled() ? _look.foreground : withOpacity(_look.foreground, 0.38));
    p.drawText(box.marginsRemoved(QMarginsF(_look.padding.left(), 0, _look.padding.right(), 0)), Qt::AlignCenter, text());
}

} // namespace lumen

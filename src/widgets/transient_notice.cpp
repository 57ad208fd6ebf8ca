/*
 * Lays one message over the bottom of a host widget and hides it when a single-shot timer fires.
 * showMessage stores the text before it places the box, because the size follows from the text. An
 * event filter on the host repeats the placing on each resize and lifts the visible notice again
 * when the host gains a child.
 */
#include "widgets/transient_notice.h"

#include "theme/theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace lumen {
namespace {
constexpr int kPadH = 20;
constexpr int kPadV = 10;
constexpr qreal kRadius = 8;
} // namespace

TransientNotice::TransientNotice(QWidget* host) : QWidget(host)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    _hideTimer.setSingleShot(true);
    _hideTimer.setInterval(kShowMs);
    connect(&_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    if (host)
        host->installEventFilter(this);
    hide();
}

void TransientNotice::showMessage(const QString& text)
{
    _text = text;
    setFont(AppTheme::current().bodyMedium.font);
    _place();
    show();
    raise();
    update();
    // start() on a running timer begins the interval anew: a second message after 3 s stays until
    // 7 s.
    _hideTimer.start();
}

QSize TransientNotice::sizeHint() const
{
    const QFontMetrics fm(AppTheme::current().bodyMedium.font);
    return {fm.horizontalAdvance(_text) + 2 * kPadH, fm.height() + 2 * kPadV};
}

void TransientNotice::_place()
{
    QWidget* host = parentWidget();
    if (!host)
        return;
    QSize size = sizeHint();
    // Leaves 20 pixels free on both sides: a host 300 wide caps the box at 260, of which
    // paintEvent gives 220 to the elided text. The inner max keeps a host under 40 wide from
    // yielding a negative width.
    size.setWidth(std::min(size.width(), std::max(0, host->width() - 2 * kPadH)));
    resize(size);
    move((host->width() - size.width()) / 2, host->height() - kBottomMargin - size.height());
}

bool TransientNotice::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize)
            _place();
        else if (event->type() == QEvent::ChildAdded && isVisible())
            raise(); // stay above views the host builds anew
    }
    return QWidget::eventFilter(watched, event);
}

void TransientNotice::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // The half-pixel inset keeps the 1-pixel outline inside the widget.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    p.fillPath(box, theme.colorScheme.surface);
    // The surface colour is close to the page's: a faint outline sets it off.
    p.setPen(QPen(withOpacity(theme.dividerColor(), 0.25), 1));
    p.drawPath(box);
    p.setFont(theme.bodyMedium.font);
    p.setPen(theme.bodyMedium.color);
    const QFontMetrics fm(theme.bodyMedium.font);
    p.drawText(rect().adjusted(kPadH, 0, -kPadH, 0), Qt::AlignCenter,
               fm.elidedText(_text, Qt::ElideRight, width() - 2 * kPadH));
}

} // namespace lumen

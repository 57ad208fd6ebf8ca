/*
 * Shows the latest sample of an observable as a few lines of text in a rounded box. Each change
 * signal runs _redraw(), which turns the sample into lines, and visibility, size and painting all
 * follow from those lines. sizeHint() and paintEvent() use the same theme font, so the box fits
 * its text. Mouse events pass through to whatever lies beneath.
 */
#include "widgets/network_stats_overlay.h"

#include "theme/theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace lumen {
namespace {
constexpr int kPadH = 10;
constexpr int kPadV = 6;
constexpr qreal kRadius = 6;
} // namespace

NetworkStatsOverlay::NetworkStatsOverlay(ObservableStats* stats, QWidget* parent)
    : QWidget(parent), _stats(stats)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (stats)
        connect(stats, &ObservableBase::changed, this, &NetworkStatsOverlay::_redraw);
    _redraw();
}

QStringList NetworkStatsOverlay::linesFor(const RtcStats& s)
{
    if (s.sendKbps <= 0 && s.recvKbps <= 0 && s.fps <= 0)
        return {};
    QStringList lines;
    // The received line appears whenever anything is shown, even at zero: with only fps at 30 the
    // result is the received line and "FPS 30".
    lines << QStringLiteral("⬇ %1 KB/s").arg(RtcStats::formatKbps(s.recvKbps));
    if (s.sendKbps > 0)
        lines << QStringLiteral("⬆ %1 KB/s").arg(RtcStats::formatKbps(s.sendKbps));
    if (s.fps > 0)
        lines << QStringLiteral("FPS %1").arg(s.fps);
    return lines;
}

void NetworkStatsOverlay::_redraw()
{
    // The pointer turns null when the observable is destroyed; the zero sample then yields no
    // lines and hides the box.
    const RtcStatsPtr sample = _stats ? _stats->value() : RtcStats::zero();
    _lines = sample ? linesFor(*sample) : QStringList();
    setFont(AppTheme::current().bodySmall.font);
    // From here on each step depends on _lines being up to date: adjustSize() takes its size from
    // sizeHint(), which measures them.
    setVisible(!_lines.isEmpty());
    updateGeometry();
    adjustSize();
    update();
}

QSize NetworkStatsOverlay::sizeHint() const
{
    if (_lines.isEmpty())
        return {0, 0};
    const QFontMetrics fm(AppTheme::current().bodySmall.font);
    int w = 0;
    for (const QString& line : _lines)
        w = std::max(w, fm.horizontalAdvance(line));
    // Two lines, the widest 60 pixels, at a font height of 14 give 80 x 40.
    return {w + 2 * kPadH, int(_lines.size()) * fm.height() + 2 * kPadV};
}

void NetworkStatsOverlay::paintEvent(QPaintEvent*)
{
    if (_lines.isEmpty())
        return;
    const AppTheme& theme = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(box, withOpacity(theme.colorScheme.surfaceVariant(), 0.85));
    p.setFont(theme.bodySmall.font);
    p.setPen(withOpacity(theme.colorScheme.onSurfaceVariant(), 0.95));
    const QFontMetrics fm(theme.bodySmall.font);
    int y = kPadV;
    for (const QString& line : _lines) {
        p.drawText(QRect(kPadH, y, width() - 2 * kPadH, fm.height()), Qt::AlignRight | Qt::AlignVCenter, line);
        y += fm.height();
    }
}

} // namespace lumen

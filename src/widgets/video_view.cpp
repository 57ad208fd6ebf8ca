#include "widgets/video_view.h"

#include "theme/theme.h"

#include <QPainter>
#include <cstdlib>
#include <utility>

namespace lumen {

VideoView::VideoView(rtc::VideoRenderer* renderer, QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setRenderer(renderer);
}

void VideoView::setRenderer(rtc::VideoRenderer* renderer)
{
    if (_connection)
        disconnect(_connection);
    _renderer = renderer;
    if (renderer)
        _connection = connect(renderer, &rtc::VideoRenderer::frameChanged, this, qOverload<>(&QWidget::update));
    tellViewSize();
    update();
}

void VideoView::resizeEvent(QResizeEvent*) { tellViewSize(); }

void VideoView::tellViewSize()
{
    if (_renderer)
        _renderer->setViewSize((QSizeF(size()) * devicePixelRatioF()).toSize());
}

QRect VideoView::fittedRect(const QSize& frame, const QRect& box)
{
    if (frame.isEmpty() || box.isEmpty())
        return {};
    const QSize size = frame.scaled(box.size(), Qt::KeepAspectRatio);
    return QRect(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2,
                 size.width(), size.height());
}

void VideoView::paintEvent(QPaintEvent*)
{
    tellViewSize(); // also for a size taken while hidden, or a new screen's pixel ratio
    QPainter p(this);
    const QImage frame = _renderer ? _renderer->currentFrame() : QImage();
    QRect target = fittedRect(frame.size(), rect());
    // A frame made for this size (give or take the rounding of the fit) is
    // drawn one to one, centred, without resampling.
    const QSize natural = (QSizeF(frame.size()) / devicePixelRatioF()).toSize();
    if (!target.isEmpty() && std::abs(target.width() - natural.width()) <= 2
        && std::abs(target.height() - natural.height()) <= 2 && natural.width() <= width()
        && natural.height() <= height())
        target = QRect(QPoint((width() - natural.width()) / 2, (height() - natural.height()) / 2), natural);
    // Empty bands show the page background, as the box around the video does.
    const QColor band = AppTheme::current().pageBackground();
    if (target.isEmpty()) {
        _painted = false;
        p.fillRect(rect(), band);
        return;
    }
    // Bars around the picture only; the picture covers the rest.
    const QRegion bars = QRegion(rect()).subtracted(target);
    for (const QRect& r : bars)
        p.fillRect(r, band);
    p.setRenderHint(QPainter::SmoothPixmapTransform, target.size() != natural);
    p.drawImage(target, frame);
    if (!std::exchange(_painted, true))
        rtc::logMoment("first frame painted");
}

} // namespace lumen

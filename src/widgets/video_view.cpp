#include "widgets/video_view.h"

#include "theme/theme.h"

#include <QPainter>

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
    update();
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
    QPainter p(this);
    const QImage frame = _renderer ? _renderer->currentFrame() : QImage();
    const QRect target = fittedRect(frame.size(), rect());
    // Empty bands show the page background, as the box around the video does.
    const QColor band = AppTheme::current().pageBackground();
    if (target.isEmpty()) {
        p.fillRect(rect(), band);
        return;
    }
    // Bars around the picture only; the picture covers the rest.
    const QRegion bars = QRegion(rect()).subtracted(target);
    for (const QRect& r : bars)
        p.fillRect(r, band);
    p.setRenderHint(QPainter::SmoothPixmapTransform, target.size() != frame.size());
    p.drawImage(target, frame);
}

} // namespace lumen

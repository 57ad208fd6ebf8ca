#pragma once
// Shows a video renderer's current frame, fitted whole into the widget with
// its aspect ratio kept (letterboxed), never mirrored. The renderer is told
// the widget's size, so that frames come made for it and are drawn one to
// one.
#include "rtc/rtc.h"

#include <QPointer>
#include <QWidget>

namespace lumen {

class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(rtc::VideoRenderer* renderer = nullptr, QWidget* parent = nullptr);

    void setRenderer(rtc::VideoRenderer* renderer);
    rtc::VideoRenderer* renderer() const { return _renderer; }

    // Where a frame of the given size is drawn inside a box (exposed for tests).
    static QRect fittedRect(const QSize& frame, const QRect& box);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void tellViewSize();

    QPointer<rtc::VideoRenderer> _renderer;
    QMetaObject::Connection _connection;
    bool _painted = false; // a picture is on the view (for the session's moment lines)
};

} // namespace lumen

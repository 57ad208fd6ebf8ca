#pragma once
// The video view used by the share and receive views.
#include "rtc/rtc.h"
#include "widgets/video_view.h"

#include <QWidget>

namespace lumen {

// A view of the renderer's picture, letterboxed and not mirrored.
inline QWidget* createVideoView(rtc::VideoRenderer* renderer, QWidget* parent)
{
    auto* view = new VideoView(renderer, parent);
    view->setObjectName(QStringLiteral("videoView"));
    return view;
}

} // namespace lumen

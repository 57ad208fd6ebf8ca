#pragma once
// The video view used by the share and receive views.
#include "rtc/rtc.h"

#include <QWidget>

namespace lumen {

// A view of the renderer's picture, letterboxed and not mirrored.
// Temporary: an empty area until the engine's video view is available.
inline QWidget* createVideoView(rtc::VideoRenderer* renderer, QWidget* parent)
{
    Q_UNUSED(renderer);
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("videoView"));
    return w;
}

} // namespace lumen

#pragma once
#include <QString>

namespace lumen {

// What a sharer captures.
enum class ShareVideoSource { screen, cameraFront, cameraBack };

// "ShareVideoSource.<name>"
inline QString toString(ShareVideoSource s)
{
    switch (s) {
    case ShareVideoSource::screen: return QStringLiteral("ShareVideoSource.screen");
    case ShareVideoSource::cameraFront: return QStringLiteral("ShareVideoSource.cameraFront");
    case ShareVideoSource::cameraBack: return QStringLiteral("ShareVideoSource.cameraBack");
    }
    return {};
}

// How a share's picture is encoded, when the user chose: sharp text (full
// size, 30 fps, tuned for text and flat colour), smooth motion (60 fps where
// the machine keeps up) or a saver for weak links and many viewers (at most
// 1280x720, 30 fps, about 2 Mbit/s).
enum class ShareQuality { sharp, smooth, saver };

} // namespace lumen

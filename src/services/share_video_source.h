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

} // namespace lumen

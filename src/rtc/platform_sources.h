#pragma once
// Which capture source each platform uses, in one place. Private to the engine.
#include "rtc/rtc.h"

#include <QString>
#include <optional>
#include <vector>

namespace lumen::rtc::detail {

struct ScreenGeometry {
    int width = 0;
    int height = 0;
};

// Desktop sources of one type ("screen" or "window") in a stable order.
std::vector<DesktopSource> listDesktopSources(const QString& type);
// The size of a listed source, when it can be told.
std::optional<ScreenGeometry> desktopSourceSize(const QString& id);
// Pipeline text of the capture element(s) for a listed desktop source, up to
// raw video; throws EngineError for an id that names nothing.
QString desktopSourceElements(const QString& id);
// Pipeline text of the camera for a facing mode ("user" or "environment").
QString cameraElements(const QString& facingMode);

} // namespace lumen::rtc::detail

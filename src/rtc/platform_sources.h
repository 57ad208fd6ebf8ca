#pragma once
// Which capture source each platform uses, in one place. Private to the engine.
#include "rtc/rtc.h"

#include <QString>
#include <functional>
#include <memory>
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

// Watches a shared window: `gone` runs on the Qt thread once it is closed
// (destroyed), at once when it already is. Made on the Qt thread.
class WindowWatch {
public:
    virtual ~WindowWatch() = default;
    virtual void onGone(std::function<void()> gone) = 0;
};
// A watch for a window source's id; none for other sources.
std::shared_ptr<WindowWatch> watchWindow(const QString& id);

} // namespace lumen::rtc::detail

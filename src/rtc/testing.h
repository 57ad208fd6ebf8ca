#pragma once
// Test seams of the engine. Not for the product.
#include <QString>
#include <vector>

namespace lumen::rtc::testing {

// The engine behaves as if these media element factories were not
// installed (a missing plugin); empty again restores them all.
void setUnavailableElements(std::vector<QString> factories);

// Captures opened from now on stop by themselves after this many frames
// (their source ends its stream), as a camera that is unplugged; 0: never.
void setCaptureFrameLimit(int frames);
int captureFrameLimit();

// Whether the engine is to see the factory as missing (the engine asks).
bool isUnavailable(const QString& factory);

} // namespace lumen::rtc::testing

#include <cstdint>
#include <optional>

namespace lumen::rtc::testing {

// A camera of the test device provider: the engine's device monitor sees it
// as any other device, and getUserMedia opens it as any camera. Its picture
// is one colour.
struct TestCamera {
    QString name;                                   // the device's name
    QString path;                                   // "device.path"
    QString deviceClass = QStringLiteral("Video/Source");
    QString caps = QStringLiteral("video/x-raw,format=I420,width=640,height=480,framerate=30/1");
    std::optional<std::uint32_t> v4l2DeviceCaps;    // "v4l2.device.device_caps", as a kernel reports them
    std::uint32_t rgb = 0x808080;
};

// Plugs a camera in (the device monitor reports it); returns its handle.
// The first call registers the provider and watches the devices afresh.
int plugTestCamera(const TestCamera& camera);
// Unplugs one, or all.
void unplugTestCamera(int handle);
void unplugAllTestCameras();

} // namespace lumen::rtc::testing

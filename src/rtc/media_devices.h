#pragma once
// The cameras of the machine, from GStreamer's device monitor. Private to
// the engine.
#include "rtc/gst_util.h"
#include "rtc/rtc.h"

#include <vector>

namespace lumen::rtc::detail {

struct Camera {
    MediaDeviceInfo info;
    gst::Ref<GstDevice> device;
};

// Whether a device the monitor lists is a camera: a video source that
// delivers pictures. A node of a camera that carries only its metadata (or
// one that only takes video, or converts it) is not.
bool isCamera(GstDevice* device);

// The cameras present now, as MediaDevices lists them.
std::vector<Camera> cameras();

// Watches the devices afresh: device providers registered since are
// watched too (tests register theirs).
void restartCameraWatch();

} // namespace lumen::rtc::detail

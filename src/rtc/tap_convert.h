#pragma once
// The conversion of a track's frames for the picture taps (previews,
// renderers). Private to the engine.

namespace lumen::rtc::detail {

// The element that makes a 32-bit picture (BGRx or BGRA, opaque) of any size
// from an I420 frame: scaled first, in I420 (area averaging), then converted
// with the colour matrix and range the frame is tagged with, each in one
// vectorised pass. Registered on first use; returns its factory name.
const char* i420ToRgbElement();

} // namespace lumen::rtc::detail

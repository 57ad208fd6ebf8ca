#pragma once
// The desktop capture's conversion to the encoders' picture format. Private
// to the engine.
#include <QString>

namespace lumen::rtc::detail {

// The element that turns a grabbed 32-bit RGB picture (any byte order, the
// fourth byte ignored) into I420 in one pass, at the same size, tagged with
// the colours it is made for (BT.601, limited range), which the encoders
// carry into the stream. Registered on first use; returns its factory name
// for pipeline descriptions.
const char* rgbToI420Element();

// The picture formats it takes, as a caps list.
QString rgbToI420InputFormats();

} // namespace lumen::rtc::detail

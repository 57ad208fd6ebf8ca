#pragma once
// webrtcbin's statistics in the engine's terms: its kebab-case names in
// camelCase, its values as JSON.
#include "rtc/rtc.h"

#include <glib-object.h>

namespace lumen::rtc::detail {

// "packets-received" -> "packetsReceived".
QString camelName(const char* kebab);
// A statistic's value as JSON (strings, numbers, booleans, enums by their
// nick); null for anything else.
Json toJson(const GValue* v);

} // namespace lumen::rtc::detail

#pragma once
// webrtcbin's statistics in the engine's terms: its kebab-case names in
// camelCase, its values as JSON.
#include "rtc/rtc.h"

#include <gst/gst.h>

#include <vector>

namespace lumen::rtc::detail {

// "packets-received" -> "packetsReceived".
QString camelName(const char* kebab);
// A statistic's value as JSON (strings, numbers, booleans, enums by their
// nick); null for anything else.
Json toJson(const GValue* v);
// webrtcbin's reply to "get-stats" as the engine's reports (none for no reply).
std::vector<StatsReport> statsReports(const GstStructure* reply);

} // namespace lumen::rtc::detail

#pragma once
// webrtcbin's statistics in the engine's terms: its kebab-case names in
// camelCase, its values as JSON.
#include "rtc/receive_branch.h"
#include "rtc/rtc.h"
#include "rtc/sender.h"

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

// Gives each report of a stream the figures (and the kind) of the sender or
// the receiving side it is of: the frames encoded, decoded, their rate. The
// streams are told apart by their SSRCs: webrtcbin reports every stream of a
// bundle once per pad under the same name, so each report ends up with the
// kind of the last pad asked. `receiving` may be null (a closed session).
void addFrameStats(std::vector<StatsReport>& reports, const std::vector<std::shared_ptr<SenderImpl>>& senders,
                   const ReceiveSide* receiving);

} // namespace lumen::rtc::detail

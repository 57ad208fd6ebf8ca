#pragma once
// What a session tunes in the elements webrtcbin makes for it, as they are
// made: the RTP session's reports, the jitter buffer's timing, and a watch
// on every packet that arrives from the peer.
#include "rtc/gst_util.h"
#include "rtc/link_control.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumen::rtc::detail {

// The shortest interval between two control reports, ms; well below the
// silence that means disconnected.
inline constexpr std::int64_t kReportIntervalMs = 1000;

// Called for each element added anywhere in the session's pipeline: tunes
// the ones it knows. `heard` takes the time (monotonicMs) of every packet
// that arrives from the peer (media, control, DTLS); `link`, when given,
// learns the RTP session.
void tuneTransportElement(GstElement* element, const std::shared_ptr<std::atomic<std::int64_t>>& heard,
                          const std::shared_ptr<LinkControl>& link);

} // namespace lumen::rtc::detail

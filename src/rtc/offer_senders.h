#pragma once
// The senders of an offer the engine makes itself (publishing to a media
// server, which answers), beside buildSenders for a remote offer.
#include "rtc/sender.h"

#include <memory>
#include <vector>

namespace lumen::rtc::detail {

// Each unsent sender gets a transceiver of its own that sends the codec we
// choose (offerSendCodec); the answer keeps it or refuses it. Throws the
// engine's error when a sender's kind has no codec to offer.
void buildOfferedSenders(const std::vector<std::shared_ptr<SenderImpl>>& senders, GstElement* pipeline,
                         GstElement* webrtc, const std::shared_ptr<LinkControl>& link);

} // namespace lumen::rtc::detail

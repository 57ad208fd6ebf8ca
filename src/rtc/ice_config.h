#pragma once
// How a peer connection's ICE agent is set up.
#include "rtc/rtc.h"

#include <gst/gst.h>

namespace lumen::rtc::detail {

// One LAN: UDP host candidates are all it takes; TCP ones only add
// candidate requests and pairs to check. And the checks go out at the
// fastest pace ICE allows (Ta of 5 ms, against libnice's 20): every
// step of a connectivity check (the triggered check, the choice of the
// pair, its nomination) waits for the next tick of that timer, so the
// pace sets how long connecting takes on a LAN. With a handful of pairs
// at most, the faster pace adds no noticeable traffic.
void tuneIce(GstElement* webrtc);
// The configuration's STUN and TURN servers ("iceServers", as a browser
// takes them) given to webrtcbin. Throws the engine's error for a list that
// is not one.
void applyIceServers(GstElement* webrtc, const Json& configuration);

} // namespace lumen::rtc::detail

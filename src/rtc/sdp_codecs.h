#pragma once
// Codec choice from a remote offer, and the codecs a receiver offers.
// Private to the engine.
#include "rtc/rtc.h"

#include <gst/sdp/sdp.h>

#include <QString>
#include <map>
#include <optional>

namespace lumen::rtc::detail {

struct SendCodec {
    QString name; // "H264" or "VP8"
    int payloadType = 0;
    int clockRate = 90000;
    std::map<QString, QString> fmtp; // the offer's format parameters we keep
    // Caps for the webrtcbin sink pad: the offer's payload type and format.
    QString padCaps() const;
    Json toJson() const;
};

// The first codec of a video m-line that we can send, in the offer's order.
std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media);

// Codec preferences of a receive transceiver for "video" or "audio".
QString receiveCodecCaps(const QString& kind);

} // namespace lumen::rtc::detail

#pragma once
// Codec choice from a remote offer, and the codecs a receiver offers.
// Private to the engine.
#include "rtc/rtc.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <QString>
#include <map>
#include <optional>
#include <vector>

namespace lumen::rtc::detail {

struct SendCodec {
    QString name; // "H264", "VP8" or "OPUS"
    int payloadType = 0;
    int clockRate = 90000;
    // The offer's format parameters we keep, each checked against the few
    // values it may take (nothing else of the offer's text is kept).
    std::map<QString, QString> fmtp;
    QString encoder; // the encoder's element factory, e.g. "x264enc" or "vp8enc"
    // The offer's id of the transport-wide sequence number header extension
    // (the receiver's feedback on every packet); 0: not offered.
    int transportCcId = 0;
    QString media = QStringLiteral("video"); // or "audio"

    // Caps for the webrtcbin sink pad: the offer's payload type and format,
    // built field by field. A new reference.
    GstCaps* makePadCaps() const;
    // The same caps as text.
    QString padCaps() const;
    Json toJson() const;
};

// The codec to send on a video m-line: H.264 when the offer has one we can
// send (constrained baseline in packetization mode 1, see sdp_codecs.cpp) and
// h264Encoders (working encoders, best first) is not empty, with the first of
// those encoders; otherwise VP8. nullopt when the offer has neither.
std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media, const std::vector<QString>& h264Encoders);
// The same with the encoders found to work at warm-up.
std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media);

// The header extension that numbers packets across the transport, for the
// receiver's feedback.
inline constexpr char kTransportCcUri[] = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The id our receivers offer it under.
inline constexpr int kTransportCcId = 3;

// The id of an offered header extension (a=extmap:<id>[/<direction>] <uri>)
// in the one-byte range, or 0.
int extensionId(const GstSDPMedia* media, const char* uri);

// The codec a sender puts in an offer of our own (publishing to a media
// server, which answers): for "video" H.264 constrained baseline in
// packetization mode 1 with the best working encoder, VP8 when none works;
// for "audio" Opus. Payload types of our choosing; the transport-wide
// numbering of packets is offered with the picture. nullopt for another kind.
std::optional<SendCodec> offerSendCodec(const QString& kind);

// Codec preferences of a receive transceiver for "video" or "audio".
QString receiveCodecCaps(const QString& kind);

} // namespace lumen::rtc::detail

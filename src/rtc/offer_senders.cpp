// The senders and codecs of an offer the engine makes itself, for sending only.
#include "rtc/offer_senders.h"

#include "rtc/encoders.h"
#include "rtc/sdp_codecs.h"

namespace lumen::rtc::detail {

namespace {
// Dynamic payload types of our offers (any in 96..127 would do).
constexpr int kOfferH264Payload = 102;
constexpr int kOfferVp8Payload = 96;
constexpr int kOfferOpusPayload = 111;
} // namespace

std::optional<SendCodec> offerSendCodec(const QString& kind)
{
    if (kind == QLatin1String("audio"))
        return opusSendCodec(kOfferOpusPayload);
    SendCodec codec;
    if (kind != QLatin1String("video"))
        return std::nullopt;
    const auto h264 = workingH264Encoders();
    if (!h264.empty()) {
        // No profile-level-id here: in the caps of the webrtcbin pad it would
        // have to match the one the payloader reads from the stream (the
        // encoder's level follows the picture size). Whoever sends the offer
        // on may name the profile there.
        codec.name = QStringLiteral("H264");
        codec.payloadType = kOfferH264Payload;
        codec.fmtp = {{QStringLiteral("packetization-mode"), QStringLiteral("1")},
                      {QStringLiteral("level-asymmetry-allowed"), QStringLiteral("1")}};
        codec.encoder = h264.front();
    } else {
        codec.name = QStringLiteral("VP8");
        codec.payloadType = kOfferVp8Payload;
        codec.encoder = QStringLiteral("vp8enc");
    }
    codec.transportCcId = kTransportCcId;
    return codec;
}

void buildOfferedSenders(const std::vector<std::shared_ptr<SenderImpl>>& senders, GstElement* pipeline,
                         GstElement* webrtc, const std::shared_ptr<LinkControl>& link)
{
    for (const auto& sender : senders) {
        if (!sender->awaitsBuilding())
            continue;
        auto codec = offerSendCodec(sender->isAudio() ? QStringLiteral("audio") : QStringLiteral("video"));
        if (!codec)
            throw EngineError("No codec to offer for the track");
        sender->build(pipeline, webrtc, *codec, link);
    }
}

} // namespace lumen::rtc::detail

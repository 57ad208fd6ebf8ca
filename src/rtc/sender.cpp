#include "rtc/sender.h"

#include <algorithm>
#include <cmath>

namespace lumen::rtc::detail {

namespace {

// Forward error correction is sent from this share of packets lost on.
constexpr double kFecFromLoss = 0.01;
// When the link limits, the picture takes this share of what is left after
// the error correction; the rest is room for repair.
constexpr double kPictureShareOfLink = 0.95;

// The forward error correction for a share of packets lost: none on a
// clean link, then about two and a half times the loss.
int fecPercentage(double loss)
{
    if (loss < kFecFromLoss)
        return 0;
    return std::clamp(int(std::lround(loss * 100 * 2.5)), 5, 30);
}

} // namespace

SenderImpl::SenderImpl(TrackPtr track) : _track(std::move(track))
{
    _params.transactionId = newId();
    _params.encodings.push_back(RtpEncodingParameters {true, std::nullopt, std::nullopt, std::nullopt, 1.0});
}

RtpParameters SenderImpl::getParameters() const
{
    RtpParameters p = _params;
    p.codecs = _codec ? Json::array({_codec->toJson()}) : Json::array();
    return p;
}

QCoro::Task<bool> SenderImpl::setParameters(RtpParameters parameters)
{
    if (parameters.encodings.size() != 1)
        co_return false;
    const auto& e = parameters.encodings.front();
    if ((e.maxBitrate && *e.maxBitrate <= 0) || (e.maxFramerate && !(*e.maxFramerate > 0))
        || (e.scaleResolutionDownBy && !(*e.scaleResolutionDownBy >= 1.0))
        || (e.numTemporalLayers && *e.numTemporalLayers != 1))
        co_return false;
    _params = std::move(parameters);
    apply();
    co_return true;
}

void SenderImpl::build(GstElement* pipeline, GstElement* webrtc, const SendCodec& codec,
                       std::shared_ptr<LinkControl> link)
{
    if (auto sound = std::dynamic_pointer_cast<AudioSourceTrack>(_track)) {
        // One encoding for every peer connection, at its own rate: the
        // parameters of the picture do not apply.
        _audio = std::make_unique<AudioSendBranch>(pipeline, webrtc, sound->hub(), codec);
        _codec = codec;
        // The numbering across the transport, and so the estimate of the
        // link, is the picture's alone: the sound's steady packets would
        // have it measure the link by what little a still picture sends,
        // and hold the next motion to that.
        if (link)
            link->leaveUnnumbered(_audio->ssrc());
        _audio->setActive(_params.encodings.front().active.value_or(true));
        return;
    }
    auto video = std::dynamic_pointer_cast<VideoSourceTrack>(_track);
    if (!video)
        throw EngineError("Only local tracks can be sent");
    auto encoder = SharedEncoder::of(video->hub(), codec.name, codec.encoder);
    _branch = std::make_unique<SendBranch>(pipeline, webrtc, encoder, codec);
    _link = std::move(link);
    if (_link)
        _link->setTransportCcId(codec.transportCcId);
    _linkEstimate.reset();
    // The encoder may hand this sender to a second one of the track's (and
    // back) as its link falls behind the others'.
    _demand = encoder->addDemand(demand(), [branch = _branch.get()](const std::shared_ptr<SharedEncoder>& e) {
        branch->serveFrom(e);
    });
    _codec = codec;
    apply();
}

void SenderImpl::linkEstimated(const LinkEstimate& e)
{
    _linkEstimate = e;
    apply();
}

void SenderImpl::connected()
{
    if (_audio)
        _audio->connected();
    if (_branch)
        _branch->connected();
}

// Puts the parameters into the branch and the encoder's demands.
void SenderImpl::apply()
{
    if (_audio)
        _audio->setActive(_params.encodings.front().active.value_or(true));
    if (!_branch)
        return;
    _branch->setActive(_params.encodings.front().active.value_or(true));
    if (_link)
        _link->setMaxBitrate(ceiling());
    _branch->setFecPercentage(_linkEstimate ? fecPercentage(_linkEstimate->loss) : 0);
    _branch->encoder()->setDemand(_demand, demand());
}

void SenderImpl::unbuild(bool forgetCodec)
{
    if (_branch)
        _branch->encoder()->removeDemand(_demand);
    _branch.reset();
    _audio.reset();
    _link.reset();
    _linkEstimate.reset();
    if (forgetCodec)
        _codec.reset();
}

std::optional<std::uint32_t> SenderImpl::ssrc() const
{
    if (_audio)
        return _audio->ssrc();
    if (_branch)
        return _branch->ssrc();
    return std::nullopt;
}

bool SenderImpl::fillStats(Json& v) const
{
    if (_audio && _codec) {
        v["kind"] = "audio";
        v["packetsSent"] = std::int64_t(_audio->framesSent()->frames()); // one frame a packet
        v["mimeType"] = "audio/opus";
        return true;
    }
    if (!_branch || !_codec)
        return false;
    const auto& frames = _branch->framesSent();
    v["kind"] = "video";
    v["framesEncoded"] = std::int64_t(frames->frames());
    v["framesSent"] = std::int64_t(frames->frames());
    v["framesPerSecond"] = frames->framesPerSecond();
    const auto encoder = _branch->serving();
    v["keyFramesEncoded"] = std::int64_t(encoder->keyFramesEncoded());
    v["targetBitrate"] = double(encoder->targetBitrate());
    // Not a W3C member: the frame rate cap in force (0: none).
    v["framerateCap"] = encoder->maxFramerate();
    if (auto size = encoder->encodedSize()) {
        v["frameWidth"] = size->first;
        v["frameHeight"] = size->second;
    }
    v["mimeType"] = ("video/" + _codec->name).toStdString();
    return true;
}

// The highest rate this sender wants.
std::int64_t SenderImpl::ceiling() const
{
    const auto& e = _params.encodings.front();
    return e.maxBitrate.value_or(kDefaultEncoderBitrate);
}

EncoderDemand SenderImpl::demand() const
{
    const auto& e = _params.encodings.front();
    EncoderDemand d;
    d.active = e.active.value_or(true);
    d.bitrate = e.maxBitrate.value_or(0);
    d.maxFramerate = e.maxFramerate ? std::max(1, int(std::floor(*e.maxFramerate))) : 0;
    d.scaleDown = e.scaleResolutionDownBy.value_or(1.0);
    if (_linkEstimate && _linkEstimate->bitrate < ceiling()) {
        // The link is what limits: the picture takes what is left of it
        // after the error correction and a margin for repair.
        const double fec = fecPercentage(_linkEstimate->loss) / 100.0;
        d.linkBitrate = std::max<std::int64_t>(
            1, std::int64_t(double(_linkEstimate->bitrate) / (1 + fec) * kPictureShareOfLink));
    }
    return d;
}

void buildSenders(const std::vector<std::shared_ptr<SenderImpl>>& senders, const GstSDPMessage* offer,
                  GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<LinkControl>& link, bool running)
{
    std::vector<bool> taken(gst_sdp_message_medias_len(offer), false);
    for (const auto& sender : senders) {
        if (!sender->awaitsBuilding())
            continue;
        const bool sound = sender->isAudio();
        for (guint i = 0; i < taken.size(); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
            // (port 0 is a rejected m-line, unless it only rides on the
            // bundle's transport: a max-bundle offer's later m-lines)
            if (taken[i] || g_strcmp0(gst_sdp_media_get_media(media), sound ? "audio" : "video") != 0
                || (gst_sdp_media_get_port(media) == 0 && !gst_sdp_media_get_attribute_val(media, "bundle-only")))
                continue;
            auto codec = sound ? chooseAudioSendCodec(media) : chooseSendCodec(media);
            if (!codec)
                continue;
            taken[i] = true;
            sender->build(pipeline, webrtc, *codec, link);
            if (running)
                sender->connected(); // a sender added to a running session
            break;
        }
    }
}

} // namespace lumen::rtc::detail

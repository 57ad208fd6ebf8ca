#pragma once
// A peer connection's sender of a video track: its parameters, and once the
// offer chose a codec, the sending branch from the track's shared encoder,
// fitted to what the link carries.
#include "rtc/link_control.h"
#include "rtc/send_branch.h"
#include "rtc/system_audio.h"

#include <optional>

namespace lumen::rtc::detail {

class SenderImpl : public RtpSender {
public:
    explicit SenderImpl(TrackPtr track);
    ~SenderImpl() override { unbuild(); }
    TrackPtr track() const override { return _track; }
    RtpParameters getParameters() const override;
    QCoro::Task<bool> setParameters(RtpParameters parameters) override;

    bool built() const { return _branch || _audio; }
    // A live track whose branch is not built yet.
    bool awaitsBuilding() const { return !built() && _track && !_track->ended(); }
    bool isAudio() const { return _track && _track->kind() == QLatin1String("audio"); }
    const std::optional<SendCodec>& codec() const { return _codec; }
    const SendBranch* branch() const { return _branch.get(); }
    // Puts the frame figures of the branch into an outbound-rtp report;
    // false while there is no branch.
    bool fillStats(Json& v) const;
    // The SSRC its packets carry (none while there is no branch).
    std::optional<std::uint32_t> ssrc() const;

    // Builds the sending branch for the chosen codec into the pipeline: the
    // track's encoder for that codec (shared with other peer connections
    // sending it) feeds a payloader linked to a new webrtcbin sink pad. On
    // failure nothing of it is left.
    void build(GstElement* pipeline, GstElement* webrtc, const SendCodec& codec, std::shared_ptr<LinkControl> link);
    // What the link carries now: the picture gets it less the repair's
    // share, and the repair is sized by the loss.
    void linkEstimated(const LinkEstimate& e);
    // The peer connection is up: frames flow from a key frame asked for now.
    void connected();
    // Lets go of the branch of a session that is being torn down; the
    // track, the parameters and (unless told) the codec stay. The next offer
    // builds it anew.
    void unbuild(bool forgetCodec = true);

private:
    void apply();
    std::int64_t ceiling() const;
    EncoderDemand demand() const;

    TrackPtr _track;
    RtpParameters _params;
    std::optional<SendCodec> _codec;
    std::unique_ptr<SendBranch> _branch;
    std::unique_ptr<AudioSendBranch> _audio; // a sound track's, instead
    std::shared_ptr<LinkControl> _link;
    std::optional<LinkEstimate> _linkEstimate;
    int _demand = 0;
    LiveCount<kSenderKind> _live;
};

// Each unbuilt sender takes the first m-line of the offer of its kind that
// we can send a codec of, with the offer's payload type; `running`: the
// session is up already (the new branches start sending at once).
void buildSenders(const std::vector<std::shared_ptr<SenderImpl>>& senders, const GstSDPMessage* offer,
                  GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<LinkControl>& link, bool running);

} // namespace lumen::rtc::detail

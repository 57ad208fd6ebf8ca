#pragma once
// The receiving side of a peer connection: each incoming stream is
// depayloaded and decoded into a tee per m-line that renderers hang on.
#include "rtc/media_internal.h"

#include <gst/sdp/sdp.h>

#include <map>
#include <vector>

namespace lumen::rtc::detail {

// The chain that decodes an incoming stream of the given encoding ("H264",
// "VP8"; any case), depayloader first, decoder last. The depayloader waits
// for a key picture and asks the sender for one after a loss. Throws the
// engine's error when there is no decoder for the encoding.
std::vector<gst::ElementRef> makeDecodeChain(const char* encoding);

// Whether an RTP packet of the encoding starts a key picture: H.264's
// sequence parameter set, or the start of a VP8 key frame.
bool startsKeyPicture(const char* encoding, GstBuffer* packet);

class ReceiveSide : public std::enable_shared_from_this<ReceiveSide> {
public:
    // Called on a streaming thread when an incoming stream cannot be
    // decoded (the reason); the session is then failed by its owner.
    using FailureFn = std::function<void(const QString&)>;
    ReceiveSide(gst::ElementRef pipeline, FailureFn onFailure);

    // The tee that the decoded video of an m-line flows into (Qt thread or
    // streaming thread). Throws the engine's error if it cannot be made.
    gst::ElementRef teeFor(guint mline);

    // On a streaming thread (webrtcbin's pad-added): decodes a new incoming
    // stream into its tee. Never throws: a failure is reported, and what was
    // built for the stream is taken out again.
    void padAdded(GstPad* pad) noexcept;

    // A track for each m-line of a remote description that the remote side
    // sends and that `known` has none for yet, with the id of its stream
    // (from a=msid). Qt thread.
    struct Incoming {
        guint mline;
        TrackPtr track;
        QString streamId;
    };
    std::vector<Incoming> tracksOf(const GstSDPMessage* sdp, const std::map<guint, TrackPtr>& known);

    // On a streaming thread (rtpbin's new-jitterbuffer): the jitter buffer of
    // an incoming stream, kept until the stream is linked (sound waits less
    // in its own).
    void jitterBufferMade(GstElement* jitterBuffer, guint ssrc);

    // Whether received sound is played (muted when not). Any thread.
    void setSoundEnabled(bool enabled);

    // The session is ending: no new streams are linked, the tees are let go.
    void close();

    const std::shared_ptr<FrameCounter>& framesDecoded() const { return _framesDecoded; }
    // Puts the decoded frames' figures into an inbound-rtp report.
    bool fillStats(Json& v) const;
    // Whether the stream of this SSRC is the picture, the sound, or not one
    // linked yet (nullopt). Any thread.
    std::optional<bool> isVideo(std::uint32_t ssrc) const;
    int width() const { return _width; }
    int height() const { return _height; }

private:
    void link(GstPad* pad);
    void linkSound(GstPad* pad, const char* encoding);
    void discard(GstPad* pad);

    gst::ElementRef _pipeline;
    FailureFn _onFailure;
    mutable std::mutex _mutex;
    std::map<guint, gst::ElementRef> _tees; // by m-line
    std::shared_ptr<FrameCounter> _framesDecoded = std::make_shared<FrameCounter>();
    std::atomic<int> _width {0}, _height {0};
    std::atomic<bool> _closed {false};
    std::atomic<bool> _soundEnabled {true};
    std::vector<gst::ElementRef> _soundGates; // under the mutex
    std::map<std::uint32_t, bool> _ssrcIsVideo; // under the mutex
    std::map<std::uint32_t, gst::ElementRef> _jitterBuffers; // under the mutex
};

// The tracks a peer connection receives: video out of its tee; sound is
// played on the default output of the sound server as it arrives (when
// there is one), and its track mutes it.
class RemoteVideoTrack : public VideoSourceTrack {
public:
    RemoteVideoTrack(QString id, std::shared_ptr<TeeHub> hub) : _id(std::move(id)), _hub(std::move(hub)) {}
    QString id() const override { return _id; }
    bool ended() const override { return _ended; }
    void stop() override
    {
        _ended = true;
        _hub.reset();
    }
    std::shared_ptr<TeeHub> hub() const override { return _hub; }

private:
    QString _id;
    bool _ended = false;
    std::shared_ptr<TeeHub> _hub;
};

class RemoteAudioTrack : public MediaStreamTrack {
public:
    RemoteAudioTrack(QString id, std::weak_ptr<ReceiveSide> side) : _id(std::move(id)), _side(std::move(side)) {}
    QString id() const override { return _id; }
    QString kind() const override { return QStringLiteral("audio"); }
    bool ended() const override { return _ended; }
    void stop() override
    {
        _ended = true;
        if (auto side = _side.lock())
            side->setSoundEnabled(false);
    }
    void setEnabled(bool enabled) override
    {
        MediaStreamTrack::setEnabled(enabled);
        if (auto side = _side.lock(); side && !_ended)
            side->setSoundEnabled(enabled);
    }

private:
    QString _id;
    bool _ended = false;
    std::weak_ptr<ReceiveSide> _side;
};

} // namespace lumen::rtc::detail

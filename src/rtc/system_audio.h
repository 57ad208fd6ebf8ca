#pragma once
// What the computer plays: the monitor of the sound server's default output,
// captured, encoded once as Opus and fanned out to every peer connection
// that sends it; and the sending branch of each of those.
#include "rtc/media_internal.h"
#include "rtc/sdp_codecs.h"

#include <QString>

#include <memory>

namespace lumen::rtc::detail {

class BusWatcher;

// Opus as it is sent: 48 kHz stereo at about 128 kbit/s, 10 ms frames.
inline constexpr int kOpusBitrate = 128000;
inline constexpr int kOpusFrameMs = 10;

// The default output (sink) of the sound server (PulseAudio, or PipeWire
// through its Pulse interface), followed as it changes: read through the
// server's own device listing, never through a name that stands for "the
// default" (not every server honours those).
class DefaultSinkWatch {
public:
    // Connects to the sound server; null when there is none or it has no
    // output. Qt thread.
    static std::unique_ptr<DefaultSinkWatch> open();
    ~DefaultSinkWatch();
    DefaultSinkWatch(const DefaultSinkWatch&) = delete;
    DefaultSinkWatch& operator=(const DefaultSinkWatch&) = delete;

    // The name of the default output now (empty: none).
    QString sinkName() const { return _sink; }
    // Called on the Qt thread with the new name when another output becomes
    // the default.
    std::function<void(const QString&)> onChanged;

private:
    DefaultSinkWatch() = default;
    QString readDefault() const;
    void recheck();

    gst::ObjectRef _provider;
    std::unique_ptr<BusWatcher> _bus;
    QString _sink;
};

// An audio track whose encoded frames (Opus) come out of a tee.
class AudioSourceTrack : public MediaStreamTrack {
public:
    QString kind() const override { return QStringLiteral("audio"); }
    // The encoded frames' hub, or null once the track has ended.
    virtual std::shared_ptr<TeeHub> hub() const = 0;
};

// Captures the monitor of the default output. Throws the engine's error
// when there is no sound server, no output, or the capture delivers
// nothing; then nothing is left behind. Qt thread.
QCoro::Task<TrackPtr> captureSystemAudio();

// Opus at 48 kHz in two channels under the payload type.
SendCodec opusSendCodec(int payloadType);

// The codec to send on an audio m-line: the offer's Opus at 48 kHz in two
// channels; nullopt when it has none.
std::optional<SendCodec> chooseAudioSendCodec(const GstSDPMedia* media);

// In a peer connection's pipeline: the shared Opus frames -> payloader (the
// offer's payload type, an SSRC of its own) -> a new webrtcbin sink pad.
// Frames pass once the connection is up, kept on the capture's timeline so
// that the receiver can line them up with the picture.
class AudioSendBranch {
public:
    // Builds and links the branch. Throws the engine's error when it cannot,
    // and then leaves nothing behind in the pipeline.
    AudioSendBranch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<TeeHub> source, const SendCodec& codec);
    ~AudioSendBranch();
    AudioSendBranch(const AudioSendBranch&) = delete;
    AudioSendBranch& operator=(const AudioSendBranch&) = delete;

    void setActive(bool active);
    void connected();
    std::uint32_t ssrc() const { return _ssrc; }
    const std::shared_ptr<FrameCounter>& framesSent() const { return _framesSent; }

private:
    struct Feed;
    gst::ElementRef _pipeline, _webrtc, _bin;
    gst::PadRef _webrtcPad;
    std::shared_ptr<Feed> _feed;
    std::unique_ptr<Tap> _tap;
    std::shared_ptr<FrameCounter> _framesSent = std::make_shared<FrameCounter>();
    std::uint32_t _ssrc = 0;
};

} // namespace lumen::rtc::detail

#pragma once
// The sending side of a video track: one encoder per track and codec,
// shared by every peer connection that sends the track with that codec, and
// per peer connection a branch from that encoder's frames to a payloader and
// the peer connection's webrtcbin.
#include "rtc/media_internal.h"
#include "rtc/sdp_codecs.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>
#include <optional>

namespace lumen::rtc::detail {

// H.264: puts the stream's parameter sets (SPS, PPS) ahead of every key
// picture, once per picture. The payloaders insert none of their own: the
// H.264 payloader would put them ahead of every key *slice*, i.e. between
// the slices of one picture when the encoder cuts pictures into slices
// (x264 with sliced threads does), which strict decoders refuse.
gst::ElementRef makeH264ParameterSetInserter();
// The payloader of the codec's encoded frames ("H264" or "VP8").
gst::ElementRef makePayloader(const QString& codec);

// Adds `bin` (whose one "src" pad carries RTP) to the peer connection's
// pipeline and links it to a new webrtcbin sink pad for `padCaps`, whose
// transceiver then sends only, preferring those caps. Returns the pad and
// its transceiver. Throws the engine's error `failure` when it cannot, and
// then leaves nothing behind.
std::pair<gst::PadRef, gst::ObjectRef> attachSendBin(GstElement* pipeline, GstElement* webrtc, GstElement* bin,
                                                     GstCaps* padCaps, const char* failure);

// Screen content keeps its size on a narrow link and loses frames instead,
// once the rate leaves too few bits for each frame to keep text sharp: the
// frame rate that gives each frame kScreenBitsPerPixel per pixel, between
// kMinScreenFramerate and the capture's rate (0 or below: unknown, taken
// as 30), which it keeps wherever the rate allows. Not below 15 frames a
// second: at 5 or 10, a viewer behind a 1 Mbit/s link got its frames too late
// to show (its jitter buffer gave them up, though none was lost on the wire),
// asked for key frames again and again and was left with a grey picture
// (each frame leaves in one burst, holding that much more of the rate).
inline constexpr double kScreenBitsPerPixel = 0.04;
inline constexpr int kMinScreenFramerate = 15;
int screenFramerate(std::int64_t bitrate, int width, int height, int captureFramerate);

// The encoder's rate for senders that set no ceiling, bits per second.
inline constexpr std::int64_t kDefaultEncoderBitrate = 4'000'000;

// What one sender asks of the encoder.
struct EncoderDemand {
    bool active = true;
    std::int64_t bitrate = 0; // bits per second: the sender's ceiling
    int maxFramerate = 0;     // frames per second; 0: as captured
    double scaleDown = 1.0;   // 1: full size
    // What the sender's link carries for the picture, bits per second; 0:
    // as much as the ceiling.
    std::int64_t linkBitrate = 0;
};

// The bit rate that serves a set of senders with one encoding: the highest
// ceiling among them (the most demanding sender is served), brought down to
// the slowest link among those that are not far behind the others (a link
// below half the fastest one does not drag the rest down; with leaveBehind
// false, the slowest of all). Active demands only; 0 when there are none.
std::int64_t sharedBitrate(const std::vector<EncoderDemand>& demands, std::int64_t defaultBitrate,
                           bool leaveBehind = true);

// A sender on the second encoding goes back to the first once its link
// carries this share of the fastest one (and has for kRejoinAfterMs).
inline constexpr double kRejoinShare = 0.6;
inline constexpr std::int64_t kRejoinAfterMs = 3000;

// Which senders of one track and codec a second, smaller encoding serves
// (true) beside the first: those whose link is below half the fastest link
// among the active ones, so that one viewer on a weak link neither drags the
// others down nor is sent what it cannot carry. A sender there now stays
// until its link reaches kRejoinShare of the fastest; an inactive one stays
// where it is.
std::vector<bool> placeOnSecond(const std::vector<EncoderDemand>& demands, const std::vector<bool>& onSecond,
                                std::int64_t defaultBitrate);

// An encoder hanging on a track's tee (in the capture pipeline), with a tee
// of its own for the encoded frames. Made on the Qt thread; the last owner
// takes it down, from any thread. The one made by of() places its senders:
// those far behind the others are served by a second encoder of the same
// track and codec, made while there are any.
class SharedEncoder : public std::enable_shared_from_this<SharedEncoder> {
public:
    // The encoder that serves a sender now, told when it changes.
    using MovedFn = std::function<void(const std::shared_ptr<SharedEncoder>&)>;
    // The encoder of this track's frames for the codec ("H264" or "VP8")
    // made by the element factory: the one that exists, else a new one.
    // Throws the engine's error when it cannot be built, and then leaves
    // nothing behind.
    static std::shared_ptr<SharedEncoder> of(const std::shared_ptr<TeeHub>& source, const QString& codec,
                                             const QString& factory);
    ~SharedEncoder();
    SharedEncoder(const SharedEncoder&) = delete;
    SharedEncoder& operator=(const SharedEncoder&) = delete;

    const QString& codec() const { return _codec; }
    // The encoded frames.
    const std::shared_ptr<TeeHub>& output() const { return _output; }

    // Each sender's wishes; the encoder serves the most demanding of the
    // active ones, and stops encoding while none is active. moved is called
    // (on the Qt thread, from these calls) when another encoder takes over
    // the sender or gives it back.
    int addDemand(const EncoderDemand& demand, MovedFn moved = {});
    void setDemand(int id, const EncoderDemand& demand);
    void removeDemand(int id);

    // Asks for a key frame. Requests that arrive while one is on its way are
    // served by that one. Safe from any thread.
    void requestKeyFrame();
    std::uint64_t keyFramesEncoded() const { return _keyFrames.load(); }
    // The settings in force now: bits per second, and the frame rate cap
    // read back from the element (0: none).
    std::int64_t targetBitrate() const;
    int maxFramerate() const;
    // The size of the frames encoded now, or none before the first frame.
    std::optional<std::pair<int, int>> encodedSize() const;

private:
    struct Shared; // what the streaming threads see
    struct Placed {
        EncoderDemand demand;
        MovedFn moved;
        bool second = false;
        std::int64_t fitSinceMs = 0; // on the second, fit for the first since
    };
    SharedEncoder(QString codec, QString factory, std::shared_ptr<TeeHub> source);
    static std::shared_ptr<SharedEncoder> make(const std::shared_ptr<TeeHub>& source, const QString& codec,
                                               const QString& factory);
    void build();
    void apply();
    void place();
    void configure();

    QString _codec, _factory;
    std::shared_ptr<TeeHub> _source, _output;
    std::unique_ptr<Branch> _branch;
    gst::ElementRef _rate, _scaleCaps, _encoder;
    gst::PadRef _encoderSrc;
    std::shared_ptr<Shared> _shared;
    std::map<int, Placed> _demands;     // the first encoder's: every sender's
    std::vector<EncoderDemand> _served; // those this encoder serves
    bool _isSecond = false;
    std::shared_ptr<SharedEncoder> _second;
    bool _rechecking = false;
    int _nextDemand = 1;
    std::atomic<std::uint64_t> _keyFrames {0};
    // What the encoder put out over its last window (Qt thread).
    std::int64_t _outputSinceMs = 0, _outputBps = 0;
    std::uint64_t _outputBytes = 0;
    bool _shortOfBits = false;
};

// Encoded frames kept for a peer connection that is not up yet: the latest
// key frame and what followed it, so that the moment the connection is up
// its peer gets a picture it can decode at once instead of waiting for a
// key frame asked for then (the next capture and its encoding). A run
// longer than `depth` frames is let go: a key frame is asked for then.
class HeldFrames {
public:
    explicit HeldFrames(size_t depth) : _depth(depth) {}
    void add(GstSample* sample);
    // The frames held, oldest first, a key frame at their head; none are
    // held afterwards.
    std::vector<gst::Owned<GstSample>> take() { return std::exchange(_frames, {}); }

private:
    size_t _depth;
    std::vector<gst::Owned<GstSample>> _frames;
};

// In a peer connection's pipeline: the shared encoder's frames -> payloader
// (the offer's payload type, an SSRC of its own) -> a new webrtcbin sink pad.
class SendBranch {
public:
    // Builds and links the branch. Throws the engine's error when it cannot,
    // and then leaves nothing behind in the pipeline.
    SendBranch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<SharedEncoder> encoder,
               const SendCodec& codec);
    ~SendBranch();
    SendBranch(const SendBranch&) = delete;
    SendBranch& operator=(const SendBranch&) = delete;

    // Frames pass while active; none while not.
    void setActive(bool active);
    // The peer connection is up: frames pass from the latest key frame on,
    // those held meanwhile first (or from a key frame asked for now when
    // none is held). Until then none do: the peer could not decrypt them
    // yet.
    void connected();
    void requestKeyFrame() { serving()->requestKeyFrame(); }
    // Frames come from this encoder from now on (one of the track's two for
    // the codec), from its next key frame on.
    void serveFrom(const std::shared_ptr<SharedEncoder>& encoder);
    // The share of forward error correction sent beside the picture (0-100;
    // only where the peer took it).
    void setFecPercentage(int percent);
    std::uint32_t ssrc() const { return _ssrc; }
    // Frames handed to the payloader.
    const std::shared_ptr<FrameCounter>& framesSent() const { return _framesSent; }
    // The encoder the branch was made with, which places the senders.
    const std::shared_ptr<SharedEncoder>& encoder() const { return _encoder; }
    // The one whose frames it sends now.
    std::shared_ptr<SharedEncoder> serving() const;

private:
    struct Feed;
    void tap(const std::shared_ptr<SharedEncoder>& encoder);
    gst::ElementRef _pipeline, _webrtc, _bin;
    gst::PadRef _webrtcPad;
    gst::ObjectRef _transceiver;
    std::shared_ptr<SharedEncoder> _encoder, _serving;
    std::shared_ptr<Feed> _feed;
    std::unique_ptr<Tap> _tap;
    std::shared_ptr<FrameCounter> _framesSent = std::make_shared<FrameCounter>();
    std::uint32_t _ssrc = 0;
};

} // namespace lumen::rtc::detail

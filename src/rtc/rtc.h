#pragma once
// The WebRTC engine: peer connections, media streams and tracks, capture,
// statistics and a video renderer, with the familiar WebRTC API. Nothing
// above this layer knows how it is built.
//
// Every asynchronous operation is a QCoro::Task resumed on the Qt thread; a
// refusal by the engine is an EngineError carrying the engine's reason.
#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

namespace lumen::rtc {

using Json = nlohmann::ordered_json;

class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Initialises the engine once per process (idempotent) and warms up what is
// slow on first use (the DTLS certificate, plugin loading) in the background.
void initialize();
// Sets how the process allocates memory for frames (initialize() does it
// too); call it first in main(), before any thread starts, so that the
// threads the toolkit starts are held to it as well.
void tuneProcessMemory();
// Completes once that warm-up is done (at once after it). Peer connections
// wait for it themselves; a caller may wait earlier, e.g. while idle.
QCoro::Task<> warmedUp();

// Logs a moment of a session from outside the engine (e.g. the signalling's
// "PIN accepted") among the engine's own, as an "at <ms since the epoch>
// <what>" debug line of the "lumen.rtc" category (off unless enabled).
void logMoment(const char* what);

// The engine's objects still alive, counted by kind ("peer connection",
// "peer connection pipeline", "webrtcbin", "capture pipeline", "track",
// "sender", "encoder", "decoder", "branch", "tap"); empty when nothing is
// alive. For leak tests.
std::map<QString, int> liveMediaObjects();

// ---------------------------------------------------------------- media
class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual QString id() const = 0;
    virtual QString kind() const = 0; // "video" or "audio"
    virtual bool ended() const = 0;
    // Ends the track: its source stops producing (capture ends).
    virtual void stop() = 0;
    // What the picture is, for the encoders (the W3C's contentHint): empty
    // (nothing said), "motion", "detail" or "text". Encoders made for the
    // track from then on are tuned for it.
    virtual void setContentHint(const QString& hint) { _contentHint = hint; }
    QString contentHint() const { return _contentHint; }
    // Whether the track's media goes on (the W3C's enabled): a disabled
    // local sound track sends silence, a disabled received one is not
    // played. The track itself stays, and so does its negotiation.
    virtual void setEnabled(bool enabled) { _enabled = enabled; }
    bool enabled() const { return _enabled; }

    // Called on the Qt thread when the track ends by itself: its capture
    // stopped or failed. Not called after stop().
    std::function<void()> onEnded;

private:
    QString _contentHint;
    bool _enabled = true;
};
using TrackPtr = std::shared_ptr<MediaStreamTrack>;

// Whether a local video track can be sent at `fps` frames a second: its
// capture delivers them (counted for a second), and the encoder it would
// get, tuned for its content hint, encodes a frame of its size in well
// under the frame's time. When not, `reason` says which fell short.
struct FrameRateCheck {
    bool sustained = false;
    QString reason;
};
QCoro::Task<FrameRateCheck> sustainsFrameRate(TrackPtr track, int fps);

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual QString id() const = 0;
    virtual std::vector<TrackPtr> getAudioTracks() const = 0;
    virtual std::vector<TrackPtr> getVideoTracks() const = 0;
    // Audio tracks first, then video tracks.
    std::vector<TrackPtr> getTracks() const;
};
using StreamPtr = std::shared_ptr<MediaStream>;

struct DesktopSource {
    QString id;
    QString name;
    QString type; // "screen" or "window"
    // The picture's size in pixels, when it can be told.
    QSize size;
    // Screens: the monitor of the layout it is, counted from 1; 0 for the
    // whole desktop of a layout with more than one monitor (listed first).
    int monitor = 0;
    // Windows: minimised (listed, but it shows no new picture while it stays so).
    bool minimized = false;
};

// Desktop sources of the given types ("screen", "window"), listed type by
// type in the order asked for, each type in a stable order.
QCoro::Task<std::vector<DesktopSource>> getDesktopSources(std::vector<QString> types);
// {"video":{"mandatory":{"chromeMediaSource":"desktop","chromeMediaSourceId":..,
//   "minWidth":..,"minHeight":..,"maxWidth":..,"maxHeight":..,"minFrameRate":..}},"audio":false}
// With "audio":true the stream also carries what the computer plays (the
// monitor of the sound server's default output, following it when another
// output becomes the default), Opus-encoded once for every peer connection
// that sends it; when there is no sound server or no output the stream has
// no audio track, and the picture is captured all the same.
QCoro::Task<StreamPtr> getDisplayMedia(const Json& constraints);
// {"video":{"facingMode":"user"|"environment"},"audio":false}: the first
// camera faces the user, the second one away (fails when there is none);
// {"video":{"deviceId":<a camera's deviceId>},"audio":false}: that camera.
QCoro::Task<StreamPtr> getUserMedia(const Json& constraints);

// A device that captures pictures, as the W3C's MediaDeviceInfo.
struct MediaDeviceInfo {
    QString deviceId;
    QString kind; // "videoinput"
    QString label; // its name, for people
};

// The cameras of the machine as they come and go. Only devices that deliver
// pictures are cameras: a camera's metadata node, an output or a
// memory-to-memory device is never one.
class MediaDevices : public QObject {
    Q_OBJECT
public:
    // The process's one (made on first use, on the Qt thread); it watches
    // the devices from then on.
    static MediaDevices* instance();
    ~MediaDevices() override;

    // The cameras present now, in a stable order (the system's device
    // nodes in their order).
    std::vector<MediaDeviceInfo> enumerateDevices() const;

signals:
    // A camera was plugged in or out (on the Qt thread).
    void devicechange();

private:
    friend struct MediaDevicesAccess; // the engine's own
    MediaDevices();
    struct Impl;
    std::unique_ptr<Impl> d;
};
// Puts a generated test picture behind getUserMedia in place of a camera
// (tests, and machines without one). Off by default.
void setTestCameraEnabled(bool enabled);

// --------------------------------------------------------------- signalling
struct SessionDescription {
    std::optional<QString> sdp;
    std::optional<QString> type; // "offer", "answer", "pranswer", "rollback"
};

struct IceCandidate {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<std::int64_t> sdpMLineIndex;
};

struct RtpEncodingParameters {
    std::optional<bool> active;
    std::optional<std::int64_t> maxBitrate;      // bits per second
    std::optional<double> maxFramerate;
    std::optional<int> numTemporalLayers;
    std::optional<double> scaleResolutionDownBy;
};

struct RtpParameters {
    QString transactionId;
    std::vector<RtpEncodingParameters> encodings;
    Json rtcp = Json::object();
    Json headerExtensions = Json::array();
    Json codecs = Json::array();
    QString degradationPreference;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual TrackPtr track() const = 0; // may be null
    virtual RtpParameters getParameters() const = 0;
    // True when the engine applied the parameters, false when it refused them.
    virtual QCoro::Task<bool> setParameters(RtpParameters parameters) = 0;
};
using SenderPtr = std::shared_ptr<RtpSender>;

struct StatsReport {
    QString id;
    QString type;  // "outbound-rtp", "inbound-rtp", ...
    Json values;   // named values: "kind", "bytesSent", "framesPerSecond", ...
};

struct TrackEvent {
    TrackPtr track;
    std::vector<StreamPtr> streams;
};

enum class TransceiverDirection { sendrecv, sendonly, recvonly, inactive };

// The connection's state, as the W3C's RTCPeerConnectionState ("new" is a
// keyword, hence the underscore).
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
QString toString(PeerConnectionState state);

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // {"iceServers": [...], "sdpSemantics": "unified-plan"}
    static QCoro::Task<std::shared_ptr<PeerConnection>> create(Json configuration);

    virtual QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) = 0;
    virtual QCoro::Task<> addTransceiver(QString kind, TransceiverDirection direction) = 0;
    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual std::optional<SessionDescription> remoteDescription() const = 0;
    virtual QCoro::Task<> addCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<SenderPtr>> getSenders() = 0;
    virtual QCoro::Task<std::vector<StatsReport>> getStats() = 0;
    virtual QCoro::Task<> close() = 0;

    // The state now, from ICE and DTLS, from whether the peer is still
    // heard (media or control packets arriving), and from pipeline errors:
    // connected -> disconnected after a few seconds without a packet from
    // the peer (back to connected when packets come again), -> failed after
    // longer, or at once on an error. An offer from another remote peer
    // starts a new session: new again.
    virtual PeerConnectionState connectionState() const = 0;

    // Handlers, called on the Qt thread. Not called after close().
    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(const TrackEvent&)> onTrack;
    std::function<void(PeerConnectionState)> onConnectionStateChange;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// ----------------------------------------------------------------- renderer
// Shows the first video track of its source stream as QImage frames.
class VideoRenderer : public QObject {
    Q_OBJECT
public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    QCoro::Task<> initialize();
    // Sets or clears (nullptr) the stream shown; the current frame is cleared,
    // and so is the cap on the frame rate.
    void setSrcObject(StreamPtr stream);
    // Frames a second shown at most of the current stream (0, the default:
    // every frame); the others are dropped before they are scaled and
    // converted.
    void setMaxFrameRate(int fps);
    StreamPtr srcObject() const;
    QCoro::Task<> dispose();

    // Where the frames are shown, in device pixels: frames larger than that
    // are delivered scaled down to fit it, aspect ratio kept (never
    // enlarged). An empty size (the default) delivers them as they come.
    void setViewSize(QSize size);
    QSize viewSize() const;

    // The latest frame (null image when none); cheap to copy.
    QImage currentFrame() const;
    // Frames delivered since creation (for tests and benchmarks).
    std::uint64_t framesRendered() const;

signals:
    void frameChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumen::rtc

#pragma once
// Video encoders: which H.264 encoders work on this machine (found once at
// warm-up by encoding frames, not by the factory's presence alone), and each
// encoder made and tuned for low latency. Private to the engine.
#include <gst/gst.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace lumen::rtc::detail {

// What an H.264 encoder must deliver for sending: constrained baseline as an
// Annex B byte stream (the caps right after the encoder in a send branch).
inline constexpr const char* kH264SendCaps = "video/x-h264,profile=constrained-baseline,stream-format=byte-stream";

// The H.264 encoders tried, best first: VA-API (two plugins), NVENC, x264,
// OpenH264.
const std::vector<QString>& h264EncoderCandidates();

// The encoder chosen at warm-up: the first candidate that encoded (one at
// most; empty before rtc::warmedUp() has completed, or when none works).
std::vector<QString> workingH264Encoders();

// A new encoder element of the factory (a floating reference), configured
// for low latency: no B-frames and no look-ahead, a key frame every
// keyIntervalFrames, bitrateKbps kbit/s at a constant rate. nullptr when the
// factory does not exist here. A content hint of the track ("text",
// "detail", "motion"; MediaStreamTrack::contentHint) tunes it for that
// picture.
GstElement* makeVideoEncoder(const QString& factory, int bitrateKbps, int keyIntervalFrames,
                             const QString& contentHint = {});
// Sets an encoder's target bitrate through its factory's own property and unit.
void setEncoderBitrate(GstElement* encoder, int bitrateKbps);
// Whether the encoder made by the factory keeps the rate when it is fed
// fewer frames than the rate it was opened with (see setEncoderRate).
bool keepsRateAtLowerFramerate(const QString& factory);
// Sets the rate of an encoder opened for `openedFramerate` frames a second
// and fed `framerate`: x264 with a fixed frame rate gives each frame its
// share of the rate at the opened rate, so it is told a rate that much
// higher, and a buffer that much shorter (no frame larger than before).
// The buffer holds enough bits for a key picture of `pixels` (its width
// times height; 0 when not known yet) however low the rate.
void setEncoderRate(GstElement* encoder, int bitrateKbps, int framerate, int openedFramerate, int pixels);

// Whether the encoder (a floating or owned reference, which this takes over)
// turns a few frames of raw 720p video into output that fits outputCaps.
// Runs a small pipeline of its own and waits for it (a few seconds at most).
bool encodesFrames(GstElement* encoder, const char* outputCaps);

// The candidates whose encoder, as make builds it, encodes into kH264SendCaps
// (encodesFrames), in the candidates' order; the probe stops once `wanted`
// of them are found (later candidates are not made). make returns nullptr
// for a factory that does not exist.
std::vector<QString> probeH264Encoders(const std::vector<QString>& candidates,
                                       const std::function<GstElement*(const QString&)>& make,
                                       std::size_t wanted = SIZE_MAX);

// Probes h264EncoderCandidates() with makeVideoEncoder up to the first that
// works and keeps it for workingH264Encoders(). Only the best encoder is
// ever used, and each one probed loads its libraries into the process for
// good (about 1 MB resident for OpenH264 behind a working x264). Called once
// by the warm-up, off the Qt thread.
void findWorkingH264Encoders();

} // namespace lumen::rtc::detail

namespace lumen::rtc::detail {

// How long the encoder, made and tuned as for a track with this content
// hint, takes for a frame of a changing width x height picture, in ms (a
// short run of its own, blocking); -1 when it does not encode.
double encoderMsPerFrame(const QString& factory, int width, int height, const QString& contentHint);

} // namespace lumen::rtc::detail

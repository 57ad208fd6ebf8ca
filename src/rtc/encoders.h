#pragma once
// Video encoders: which H.264 encoders work on this machine (found once at
// warm-up by encoding frames, not by the factory's presence alone), and each
// encoder made and tuned for low latency. Private to the engine.
#include <gst/gst.h>

#include <QString>
#include <functional>
#include <vector>

namespace lumen::rtc::detail {

// What an H.264 encoder must deliver for sending: constrained baseline as an
// Annex B byte stream (the caps right after the encoder in a send branch).
inline constexpr const char* kH264SendCaps = "video/x-h264,profile=constrained-baseline,stream-format=byte-stream";

// The H.264 encoders tried, best first: VA-API (two plugins), NVENC, x264,
// OpenH264.
const std::vector<QString>& h264EncoderCandidates();

// The candidates that encoded at warm-up, best first. Valid once
// rtc::warmedUp() has completed (empty before).
std::vector<QString> workingH264Encoders();

// A new encoder element of the factory (a floating reference), configured
// for low latency: no B-frames and no look-ahead, a key frame every
// keyIntervalFrames, bitrateKbps kbit/s at a constant rate. nullptr when the
// factory does not exist here.
GstElement* makeVideoEncoder(const QString& factory, int bitrateKbps, int keyIntervalFrames);
// Sets an encoder's target bitrate through its factory's own property and unit.
void setEncoderBitrate(GstElement* encoder, int bitrateKbps);

// Whether the encoder (a floating or owned reference, which this takes over)
// turns a few frames of raw 720p video into output that fits outputCaps.
// Runs a small pipeline of its own and waits for it (a few seconds at most).
bool encodesFrames(GstElement* encoder, const char* outputCaps);

// The candidates whose encoder, as make builds it, encodes into kH264SendCaps
// (encodesFrames), in the candidates' order. make returns nullptr for a
// factory that does not exist.
std::vector<QString> probeH264Encoders(const std::vector<QString>& candidates,
                                       const std::function<GstElement*(const QString&)>& make);

// Probes h264EncoderCandidates() with makeVideoEncoder and keeps the result
// for workingH264Encoders(). Called once by the warm-up, off the Qt thread.
void findWorkingH264Encoders();

} // namespace lumen::rtc::detail

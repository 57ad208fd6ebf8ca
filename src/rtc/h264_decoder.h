#pragma once
// The H.264 decoder of the receive side. Private to the engine.

namespace lumen::rtc::detail {

// The element that decodes an H.264 byte stream (whole pictures, as
// h264parse delivers them) into I420 pictures with libavcodec's decoder,
// slice-threaded and without output delay (the streams we take have no
// B-frames). libavcodec is loaded on first use, on its own: the GStreamer
// plugin that wraps it (avdec_h264) also brings in libavformat, libavfilter
// and their dependencies, about 15 MB resident that decoding never uses.
// Registered on first use; returns its factory name, or nullptr when
// libavcodec or its H.264 decoder cannot be loaded here.
const char* h264DecoderElement();

} // namespace lumen::rtc::detail

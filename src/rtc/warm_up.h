#pragma once
// The engine's warm-up of receiving, apart from the start-up warm-up that
// rtc::initialize() begins (see rtc.h).

namespace lumen::rtc {

// Warms up, in the background and after the start-up warm-up, what receiving
// a picture needs: its decoders load slowly on first use (about half a
// second), and a process that only shares does without them (libav, about
// 30 MB resident). Call it when viewing becomes likely; idempotent.
void prepareToReceive();

} // namespace lumen::rtc

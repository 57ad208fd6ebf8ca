#pragma once
// The engine's warm-up of receiving and of sending, apart from the start-up
// warm-up that rtc::initialize() begins (see rtc.h).

namespace lumen::rtc {

// Warms up, in the background and after the start-up warm-up, what receiving
// a picture needs: its decoders load slowly on first use (about half a
// second), and a process that only shares does without them (libav, about
// 30 MB resident). Call it when viewing becomes likely; idempotent.
void prepareToReceive();

// Sending's warm-up (the encoders' elements, and the probe of which H.264
// encoders really work here: a hardware encoder's driver, x264's library)
// runs right after the start-up warm-up. A process that comes to view says so
// before rtc::initialize() and is spared it until sharing becomes likely
// (prepareToShare(); idempotent). rtc::warmedUp() includes it once it is
// wanted.
void deferSendingWarmUp();
void prepareToShare();
// Whether sharing is likely: unless the process said it comes to view,
// and then once prepareToShare() was called. What only sharing needs (the
// cameras' watch: a device provider per kind of camera, with their
// libraries and threads) waits for it.
bool sharingLikely();

} // namespace lumen::rtc

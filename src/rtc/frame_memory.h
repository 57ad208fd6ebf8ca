#pragma once
// Where the frames' memory comes from.

namespace lumen::rtc::detail {

// Makes freed frames go back to the system and keeps the allocator's
// per-thread heaps few (once, at start-up; later calls do nothing).
void tuneFrameAllocation();

} // namespace lumen::rtc::detail

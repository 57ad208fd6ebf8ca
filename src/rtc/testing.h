#pragma once
// Test seams of the engine. Not for the product.
#include <QString>
#include <vector>

namespace lumen::rtc::testing {

// The engine behaves as if these media element factories were not
// installed (a missing plugin); empty again restores them all.
void setUnavailableElements(std::vector<QString> factories);

// Captures opened from now on stop by themselves after this many frames
// (their source ends its stream), as a camera that is unplugged; 0: never.
void setCaptureFrameLimit(int frames);
int captureFrameLimit();

// Whether the engine is to see the factory as missing (the engine asks).
bool isUnavailable(const QString& factory);

} // namespace lumen::rtc::testing

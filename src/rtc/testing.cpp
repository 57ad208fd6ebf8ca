// Test seams of the engine.
#include "rtc/testing.h"

#include <atomic>
#include <mutex>

namespace lumen::rtc::testing {
namespace {
std::mutex g_unavailableMutex;
std::vector<QString> g_unavailable;
} // namespace

void setUnavailableElements(std::vector<QString> factories)
{
    std::lock_guard lock(g_unavailableMutex);
    // Replaces the whole list, so names from an earlier call are no longer missing unless given
    // again.
    g_unavailable = std::move(factories);
}

namespace {
// Atomic, so it can be set and read on different threads without the mutex; 0 means no limit.
std::atomic<int> g_captureFrameLimit {0};
} // namespace

void setCaptureFrameLimit(int frames) { g_captureFrameLimit = frames; }
int captureFrameLimit() { return g_captureFrameLimit; }

bool isUnavailable(const QString& factory)
{
    std::lock_guard lock(g_unavailableMutex);
    // Only an exact, case-sensitive name matches.
    for (const auto& f : g_unavailable)
        if (f == factory)
            return true;
    return false;
}

} // namespace lumen::rtc::testing

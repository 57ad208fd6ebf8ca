// How the process allocates memory, read back from the C library and the
// kernel after the engine's start-up tuning: frames mapped of their own and
// returned when freed, few per-thread heaps, no transparent huge pages.
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

#if defined(__GLIBC__)
// The allocator's own report (XML), one <heap nr="..."> element per heap.
int heapCount()
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    int n = 0;
    for (std::size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1))
        ++n;
    return n;
}
#endif

} // namespace

#if defined(__GLIBC__)
TEST(FrameMemory, FreedFramesAreGivenBackAndThreadsShareTwoHeaps)
{
    lumen::rtc::tuneProcessMemory();

    // A frame-sized block is mapped of its own, also after one was freed (by
    // default the allocator would then raise its threshold and keep the next
    // one in a heap, where a freed frame stays).
    constexpr std::size_t frame = 1920 * 1080 * 3 / 2;
    void* first = std::malloc(frame);
    ASSERT_NE(first, nullptr);
    static_cast<char*>(first)[0] = 1;
    std::free(first);
    const std::size_t mappedBefore = mallinfo2().hblkhd;
    void* second = std::malloc(frame);
    ASSERT_NE(second, nullptr);
    static_cast<char*>(second)[0] = 1;
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + frame) << "a frame came from a heap";
    std::free(second);
    EXPECT_LT(mallinfo2().hblkhd, mappedBefore + frame) << "a freed frame stayed with the process";

    // Eight threads allocating at once, each its own heap by default.
    constexpr int threads = 8;
    std::mutex mutex;
    std::condition_variable all;
    int allocated = 0;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            std::vector<void*> blocks;
            for (int k = 0; k < 64; ++k)
                blocks.push_back(std::malloc(1024));
            std::unique_lock lock(mutex);
            ++allocated;
            all.notify_all();
            all.wait(lock, [&] { return allocated == threads; }); // alive together, blocks held
            lock.unlock();
            for (void* b : blocks)
                std::free(b);
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_LE(heapCount(), 2) << "the main heap and one more for all other threads";
}
#endif

#if defined(__linux__)
TEST(FrameMemory, NoTransparentHugePages)
{
    lumen::rtc::tuneProcessMemory();
    EXPECT_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
}
#endif

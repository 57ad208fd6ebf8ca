#include "rtc/frame_memory.h"

#include "rtc/rtc.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace lumen::rtc::detail {

// Video frames are large blocks (a 1080p picture is 3 to 8 MB) allocated by
// streaming threads that come and go with every session. The C library's
// allocator by default serves blocks that large from its own heaps once one
// of them has been freed (it raises its threshold for mapping memory of its
// own), and each thread's heap then keeps the freed frames: the process grew
// by about a frame per session although nothing was held. Blocks from
// 256 KiB up are mapped of their own instead and go back to the system when
// freed; frame pools recycle their buffers, so this costs no mapping per
// frame. A threshold given in the environment is left as it is.
//
// The encoder asks for transparent huge pages for its picture buffers; a
// huge page is resident as a whole from its first touch, and the buffers
// fill them only in part: about 8 MB of a sharer's resident memory at
// 1080p, for no measurable gain in speed. The process does without them.
//
// The allocator also gives each new thread a heap of its own, up to eight
// per core, and a freed block stays in the heap of the thread that made it.
// A session's streaming threads are many and short-lived, so a process
// ended up with fifteen heaps, each holding a few hundred KiB of scattered
// small blocks (about 6 to 10 MB in all). Two heaps are enough for the
// small allocations of two or three busy threads: each thread keeps a cache
// of its own recently freed blocks in front of the heap's lock, and the
// frames, the large blocks, are mapped of their own anyway (above). Like
// the threshold, a limit given in the environment is left as it is.
void tuneFrameAllocation()
{
    static bool done = false; // called before the first thread and again at initialize()
    if (done)
        return;
    done = true;
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
#endif
#if defined(__linux__)
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

} // namespace lumen::rtc::detail

namespace lumen::rtc {

void tuneProcessMemory()
{
    detail::tuneFrameAllocation();
}

} // namespace lumen::rtc

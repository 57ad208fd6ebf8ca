// Where the frames' memory comes from.
#include "rtc/gst_util.h"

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
void tuneFrameAllocation()
{
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#if defined(__linux__)
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

} // namespace lumen::rtc::detail

// Where the frames' memory comes from.
#include "rtc/gst_util.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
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
void tuneFrameAllocation()
{
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

} // namespace lumen::rtc::detail

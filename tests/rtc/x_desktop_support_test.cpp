// X11 helpers of the engine tests (kept apart: Xlib's macros clash with Qt's).
#include <X11/Xlib.h>
#include <cstdint>

namespace rtctest {

void paintDesktop(std::uint32_t rgb)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return;
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, rgb);
    XClearWindow(d, root);
    XSync(d, False);
    XCloseDisplay(d);
}

} // namespace rtctest

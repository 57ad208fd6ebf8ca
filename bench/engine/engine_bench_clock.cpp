// Draws the wall clock as a time pattern on the X root window, about 250
// times a second, until killed.
#include "time_pattern.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "engine_bench_clock: no X display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    GC white = XCreateGC(d, root, 0, nullptr);
    GC black = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, white, WhitePixel(d, screen));
    XSetForeground(d, black, BlackPixel(d, screen));
    // A mid-grey desktop, so that a frame is never mistaken for the pattern.
    XSetWindowBackground(d, root, 0x606060);
    XClearWindow(d, root);
    XRectangle ones[timepattern::kBits], zeros[timepattern::kBits];
    for (;;) {
        const auto ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
        const std::uint64_t bits = timepattern::encode(ms);
        int n1 = 0, n0 = 0;
        for (int i = 0; i < timepattern::kBits; ++i) {
            const bool one = (bits >> (timepattern::kBits - 1 - i)) & 1;
            XRectangle r {short(timepattern::kX + i * timepattern::kBlock), short(timepattern::kY),
                          timepattern::kBlock, timepattern::kBlock};
            (one ? ones[n1++] : zeros[n0++]) = r;
        }
        XFillRectangles(d, root, white, ones, n1);
        XFillRectangles(d, root, black, zeros, n0);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

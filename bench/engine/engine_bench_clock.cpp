// Draws the wall clock as a time pattern on the X root window, about 250
// times a second, until killed. With --busy it also paints a 640x360 block
// of new noise 30 times a second (away from the pattern): a picture that
// needs far more bits than a weak link carries.
#include "time_pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const bool busy = argc > 1 && std::strcmp(argv[1], "--busy") == 0;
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
    constexpr int kNoiseW = 640, kNoiseH = 360;
    std::vector<std::uint32_t> noise(std::size_t(kNoiseW) * kNoiseH);
    std::mt19937 random(1);
    auto lastNoise = std::chrono::steady_clock::now();
    for (;;) {
        if (busy && std::chrono::steady_clock::now() - lastNoise >= std::chrono::milliseconds(33)) {
            lastNoise = std::chrono::steady_clock::now();
            for (auto& p : noise)
                p = random();
            if (XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                                             reinterpret_cast<char*>(noise.data()), kNoiseW, kNoiseH, 32, 0)) {
                XPutImage(d, root, white, image, 0, 0, 1200, 640, kNoiseW, kNoiseH);
                image->data = nullptr; // ours
                XDestroyImage(image);
            }
        }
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

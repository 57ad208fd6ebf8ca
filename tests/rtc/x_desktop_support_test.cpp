// X11 helpers of the engine tests (kept apart: Xlib's macros clash with Qt's).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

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

void paintDesktopNoise(std::uint32_t rgb)
{
    constexpr int kWidth = 640, kHeight = 720;
    static Display* d = XOpenDisplay(nullptr); // kept for the process: called every frame
    if (!d)
        return;
    static std::mt19937 random(1);
    static std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
    for (auto& p : pixels)
        p = random();
    const Window root = DefaultRootWindow(d);
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, 0, 0, 960, 1080);
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
    if (image) {
        XPutImage(d, root, gc, image, 0, 0, 1120, 180, kWidth, kHeight);
        image->data = nullptr; // ours
        XDestroyImage(image);
    }
    XSync(d, False);
}

} // namespace rtctest

// Puts a picture on the X root window (apart from Qt: Xlib's macros clash
// with its names).
#include "text_card_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool putOnRoot(const std::uint32_t* pixels, int width, int height)
{
    static Display* d = XOpenDisplay(nullptr); // kept: called for every frame of the motion
    if (!d)
        return false;
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)), unsigned(width),
                                 unsigned(height), 32, 0);
    if (!image)
        return false;
    XPutImage(d, DefaultRootWindow(d), DefaultGC(d, DefaultScreen(d)), image, 0, 0, 0, 0, unsigned(width),
              unsigned(height));
    image->data = nullptr; // the caller's
    XDestroyImage(image);
    XSync(d, False);
    return true;
}

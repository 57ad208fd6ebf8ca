// X11 helpers of the engine tests (kept apart: Xlib's macros clash with Qt's).
#include "x_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace rtctest {

// Sets the root's background and then clears it: the new background alone leaves what is on the
// screen as it was, and the clear makes the server paint it. The colour also stays for parts of
// the root that are uncovered later.
void paintDesktop(std::uint32_t rgb)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return;
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, rgb);
    XClearWindow(d, root);
    // Waits until the server has carried out the requests, so a capture started after the return
    // meets the new colour.
    XSync(d, False);
    XCloseDisplay(d);
}

void paintDesktopNoise(std::uint32_t rgb)
{
    constexpr int kWidth = 640, kHeight = 720;
    static Display* d = XOpenDisplay(nullptr); // kept for the process: called every frame
    if (!d)
        return;
    // The fixed seed gives the same noise in each run, while the generator's state carries on
    // between calls, so successive frames differ.
    static std::mt19937 random(1);
    static std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
    for (auto& p : pixels)
        p = random();
    const Window root = DefaultRootWindow(d);
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, rgb);
    // Left half of a 1920x1080 screen. The noise block below spans x 1120 to 1760 and y 180 to
    // 900, centred in the right half with 160 pixels at its sides and 180 above and below.
    XFillRectangle(d, root, gc, 0, 0, 960, 1080);
    // Depth 24 in 32-bit units, one vector element a pixel; the final 0 lets Xlib work out the row
    // length, 640 * 4 = 2560 bytes.
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
    if (image) {
        XPutImage(d, root, gc, image, 0, 0, 1120, 180, kWidth, kHeight);
        // XDestroyImage frees the data pointer too, and this memory belongs to the static vector
        // that the next call fills again.
        image->data = nullptr; // ours
        XDestroyImage(image);
    }
    XSync(d, False);
}

namespace {

// One connection for the windows the tests open: a window lives as long as
// the connection that made it.
Display* windowConnection()
{
    // Opened by the first call. A failed open is kept as well, so later calls go on returning null
    // and the helpers below do nothing.
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

// Indexed by position in the list given to setMonitors; its limit of two monitors is the length of
// this table.
const char* const kMonitorNames[] = {"LUMEN-TEST-A", "LUMEN-TEST-B"};

} // namespace

// Returns false with the layout untouched when there is no display, no output or more than two
// monitors. An empty list passes the checks, changes nothing and returns true.
bool setMonitors(const std::vector<MonitorArea>& monitors)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!res || res->noutput < 1 || monitors.size() > 2) {
        if (res)
            XRRFreeScreenResources(res);
        XCloseDisplay(d);
        return false;
    }
    // The first monitor takes the screen's output (the output's own
    // monitor goes), the others are monitors of no output.
    for (size_t i = 0; i < monitors.size(); ++i) {
        XRRMonitorInfo m {};
        m.name = XInternAtom(d, kMonitorNames[i], False);
        m.x = monitors[i].x;
        m.y = monitors[i].y;
        m.width = monitors[i].width;
        m.height = monitors[i].height;
        // The physical size in millimetres, at four pixels each: 1920 pixels become 480 mm.
        m.mwidth = monitors[i].width / 4;
        m.mheight = monitors[i].height / 4;
        m.noutput = i == 0 ? 1 : 0;
        // Points into res, which therefore has to outlive the loop and is freed after it.
        m.outputs = i == 0 ? &res->outputs[0] : nullptr;
        XRRSetMonitor(d, root, &m);
    }
    XSync(d, False);
    XRRFreeScreenResources(res);
    XCloseDisplay(d);
    return true;
}

// Works from the name table, not from a remembered layout, so it needs nothing from the
// setMonitors call before it.
void clearMonitors()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return;
    for (const char* name : kMonitorNames)
        XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name, False));
    XSync(d, False);
    XCloseDisplay(d);
}

// Draws on the root without changing its background, so a later paintDesktop wipes the area.
// Windows lying over it are not drawn on.
void paintDesktopArea(const MonitorArea& area, std::uint32_t rgb)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return;
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, area.x, area.y, unsigned(area.width), unsigned(area.height));
    XSync(d, False);
    XCloseDisplay(d);
}

namespace {

// The pattern is the window's background: the server paints it itself
// whenever the window shows.
void setTwoColourBackground(Display* d, Window w, std::uint32_t left, std::uint32_t right)
{
    // The pixmap takes the window's present size and must have its depth to serve as its
    // background.
    XWindowAttributes a {};
    XGetWindowAttributes(d, w, &a);
    const Pixmap pattern = XCreatePixmap(d, w, unsigned(a.width), unsigned(a.height), unsigned(a.depth));
    GC gc = XCreateGC(d, pattern, 0, nullptr);
    XSetForeground(d, gc, left);
    XFillRectangle(d, pattern, gc, 0, 0, unsigned(a.width / 2), unsigned(a.height));
    XSetForeground(d, gc, right);
    // The right part takes the odd pixel: a width of 641 splits into 320 and 321.
    XFillRectangle(d, pattern, gc, a.width / 2, 0, unsigned(a.width - a.width / 2), unsigned(a.height));
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, w, pattern);
    // The server keeps the pattern for as long as the window uses it, so our handle can go.
    XFreePixmap(d, pattern);
}

} // namespace

void repaintTwoColourWindow(unsigned long window, std::uint32_t left, std::uint32_t right)
{
    if (Display* d = windowConnection()) {
        setTwoColourBackground(d, window, left, right);
        // A new background shows only where the window is painted again; clearing it does that at
        // once.
        XClearWindow(d, window);
        XSync(d, False);
    }
}

// Translates the window's own (0, 0) to root coordinates, which holds wherever a window manager
// has put it. Gives {0, 0} without a display.
std::pair<int, int> windowOrigin(unsigned long window)
{
    Display* d = windowConnection();
    int x = 0, y = 0;
    Window child = 0;
    if (d)
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
}

unsigned long openCoverOver(unsigned long window, int width, int height, std::uint32_t rgb)
{
    Display* d = windowConnection();
    if (!d)
        return 0;
    const auto [x, y] = windowOrigin(window);
    XSetWindowAttributes attributes {};
    // Has to be in place before the window is mapped, since that is when a window manager would
    // take charge of it.
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    const int screen = DefaultScreen(d);
    const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0,
                                   DefaultDepth(d, screen), InputOutput, DefaultVisual(d, screen),
                                   CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, w);
    XSync(d, False);
    return w;
}

// Reads back a 1x1 image. The point must lie on the screen, as XGetImage raises an error outside
// it; 0 stands for black and for a failed read alike.
std::uint32_t screenPixel(int x, int y)
{
    Display* d = windowConnection();
    if (!d)
        return 0;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    // Drops whatever is above the 24 colour bits: 0xff336699 becomes 0x336699.
    const std::uint32_t rgb = std::uint32_t(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return rgb;
}

unsigned long openTwoColourWindow(const char* title, int width, int height, std::uint32_t left, std::uint32_t right)
{
    Display* d = windowConnection();
    if (!d)
        return 0;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, unsigned(width), unsigned(height), 0, 0,
                                         left);
    // Done before mapping, so the window shows both colours from its first appearance.
    setTwoColourBackground(d, w, left, right);
    XStoreName(d, w, title);
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // The title goes out a second time as UTF-8, in 8-bit units and counted in bytes without the
    // terminator.
    XChangeProperty(d, w, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                    int(std::strlen(title)));
    XMapRaised(d, w);
    XSync(d, False);
    return w;
}

void closeWindow(unsigned long window)
{
    if (Display* d = windowConnection()) {
        XDestroyWindow(d, window);
        XSync(d, False);
    }
}

// Iconifying is a request to the window manager. The sync covers the server alone, so the window
// may still be showing on return.
void minimizeWindow(unsigned long window)
{
    if (Display* d = windowConnection()) {
        XIconifyWindow(d, window, DefaultScreen(d));
        XSync(d, False);
    }
}

} // namespace rtctest

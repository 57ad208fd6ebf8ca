#include "rtc/platform_sources.h"
#include "rtc/portal.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <algorithm>

#if defined(Q_OS_LINUX)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace lumen::rtc {

namespace detail {

#if defined(Q_OS_LINUX)
// ---------------------------------------------------------------- X11
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Swallows X protocol errors: a window that vanished while it was being
// asked about, or captured (the screen grabber asks for the pictures of a
// window that may close at any time). Xlib's own handler ends the process.
// The handler is the process's, for every connection and thread: it is put
// in place once and left there.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void surviveXErrors()
{
    static const bool installed = [] {
        XSetErrorHandler(ignoreXError);
        return true;
    }();
    (void)installed;
}

DisplayPtr openDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return {};
    surviveXErrors();
    return DisplayPtr(XOpenDisplay(nullptr));
}

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The monitors of X screen `screen` as the RandR layout has them (active
// ones, in the server's order); empty when the server has no RandR 1.5.
std::vector<Area> monitorsOf(Display* d, int screen)
{
    std::vector<Area> out;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor)
        || (major < 1 || (major == 1 && minor < 5)))
        return out;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, RootWindow(d, screen), True, &n);
    if (!monitors)
        return out;
    for (int i = 0; i < n; ++i)
        if (monitors[i].width > 0 && monitors[i].height > 0)
            out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
    XRRFreeMonitors(monitors);
    return out;
}

// Whether a window is minimised: iconic for the window manager (ICCCM) or
// hidden by it (EWMH).
bool isMinimized(Display* d, Window w)
{
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    const Atom wmState = XInternAtom(d, "WM_STATE", True);
    if (wmState != None
        && XGetWindowProperty(d, w, wmState, 0, 2, False, wmState, &type, &format, &n, &after, &data) == Success
        && data) {
        const bool iconic = n >= 1 && format == 32 && reinterpret_cast<long*>(data)[0] == IconicState;
        XFree(data);
        if (iconic)
            return true;
    }
    const Atom netState = XInternAtom(d, "_NET_WM_STATE", True);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", True);
    data = nullptr;
    if (netState == None || hidden == None
        || XGetWindowProperty(d, w, netState, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) != Success
        || !data)
        return false;
    const auto* atoms = reinterpret_cast<Atom*>(data);
    const bool isHidden = std::find(atoms, atoms + n, hidden) != atoms + n;
    XFree(data);
    return isHidden;
}

QString windowTitle(Display* d, Window w)
{
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
    if (netName != None && utf8 != None) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success
            && data) {
            QString s = QString::fromUtf8(reinterpret_cast<char*>(data), int(n));
            XFree(data);
            if (!s.isEmpty())
                return s;
        }
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        QString s = QString::fromLocal8Bit(name);
        XFree(name);
        return s;
    }
    return {};
}

std::vector<Window> clientWindows(Display* d)
{
    std::vector<Window> out;
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
    if (list != None) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success && data) {
            auto* ws = reinterpret_cast<Window*>(data);
            out.assign(ws, ws + n);
            XFree(data);
            return out; // the window manager's order: oldest first, stable
        }
    }
    // No window manager: mapped top-level windows, by id for a stable order.
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) && children) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && !a.override_redirect)
                out.push_back(children[i]);
        }
        XFree(children);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "screen:<X screen>:<monitor>" (monitor 0: the whole X screen, n: the
// n-th monitor of its RandR layout) or "window:<XID>:0".
bool parseId(const QString& id, QString& type, unsigned long& number, int& monitor)
{
    const auto parts = id.split(QLatin1Char(':'));
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    bool ok = false;
    number = parts[1].toULong(&ok);
    type = parts[0];
    monitor = 0;
    if (ok && parts.size() == 3 && type == QLatin1String("screen"))
        monitor = parts[2].toInt(&ok);
    return ok && monitor >= 0 && (type == QLatin1String("screen") || type == QLatin1String("window"));
}

// The area of a screen source on its X screen; none when it names nothing.
std::optional<Area> screenArea(Display* d, unsigned long screen, int monitor)
{
    if (screen >= unsigned(ScreenCount(d)))
        return std::nullopt;
    if (monitor == 0)
        return Area {0, 0, DisplayWidth(d, int(screen)), DisplayHeight(d, int(screen))};
    const auto monitors = monitorsOf(d, int(screen));
    if (monitors.size() < 2 || monitor > int(monitors.size()))
        return std::nullopt;
    return monitors[size_t(monitor - 1)];
}

} // namespace

namespace {
DesktopSource makeSource(QString id, QString name, const QString& type)
{
    DesktopSource s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.type = type;
    return s;
}
} // namespace

std::vector<DesktopSource> listDesktopSources(const QString& type)
{
    std::vector<DesktopSource> out;
    if (waylandSession()) {
        // X11 sees only other X11 programs here: the portal shows the screen.
        if (type == QLatin1String("screen"))
            out.push_back(makeSource(QLatin1String(kPortalSourceId), QLatin1String(kPortalSourceName), type));
        return out;
    }
    auto d = openDisplay();
    if (!d)
        return out;
    if (type == QLatin1String("screen")) {
        // Each X screen whole (what the desktop capture takes first), then,
        // when its layout has more than one monitor, each monitor.
        const int count = ScreenCount(d.get());
        for (int i = 0; i < count; ++i) {
            const QString name = count == 1 ? QStringLiteral("Entire screen") : QStringLiteral("Screen %1").arg(i + 1);
            const auto monitors = monitorsOf(d.get(), i);
            DesktopSource whole = makeSource(QStringLiteral("screen:%1:0").arg(i), name, type);
            whole.size = QSize(DisplayWidth(d.get(), i), DisplayHeight(d.get(), i));
            whole.monitor = monitors.size() > 1 ? 0 : 1;
            out.push_back(whole);
            if (monitors.size() < 2)
                continue;
            for (size_t m = 0; m < monitors.size(); ++m) {
                DesktopSource one = makeSource(QStringLiteral("screen:%1:%2").arg(i).arg(m + 1),
                                               QStringLiteral("Monitor %1").arg(m + 1), type);
                one.size = QSize(monitors[m].width, monitors[m].height);
                one.monitor = int(m + 1);
                out.push_back(one);
            }
        }
    } else if (type == QLatin1String("window")) {
        for (Window w : clientWindows(d.get())) {
            QString title = windowTitle(d.get(), w);
            if (title.isEmpty())
                continue;
            DesktopSource one = makeSource(QStringLiteral("window:%1:0").arg(w), title, type);
            XWindowAttributes a {};
            if (XGetWindowAttributes(d.get(), w, &a))
                one.size = QSize(a.width, a.height);
            one.minimized = isMinimized(d.get(), w);
            out.push_back(one);
        }
    }
    XSync(d.get(), False);
    return out;
}

std::optional<ScreenGeometry> desktopSourceSize(const QString& id)
{
    QString type;
    unsigned long number = 0;
    int monitor = 0;
    if (!parseId(id, type, number, monitor))
        return std::nullopt;
    auto d = openDisplay();
    if (!d)
        return std::nullopt;
    if (type == QLatin1String("screen")) {
        const auto area = screenArea(d.get(), number, monitor);
        if (!area)
            return std::nullopt;
        return ScreenGeometry {area->width, area->height};
    }
    XWindowAttributes a {};
    const bool ok = XGetWindowAttributes(d.get(), Window(number), &a);
    XSync(d.get(), False);
    if (!ok)
        return std::nullopt;
    return ScreenGeometry {a.width, a.height};
}

QString desktopSourceElements(const QString& id)
{
    QString type;
    unsigned long number = 0;
    int monitor = 0;
    std::optional<Area> area;
    if (parseId(id, type, number, monitor) && type == QLatin1String("screen"))
        if (auto d = openDisplay())
            area = screenArea(d.get(), number, monitor);
    if (type.isEmpty() || !desktopSourceSize(id) || (type == QLatin1String("screen") && !area))
        throw EngineError("No desktop source with the id \"" + id.toStdString() + "\"");
    // Damage tracking costs more than it saves on a changing screen. The
    // pointer is drawn: viewers look where it is. A window gets it only
    // while it is over the window.
    QString src = QStringLiteral("ximagesrc use-damage=false show-pointer=true");
    const QString display = qEnvironmentVariable("DISPLAY");
    if (type == QLatin1String("screen")) {
        // Screen n of the display named in DISPLAY.
        QString name = display;
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > name.lastIndexOf(QLatin1Char(':')))
            name.truncate(dot);
        src += QStringLiteral(" display-name=\"%1.%2\"").arg(name).arg(number);
        if (monitor > 0) // the monitor's area of it (the last row and column included)
            src += QStringLiteral(" startx=%1 starty=%2 endx=%3 endy=%4")
                       .arg(area->x)
                       .arg(area->y)
                       .arg(area->x + area->width - 1)
                       .arg(area->y + area->height - 1);
    } else {
        src += QStringLiteral(" xid=%1").arg(number);
    }
    return src;
}

namespace {

// A connection of its own that hears of the window's end (DestroyNotify),
// read on the Qt thread when its socket has data. While it lives, the window
// is drawn into a picture of its own (the Composite extension's automatic
// redirection; the server still shows it on the screen), which is what a
// capture of the window reads: a window that overlaps it then does not show
// through. The redirection ends with the connection.
class XWindowWatch : public WindowWatch {
public:
    XWindowWatch(DisplayPtr display, Window window) : _d(std::move(display)), _window(window)
    {
        XSelectInput(_d.get(), _window, StructureNotifyMask);
        int event = 0, error = 0, major = 0, minor = 2;
        if (XCompositeQueryExtension(_d.get(), &event, &error) && XCompositeQueryVersion(_d.get(), &major, &minor)
            && (major > 0 || minor >= 2))
            XCompositeRedirectWindow(_d.get(), _window, CompositeRedirectAutomatic);
        XWindowAttributes a {};
        _gone = !XGetWindowAttributes(_d.get(), _window, &a); // closed before the watch began
        _notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(_d.get()), QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { read(); });
        read();
    }
    void onGone(std::function<void()> gone) override
    {
        _onGone = std::move(gone);
        if (_gone)
            tell();
    }

private:
    void read()
    {
        while (XPending(_d.get()) > 0) {
            XEvent ev;
            XNextEvent(_d.get(), &ev);
            if (ev.type == DestroyNotify && ev.xdestroywindow.window == _window)
                _gone = true;
        }
        if (_gone)
            tell();
    }
    void tell()
    {
        if (auto gone = std::exchange(_onGone, nullptr))
            gone();
    }

    DisplayPtr _d;
    Window _window;
    bool _gone = false;
    std::function<void()> _onGone;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace

std::shared_ptr<WindowWatch> watchWindow(const QString& id)
{
    QString type;
    unsigned long number = 0;
    int monitor = 0;
    if (!parseId(id, type, number, monitor) || type != QLatin1String("window"))
        return {};
    auto d = openDisplay();
    if (!d)
        return {};
    return std::make_shared<XWindowWatch>(std::move(d), Window(number));
}

#else
// Other platforms: Windows captures screens with d3d11screencapturesrc.
std::shared_ptr<WindowWatch> watchWindow(const QString&) { return {}; }
std::vector<DesktopSource> listDesktopSources(const QString&) { return {}; }
std::optional<ScreenGeometry> desktopSourceSize(const QString&) { return std::nullopt; }
QString desktopSourceElements(const QString& id)
{
    throw EngineError("Desktop capture is not available on this platform: " + id.toStdString());
}
#endif

} // namespace detail
} // namespace lumen::rtc

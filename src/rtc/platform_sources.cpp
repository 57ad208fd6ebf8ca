#include "rtc/platform_sources.h"
#include "rtc/portal.h"

#include <QDir>
#include <QtGlobal>
#include <algorithm>
#include <atomic>

#if defined(Q_OS_LINUX)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace lumen::rtc {

namespace {
std::atomic<bool> g_testCamera {false};
}

void setTestCameraEnabled(bool enabled) { g_testCamera = enabled; }

namespace detail {

#if defined(Q_OS_LINUX)
// ---------------------------------------------------------------- X11
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Swallows X protocol errors (a window that vanished while being asked).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

DisplayPtr openDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return {};
    return DisplayPtr(XOpenDisplay(nullptr));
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

bool parseId(const QString& id, QString& type, unsigned long& number)
{
    const auto parts = id.split(QLatin1Char(':'));
    if (parts.size() < 2)
        return false;
    bool ok = false;
    number = parts[1].toULong(&ok);
    type = parts[0];
    return ok && (type == QLatin1String("screen") || type == QLatin1String("window"));
}

} // namespace

std::vector<DesktopSource> listDesktopSources(const QString& type)
{
    std::vector<DesktopSource> out;
    if (waylandSession()) {
        // X11 sees only other X11 programs here: the portal shows the screen.
        if (type == QLatin1String("screen"))
            out.push_back({QLatin1String(kPortalSourceId), QLatin1String(kPortalSourceName), type});
        return out;
    }
    auto d = openDisplay();
    if (!d)
        return out;
    auto* oldHandler = XSetErrorHandler(ignoreXError);
    if (type == QLatin1String("screen")) {
        const int count = ScreenCount(d.get());
        for (int i = 0; i < count; ++i) {
            const QString name = count == 1 ? QStringLiteral("Entire screen") : QStringLiteral("Screen %1").arg(i + 1);
            out.push_back({QStringLiteral("screen:%1:0").arg(i), name, type});
        }
    } else if (type == QLatin1String("window")) {
        for (Window w : clientWindows(d.get())) {
            QString title = windowTitle(d.get(), w);
            if (title.isEmpty())
                continue;
            out.push_back({QStringLiteral("window:%1:0").arg(w), title, type});
        }
    }
    XSync(d.get(), False);
    XSetErrorHandler(oldHandler);
    return out;
}

std::optional<ScreenGeometry> desktopSourceSize(const QString& id)
{
    QString type;
    unsigned long number = 0;
    if (!parseId(id, type, number))
        return std::nullopt;
    auto d = openDisplay();
    if (!d)
        return std::nullopt;
    if (type == QLatin1String("screen")) {
        if (number >= unsigned(ScreenCount(d.get())))
            return std::nullopt;
        return ScreenGeometry {DisplayWidth(d.get(), int(number)), DisplayHeight(d.get(), int(number))};
    }
    auto* oldHandler = XSetErrorHandler(ignoreXError);
    XWindowAttributes a {};
    const bool ok = XGetWindowAttributes(d.get(), Window(number), &a);
    XSync(d.get(), False);
    XSetErrorHandler(oldHandler);
    if (!ok)
        return std::nullopt;
    return ScreenGeometry {a.width, a.height};
}

QString desktopSourceElements(const QString& id)
{
    QString type;
    unsigned long number = 0;
    if (!parseId(id, type, number) || !desktopSourceSize(id))
        throw EngineError("No desktop source with the id \"" + id.toStdString() + "\"");
    // Damage tracking costs more than it saves on a changing screen.
    QString src = QStringLiteral("ximagesrc use-damage=false show-pointer=true");
    const QString display = qEnvironmentVariable("DISPLAY");
    if (type == QLatin1String("screen")) {
        // Screen n of the display named in DISPLAY.
        QString name = display;
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > name.lastIndexOf(QLatin1Char(':')))
            name.truncate(dot);
        src += QStringLiteral(" display-name=\"%1.%2\"").arg(name).arg(number);
    } else {
        src += QStringLiteral(" xid=%1").arg(number);
    }
    return src;
}

QString cameraElements(const QString& facingMode)
{
    if (g_testCamera) {
        // Facing the user: bars moving sideways (every pixel changes); facing
        // away: still bars (a picture that shows orientation).
        return facingMode == QLatin1String("environment")
            ? QStringLiteral("videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1")
            : QStringLiteral("videotestsrc is-live=true pattern=smpte horizontal-speed=8 ! "
                             "video/x-raw,width=1280,height=720,framerate=30/1");
    }
    // The first camera faces the user; a second one, when present, faces away.
    const auto devices = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
    QString device = QStringLiteral("/dev/video0");
    if (facingMode == QLatin1String("environment") && devices.size() > 1)
        device = QStringLiteral("/dev/") + devices[1];
    else if (!devices.isEmpty())
        device = QStringLiteral("/dev/") + devices[0];
    // Many cameras deliver only MJPEG at useful sizes: decode whatever comes.
    return QStringLiteral("v4l2src device=%1 ! decodebin").arg(device);
}

#else
// Other platforms: Windows captures screens with d3d11screencapturesrc and
// cameras with mfvideosrc.
std::vector<DesktopSource> listDesktopSources(const QString&) { return {}; }
std::optional<ScreenGeometry> desktopSourceSize(const QString&) { return std::nullopt; }
QString desktopSourceElements(const QString& id)
{
    throw EngineError("Desktop capture is not available on this platform: " + id.toStdString());
}
QString cameraElements(const QString&)
{
    if (g_testCamera)
        return QStringLiteral("videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1");
    return QStringLiteral("mfvideosrc");
}
#endif

} // namespace detail
} // namespace lumen::rtc

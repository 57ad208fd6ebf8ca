#include "rtc/portal.h"
#include "rtc/gst_util.h"

#include <QCoreApplication>
#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace lumen::rtc::detail {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes of the ScreenCast interface.
constexpr uint kMonitor = 1, kWindow = 2;
constexpr uint kCursorEmbedded = 2;
// Keep the permission while this program runs (the token is kept in memory).
constexpr uint kPersistWhileRunning = 1;

inline constexpr char kPortalSessionKind[] = "portal session";

PortalTimeouts g_timeouts;
QString g_restoreToken;
int g_tokens = 0;

[[noreturn]] void fail(const QString& text) { throw EngineError(text.toStdString()); }

QString unavailable(const QString& why) { return QStringLiteral("Desktop portal 不可用: ") + why; }
QString noAnswer(const QString& step) { return QStringLiteral("Desktop portal 无响应 (%1)").arg(step); }

// Object path elements allow letters, digits and '_' only.
QString newToken(const char* what)
{
    return QStringLiteral("lumen_%1_%2_%3").arg(QLatin1String(what)).arg(QCoreApplication::applicationPid()).arg(++g_tokens);
}

// ":1.42" -> "1_42", as the portal spells the caller in request paths.
QString senderElement(const QDBusConnection& bus)
{
    QString s = bus.baseService();
    if (s.startsWith(QLatin1Char(':')))
        s.remove(0, 1);
    return s.replace(QLatin1Char('.'), QLatin1Char('_'));
}

QCoro::Task<QDBusMessage> callPortal(QDBusConnection bus, QDBusMessage message, QString step)
{
    const QDBusMessage reply = co_await bus.asyncCall(message, int(g_timeouts.call.count()));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
            || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            fail(noAnswer(step));
        fail(unavailable(QStringLiteral("%1: %2").arg(step, reply.errorMessage())));
    }
    co_return reply;
}

// Calls a method on the object and forgets the reply.
void callAndForget(const QString& path, const QString& interface)
{
    if (!QCoreApplication::instance())
        return;
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.asyncCall(QDBusMessage::createMethodCall(kService, path, interface, QStringLiteral("Close")));
}

QCoro::Task<uint> portalProperty(QDBusConnection bus, const char* name, bool required)
{
    auto message = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message << kScreenCast << QString::fromLatin1(name);
    const QDBusMessage reply = co_await bus.asyncCall(message, int(g_timeouts.call.count()));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (required)
            fail(unavailable(reply.errorMessage()));
        co_return 0u;
    }
    co_return reply.arguments().value(0).value<QDBusVariant>().variant().toUInt();
}

} // namespace

// Catches the Response signal of one portal request.
class PortalResponse : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    uint code = 0;
    QVariantMap results;

public slots:
    void onResponse(uint responseCode, const QVariantMap& responseResults)
    {
        if (answered)
            return;
        answered = true;
        code = responseCode;
        results = responseResults;
        emit done(responseCode);
    }

signals:
    void done(uint code);
};

// Ends the capture when the desktop ends the screen cast (the user stopped
// it from the desktop's own controls): its source fails with a reason, so
// the track stops as after any capture failure.
class PortalSessionEnd : public QObject {
    Q_OBJECT
public:
    PortalSessionEnd() { g_weak_ref_init(&_source, nullptr); }
    ~PortalSessionEnd() override { g_weak_ref_clear(&_source); }
    void setSource(GstElement* source) { g_weak_ref_set(&_source, source); }

public slots:
    void onClosed(const QVariantMap&)
    {
        auto* source = static_cast<GstElement*>(g_weak_ref_get(&_source));
        if (!source)
            return;
        GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
                                            "Desktop 屏幕共享已被桌面结束");
        gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, nullptr));
        g_error_free(error);
        gst_object_unref(source);
    }

private:
    GWeakRef _source;
};

namespace {

// Subscriptions to Response on request paths, dropped when it goes.
class ResponseSubscription {
public:
    ResponseSubscription(QDBusConnection bus, PortalResponse* receiver) : _bus(std::move(bus)), _receiver(receiver) {}
    ~ResponseSubscription()
    {
        for (const auto& path : _paths)
            _bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), _receiver,
                            SLOT(onResponse(uint, QVariantMap)));
    }
    bool add(const QString& path)
    {
        if (_paths.contains(path))
            return true;
        if (!_bus.connect(kService, path, kRequest, QStringLiteral("Response"), _receiver,
                          SLOT(onResponse(uint, QVariantMap))))
            return false;
        _paths << path;
        return true;
    }

private:
    QDBusConnection _bus;
    PortalResponse* _receiver;
    QStringList _paths;
};

// One request of the portal: subscribes to the Response of the request
// object the portal will create (its path follows from our handle_token),
// then calls, then waits for the answer. The results on success; the
// request is withdrawn when no answer comes in time.
QCoro::Task<QVariantMap> portalRequest(QDBusConnection bus, const char* name, QVariantList arguments,
                                       QVariantMap options, std::chrono::milliseconds wait)
{
    const QString method = QString::fromLatin1(name);
    const QString token = newToken("request");
    options.insert(QStringLiteral("handle_token"), token);
    const QString expected = kPath + QStringLiteral("/request/") + senderElement(bus) + QLatin1Char('/') + token;

    PortalResponse response;
    ResponseSubscription subscription(bus, &response);
    if (!subscription.add(expected))
        fail(unavailable(QStringLiteral("%1: %2").arg(method, bus.lastError().message())));

    auto message = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
    arguments << options;
    message.setArguments(arguments);
    const QDBusMessage reply = co_await callPortal(bus, message, method);
    QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (handle.isEmpty())
        handle = expected;
    if (handle != expected)
        subscription.add(handle); // a portal that names its requests itself

    if (!response.answered) {
        const auto answered = co_await qCoro(&response, &PortalResponse::done, wait);
        if (!answered && !response.answered) {
            callAndForget(handle, kRequest); // withdraws the request and any dialog of it
            fail(noAnswer(method));
        }
    }
    switch (response.code) {
    case 0:
        co_return response.results;
    case 1:
        fail(QStringLiteral("Desktop 屏幕共享已被用户取消 (%1)").arg(method));
    case 2:
        fail(QStringLiteral("Desktop 屏幕共享被 portal 拒绝 (%1)").arg(method));
    default:
        fail(QStringLiteral("Desktop portal 请求失败 (%1, 代码 %2)").arg(method).arg(response.code));
    }
}

// What a granted screen cast holds open: the portal session and our end of
// the PipeWire connection. Both are closed when it goes.
class PortalSession;
// Sessions by our PipeWire fd, which their pipelines name (Qt thread only).
std::map<int, std::weak_ptr<PortalSession>> g_sessionsByFd;

class PortalSession {
public:
    ~PortalSession()
    {
        if (_watching)
            QDBusConnection::sessionBus().disconnect(kService, handle, kSession, QStringLiteral("Closed"), &_ended,
                                                     SLOT(onClosed(QVariantMap)));
        if (fd >= 0) {
            g_sessionsByFd.erase(fd);
            ::close(fd);
        }
        if (!handle.isEmpty())
            callAndForget(handle, kSession);
    }
    // Follows the portal's Closed signal of the session (once `handle` is set).
    void watch(QDBusConnection bus)
    {
        _watching = bus.connect(kService, handle, kSession, QStringLiteral("Closed"), &_ended,
                                SLOT(onClosed(QVariantMap)));
    }
    void setSource(GstElement* source) { _ended.setSource(source); }

    QString handle;
    int fd = -1;

private:
    PortalSessionEnd _ended;
    bool _watching = false;
    LiveCount<kPortalSessionKind> _live;
};

struct StreamInfo {
    uint node = 0;
    std::optional<ScreenGeometry> size;
};

std::optional<StreamInfo> firstStream(const QVariant& streams)
{
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument array = streams.value<QDBusArgument>();
    std::optional<StreamInfo> first;
    array.beginArray();
    while (!array.atEnd()) {
        StreamInfo info;
        QVariantMap properties;
        array.beginStructure();
        array >> info.node >> properties;
        array.endStructure();
        const QVariant size = properties.value(QStringLiteral("size"));
        if (size.canConvert<QDBusArgument>()) {
            const QDBusArgument pair = size.value<QDBusArgument>();
            int w = 0, h = 0;
            pair.beginStructure();
            pair >> w >> h;
            pair.endStructure();
            if (w > 0 && h > 0)
                info.size = ScreenGeometry {w, h};
        }
        if (!first)
            first = info;
    }
    array.endArray();
    return first;
}

QString pathOrString(const QVariant& v)
{
    return v.canConvert<QDBusObjectPath>() && v.userType() == qMetaTypeId<QDBusObjectPath>()
        ? v.value<QDBusObjectPath>().path()
        : v.toString();
}

} // namespace

void attachPortalSource(GstElement* pipeline)
{
    auto source = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "portalsource"));
    if (!source)
        return;
    int fd = -1;
    g_object_get(source.get(), "fd", &fd, nullptr);
    if (auto it = g_sessionsByFd.find(fd); it != g_sessionsByFd.end())
        if (auto session = it->second.lock())
            session->setSource(source);
    auto src = gst::PadRef::adopt(gst_element_get_static_pad(source, "src"));
    auto pad = gst::PadRef::adopt(src ? gst_pad_get_peer(src) : nullptr);
    if (!pad)
        return;
    // pipewiresrc answers a reconfigure request by reconnecting its stream,
    // which a screen cast may refuse. The producer fixes the format anyway;
    // each consumer converts what it gets. (Stopped before it reaches the
    // source: arriving there, it would mark the source for renegotiation.)
    gst::addProbe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [](GstPad* p, GstPadProbeInfo* info) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_RECONFIGURE || !gst_pad_has_current_caps(p))
            return GST_PAD_PROBE_OK;
        return GST_PAD_PROBE_DROP;
    });
}

bool waylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

bool isPortalSource(const QString& id) { return id == QLatin1String(kPortalSourceId); }

PortalTimeouts portalTimeouts() { return g_timeouts; }
void setPortalTimeouts(PortalTimeouts timeouts) { g_timeouts = timeouts; }
QString portalRestoreToken() { return g_restoreToken; }
void forgetPortalRestoreToken() { g_restoreToken.clear(); }

QCoro::Task<PortalCapture> openPortalCapture(int frameRate)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        fail(unavailable(QStringLiteral("no D-Bus session bus")));

    // (Names are passed as plain C strings: g++ 12 cannot keep string
    // literal temporaries alive across a suspension.)
    const uint version = co_await portalProperty(bus, "version", true);
    const uint types = co_await portalProperty(bus, "AvailableSourceTypes", false);
    uint cursors = 0;
    if (version >= 2)
        cursors = co_await portalProperty(bus, "AvailableCursorModes", false);

    auto session = std::make_shared<PortalSession>();
    QVariantMap create;
    create.insert(QStringLiteral("session_handle_token"), newToken("session"));
    const QVariantMap created = co_await portalRequest(bus, "CreateSession", QVariantList(), create, g_timeouts.answer);
    session->handle = pathOrString(created.value(QStringLiteral("session_handle")));
    if (session->handle.isEmpty())
        fail(unavailable(QStringLiteral("CreateSession gave no session")));
    session->watch(bus);
    QVariantList onSession;
    onSession << QVariant::fromValue(QDBusObjectPath(session->handle));

    QVariantMap select;
    select.insert(QStringLiteral("types"), kMonitor | (types & kWindow));
    select.insert(QStringLiteral("multiple"), false);
    if (cursors & kCursorEmbedded)
        select.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
    if (version >= 4) {
        select.insert(QStringLiteral("persist_mode"), kPersistWhileRunning);
        // A token serves once; the answer to Start brings the next one.
        if (!g_restoreToken.isEmpty())
            select.insert(QStringLiteral("restore_token"), std::exchange(g_restoreToken, QString()));
    }
    co_await portalRequest(bus, "SelectSources", onSession, select, g_timeouts.answer);

    // Here the portal shows its dialog where the desktop has one.
    QVariantList startArguments = onSession;
    startArguments << QString(); // no parent window
    const QVariantMap started = co_await portalRequest(bus, "Start", startArguments, QVariantMap(), g_timeouts.choice);
    if (version >= 4)
        g_restoreToken = started.value(QStringLiteral("restore_token")).toString();
    const auto stream = firstStream(started.value(QStringLiteral("streams")));
    if (!stream)
        fail(QStringLiteral("Desktop portal 未提供屏幕流"));

    auto remote = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    QVariantList remoteArguments = onSession;
    remoteArguments << QVariantMap();
    remote.setArguments(remoteArguments);
    const QString remoteStep = QStringLiteral("OpenPipeWireRemote");
    const QDBusMessage reply = co_await callPortal(bus, remote, remoteStep);
    const auto fd = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
    if (!fd.isValid())
        fail(unavailable(QStringLiteral("OpenPipeWireRemote gave no connection")));
    // Our own copy: the message's goes with it.
    session->fd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (session->fd < 0)
        fail(unavailable(QStringLiteral("OpenPipeWireRemote gave no connection")));
    g_sessionsByFd[session->fd] = session;

    // A screen cast delivers frames when the picture changes; the last one is
    // repeated meanwhile so the stream keeps its rate. Frames are copied out
    // of PipeWire's buffers (shared memory or DMA-BUF) at once, so that no
    // consumer holding a frame can starve the producer of buffers. The rate
    // is evened out without catching up after a stall: no burst of repeated
    // frames for a gap longer than a few frames.
    const int rate = std::max(1, frameRate);
    const int keepaliveMs = std::max(1, 1000 / rate);
    const qint64 longestRepeatNs = 3 * 1000000000LL / rate;
    PortalCapture capture;
    capture.elements = QStringLiteral("pipewiresrc name=portalsource fd=%1 path=%2 do-timestamp=true always-copy=true keepalive-time=%3"
                                      " ! video/x-raw,format={ BGRx, RGBx, BGRA, RGBA, xRGB, xBGR, ARGB, ABGR }"
                                      " ! videorate max-duplication-time=%4")
                           .arg(session->fd)
                           .arg(stream->node)
                           .arg(keepaliveMs)
                           .arg(longestRepeatNs);
    capture.size = stream->size;
    capture.resources = std::move(session);
    co_return capture;
}

} // namespace lumen::rtc::detail

#include "portal.moc"

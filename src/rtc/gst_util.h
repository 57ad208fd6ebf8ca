#pragma once
// Small owning wrappers for GStreamer and GLib references, and the bridge
// from GStreamer threads to the Qt thread. Private to the engine.
#include <gst/gst.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace lumen::rtc::gst {

// ------------------------------------------------------------ owning refs
// An owning reference to a GstObject (element, pad, bus, ...). Copies add a
// reference; the destructor drops one.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (floating references are sunk).
    static Ref adopt(T* p)
    {
        Ref r;
        if (p) {
            if (g_object_is_floating(p))
                gst_object_ref_sink(p);
            r._p = p;
        }
        return r;
    }
    // Adds a reference of its own.
    static Ref share(T* p)
    {
        Ref r;
        if (p)
            r._p = static_cast<T*>(gst_object_ref(p));
        return r;
    }
    Ref(const Ref& o) : _p(o._p ? static_cast<T*>(gst_object_ref(o._p)) : nullptr) {}
    Ref(Ref&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
    Ref& operator=(Ref o) noexcept
    {
        std::swap(_p, o._p);
        return *this;
    }
    ~Ref() { reset(); }
    void reset()
    {
        if (auto* p = std::exchange(_p, nullptr))
            gst_object_unref(p);
    }
    T* get() const { return _p; }
    explicit operator bool() const { return _p != nullptr; }
    operator T*() const { return _p; }

private:
    T* _p = nullptr;
};

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;
using BusRef = Ref<GstBus>;
using ObjectRef = Ref<GstObject>;

struct Unref {
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
    void operator()(GstSample* p) const { gst_sample_unref(p); }
    void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
    void operator()(GstMessage* p) const { gst_message_unref(p); }
    void operator()(GstStructure* p) const { gst_structure_free(p); }
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
    void operator()(GError* p) const { g_error_free(p); }
    void operator()(gchar* p) const { g_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

using CapsPtr = Owned<GstCaps>;
using StructurePtr = Owned<GstStructure>;

inline CapsPtr capsFromString(const char* text) { return CapsPtr(gst_caps_from_string(text)); }

// Makes an element or throws the engine's error naming the missing factory.
GstElement* make(const char* factory, const char* name = nullptr);
// The same, held at once (the floating reference sunk).
inline Ref<GstElement> element(const char* factory, const char* name = nullptr)
{
    return Ref<GstElement>::adopt(make(factory, name));
}

// ------------------------------------------------------ signal connection
// Disconnects its handler when destroyed (if the object still exists).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : _id(id)
    {
        g_weak_ref_init(&_weak, instance);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& o) noexcept { moveFrom(o); }
    SignalConnection& operator=(SignalConnection&& o) noexcept
    {
        if (this != &o) {
            disconnect();
            moveFrom(o);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }
    void disconnect()
    {
        if (!_id)
            return;
        if (gpointer obj = g_weak_ref_get(&_weak)) {
            if (g_signal_handler_is_connected(obj, _id))
                g_signal_handler_disconnect(obj, _id);
            g_object_unref(obj);
        }
        g_weak_ref_clear(&_weak);
        _id = 0;
    }

private:
    void moveFrom(SignalConnection& o)
    {
        _id = std::exchange(o._id, 0);
        if (_id) {
            gpointer obj = g_weak_ref_get(&o._weak);
            g_weak_ref_init(&_weak, obj);
            if (obj)
                g_object_unref(obj);
            g_weak_ref_clear(&o._weak);
        }
    }
    GWeakRef _weak {};
    gulong _id = 0;
};

// Connects a C++ callable to a GObject signal. The callable is owned by the
// connection and destroyed with it (or with the object).
template <typename Fn, typename Signature>
struct Thunk;

// Logs an exception that was stopped at the boundary to C (`where` says
// which), once per `reported` flag.
void reportEscaped(const char* where, std::atomic<bool>& reported);

template <typename Fn, typename R, typename... Args>
struct Thunk<Fn, R(Args...)> {
    // An exception never unwinds into GLib: it is logged, and the signal
    // gets a default value.
    static R call(Args... args, gpointer data)
    {
        try {
            return (*static_cast<Fn*>(data))(args...);
        } catch (...) {
            static std::atomic<bool> reported {false};
            reportEscaped("a signal handler", reported);
            if constexpr (!std::is_void_v<R>)
                return R {};
        }
    }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Fn*>(data); }
};

template <typename Signature, typename Fn>
SignalConnection connect(gpointer instance, const char* signal, Fn fn)
{
    using T = Thunk<Fn, Signature>;
    const gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(&T::call), new Fn(std::move(fn)),
                                            &T::destroy, GConnectFlags(0));
    return SignalConnection(instance, id);
}

// ------------------------------------------------------------ pad probes
using ProbeFn = std::function<GstPadProbeReturn(GstPad*, GstPadProbeInfo*)>;

// Adds a probe that calls fn on the pad's streaming thread. The probe owns
// fn, which goes when the probe is removed or the pad is finalised. An
// exception thrown by fn never reaches GStreamer: it is logged (once per
// probe) and the data passes on as if fn had returned GST_PAD_PROBE_OK.
// Returns the probe's id (0 when it could not be added).
gulong addProbe(GstPad* pad, GstPadProbeType mask, ProbeFn fn);

// --------------------------------------------------------- to the Qt thread
// Runs fn on the Qt thread's event loop, later. Safe from any thread; does
// nothing when the application is gone. Never waits.
inline void post(std::function<void()> fn)
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// ------------------------------------------------------------------- misc
} // namespace lumen::rtc::gst
namespace lumen::rtc::detail {
// Milliseconds on a clock that only goes forward.
inline std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Counts the object under `kind` (a string literal) until it is finalised.
void trackLifetime(gpointer object, const char* kind);
void countLive(const char* kind, int delta);
// A member that counts its owner among the live objects of `kind`.
template <const char* Kind>
struct LiveCount {
    LiveCount() { countLive(Kind, 1); }
    LiveCount(const LiveCount&) { countLive(Kind, 1); }
    ~LiveCount() { countLive(Kind, -1); }
};
inline constexpr char kPeerConnectionKind[] = "peer connection";
inline constexpr char kTrackKind[] = "track";
inline constexpr char kSenderKind[] = "sender";
inline constexpr char kTapKind[] = "tap";
inline constexpr char kFrameKind[] = "frame"; // a picture handed out as a QImage
} // namespace lumen::rtc::detail
namespace lumen::rtc::gst {

QString errorMessage(const GError* error);
// Removes a bin of elements from its pipeline: state NULL, then out.
void dropFromPipeline(GstElement* pipeline, GstElement* bin);

} // namespace lumen::rtc::gst

#include <QFuture>
#include <QPromise>
#include <mutex>

namespace lumen::rtc::gst {

// A one-shot result handed from any thread to a coroutine awaiting its
// future on the Qt thread. The first finish() wins; a completion dropped
// unfinished delivers its fallback, so an awaiting coroutine always resumes.
template <typename T>
class Completion {
public:
    explicit Completion(T fallback = T {}) : _fallback(std::move(fallback)) { _promise.start(); }
    ~Completion() { finish(std::move(_fallback)); }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    void finish(T value)
    {
        std::lock_guard lock(_mutex);
        if (_done)
            return;
        _done = true;
        _promise.addResult(std::move(value));
        _promise.finish();
    }
    bool done() const
    {
        std::lock_guard lock(_mutex);
        return _done;
    }
    QFuture<T> future() { return _promise.future(); }

private:
    mutable std::mutex _mutex;
    bool _done = false;
    QPromise<T> _promise;
    T _fallback;
};

} // namespace lumen::rtc::gst

/*
 * Bridges GStreamer's C API and the engine's C++. Elements are created or an EngineError is
 * thrown, and C++ callables run as pad probes behind a C trampoline that stops exceptions before
 * they unwind through GStreamer's frames. Separately, a mutex-guarded map counts live objects by
 * kind, fed by GObject weak references or by explicit deltas.
 */
#include "rtc/gst_util.h"

#include "rtc/engine_log.h"
#include "rtc/rtc.h"
#include "rtc/testing.h"

#include <exception>
#include <map>
#include <mutex>

namespace lumen::rtc {
// The engine's log lines.
Q_LOGGING_CATEGORY(lcRtc, "lumen.rtc", QtInfoMsg)
} // namespace lumen::rtc

namespace lumen::rtc::gst {

GstElement* make(const char* factory, const char* name)
{
    GstElement* e = testing::isUnavailable(QString::fromLatin1(factory)) ? nullptr : gst_element_factory_make(factory, name);
    if (!e)
        throw EngineError(std::string("The media element \"") + factory + "\" is not available");
    return e;
}

QString errorMessage(const GError* error)
{
    return error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
}

void dropFromPipeline(GstElement* pipeline, GstElement* bin)
{
    // The bin must reach NULL before removal, since removing it drops the pipeline's reference,
    // which may be the last.
    gst_element_set_state(bin, GST_STATE_NULL);
    if (GST_OBJECT_PARENT(bin) == GST_OBJECT(pipeline))
        gst_bin_remove(GST_BIN(pipeline), bin);
}

// ---------------------------------------------------- the boundary to C
void reportEscaped(const char* where, std::atomic<bool>& reported)
{
    // A probe can fail on every buffer; the exchange lets only the first failure through to the
    // log.
    if (reported.exchange(true))
        return;
    QString what = QStringLiteral("an unknown exception");
    try {
        // Rethrows the exception being handled to learn its type, so this function must be called
        // from inside a catch block.
        throw;
    } catch (const std::exception& e) {
        what = QString::fromUtf8(e.what());
    } catch (...) {
    }
    qCWarning(lcRtc).noquote() << QStringLiteral("error in %1 (stopped there): %2").arg(QLatin1String(where), what);
}

namespace {

struct Probe {
    ProbeFn fn;
    std::atomic<bool> reported {false};
};

GstPadProbeReturn callProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    try {
        return probe->fn(pad, info);
    } catch (...) {
        reportEscaped("a pad probe", probe->reported);
        // OK passes the data on and leaves the probe installed.
        return GST_PAD_PROBE_OK;
    }
}

} // namespace

gulong addProbe(GstPad* pad, GstPadProbeType mask, ProbeFn fn)
{
    if (!pad || !fn)
        return 0;
    // The pad owns the Probe and deletes it through the destroy callback when the probe goes away.
    return gst_pad_add_probe(pad, mask, &callProbe, new Probe {std::move(fn)},
                             [](gpointer data) { delete static_cast<Probe*>(data); });
}

} // namespace lumen::rtc::gst

// ---------------------------------------------------------- live objects
namespace lumen::rtc {

namespace {
std::mutex g_liveMutex;
std::map<QString, int> g_live;
} // namespace

namespace detail {

void trackLifetime(gpointer object, const char* kind)
{
    {
        std::lock_guard lock(g_liveMutex);
        ++g_live[QString::fromLatin1(kind)];
    }
    // Only the pointer to kind is kept, so the string must outlive the object, as a literal does.
    g_object_weak_ref(
        G_OBJECT(object),
        [](gpointer data, GObject*) {
            std::lock_guard lock(g_liveMutex);
            auto it = g_live.find(QString::fromLatin1(static_cast<const char*>(data)));
            if (it != g_live.end() && --it->second == 0)
                g_live.erase(it);
        },
        const_cast<char*>(kind));
}

void countLive(const char* kind, int delta)
{
    std::lock_guard lock(g_liveMutex);
    auto& n = g_live[QString::fromLatin1(kind)];
    n += delta;
    // Kinds at zero are dropped: +1, +1, -1, -1 leaves no entry.
    if (n == 0)
        g_live.erase(QString::fromLatin1(kind));
}

} // namespace detail

std::map<QString, int> liveMediaObjects()
{
    std::lock_guard lock(g_liveMutex);
    return g_live;
}

} // namespace lumen::rtc

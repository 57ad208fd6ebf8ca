#include "rtc/encoders.h"
#include "rtc/engine_log.h"
#include "rtc/gst_util.h"
#include "rtc/rtc.h"
#include "utils/log.h"

#include <gst/gst.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <QString>
#include <QCoroFuture>
#include <thread>
#include <map>
#include <mutex>

namespace lumen::rtc {

Q_LOGGING_CATEGORY(lcRtc, "lumen.rtc", QtInfoMsg)

namespace {

// The engine's log lines go to the application's debug console as
// "[rtc] ..."; everything else to whichever handler was there before.
QtMessageHandler g_previousHandler = nullptr;

void routeMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, "lumen.rtc") == 0) {
        consoleLine(QStringLiteral("[rtc] ") + message);
        return;
    }
    if (g_previousHandler) // Qt's own when nobody else installed one
        g_previousHandler(type, context, message);
}

// The one-time preparations: the first DTLS element makes the process's
// certificate (up to a second; later elements reuse it), and the first use
// of a plugin loads it. Done once, off the Qt thread, when the engine starts.
std::shared_ptr<gst::Completion<bool>>& warmUpDone()
{
    static auto done = std::make_shared<gst::Completion<bool>>(true);
    return done;
}

void warmUpNow()
{
    for (const char* factory : {"dtlsdec", "webrtcbin", "x264enc", "rtph264pay", "vp8enc", "rtpvp8pay", "avdec_h264",
                                "rtph264depay", "h264parse", "vp8dec", "rtpvp8depay", "videoconvert", "videoscale",
                                "videorate", "appsrc", "appsink", "tee", "queue", "ximagesrc"}) {
        if (GstElement* e = gst_element_factory_make(factory, nullptr)) {
            gst_object_ref_sink(e);
            gst_object_unref(e);
        }
    }
    // Which H.264 encoders really encode here: a hardware encoder's element
    // may exist without a device or driver that can run it.
    detail::findWorkingH264Encoders();
}

// No UPnP for the ICE agents: the program is for one LAN, and a share must
// never ask the router to open a port to the outside. The agents are private
// to webrtcbin, so the default is set on the agent class before the first
// agent is made. (Their nomination mode cannot be set this way: webrtcbin
// asks for regular nomination explicitly.)
void tuneIceAgents()
{
#if defined(__linux__)
    void* lib = dlopen("libnice.so.10", RTLD_NOW);
    if (!lib)
        return;
    using GetType = GType (*)();
    auto getType = reinterpret_cast<GetType>(dlsym(lib, "nice_agent_get_type"));
    if (!getType)
        return;
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(getType())); // kept for the process
    GParamSpec* upnp = g_object_class_find_property(klass, "upnp");
    if (upnp && G_IS_PARAM_SPEC_BOOLEAN(upnp))
        G_PARAM_SPEC_BOOLEAN(upnp)->default_value = FALSE;
#endif
}

} // namespace

void initialize()
{
    static std::once_flag once;
    std::call_once(once, [] {
        detail::tuneFrameAllocation();
        gst_init(nullptr, nullptr);
        tuneIceAgents();
        g_previousHandler = qInstallMessageHandler(&routeMessages);
        // Joined at exit by the thread object's owner below.
        static std::thread worker([done = warmUpDone()] {
            warmUpNow();
            done->finish(true);
        });
        static struct Joiner {
            ~Joiner()
            {
                if (worker.joinable())
                    worker.join();
            }
        } joiner;
    });
}

QCoro::Task<> warmedUp()
{
    initialize();
    auto done = warmUpDone();
    if (!done->done())
        co_await done->future();
}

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

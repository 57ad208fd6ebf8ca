#include "rtc/rtc.h"

#include <gst/gst.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <QString>
#include <future>
#include <map>
#include <mutex>

namespace lumen::rtc {

namespace {

// Creating the first DTLS element makes the process's certificate, which
// takes up to a second; later elements reuse it. Done once, off the Qt
// thread, when the engine starts.
std::future<void>& warmUp()
{
    static std::future<void> f;
    return f;
}

// ICE agents must not ask the router to open ports (UPnP): the program is
// for one LAN, and a share must never be reachable from outside it. The
// agents are private to webrtcbin, so the property's default is turned off
// before the first agent is made.
void disableUpnp()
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
        gst_init(nullptr, nullptr);
        disableUpnp();
        warmUp() = std::async(std::launch::async, [] {
            if (GstElement* e = gst_element_factory_make("dtlsenc", nullptr)) {
                gst_object_ref_sink(e);
                gst_object_unref(e);
            }
        });
    });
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

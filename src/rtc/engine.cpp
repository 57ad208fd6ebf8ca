#include "rtc/encoders.h"
#include "rtc/frame_memory.h"
#include "rtc/engine_log.h"
#include "rtc/gst_util.h"
#include "rtc/h264_decoder.h"
#include "rtc/rtc.h"
#include "rtc/warm_up.h"
#include "utils/log.h"

#include <gst/gst.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QString>
#include <QCoroFuture>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <map>
#include <mutex>

namespace lumen::rtc {

namespace detail {

void logMoment(const char* what)
{
    if (lcRtc().isDebugEnabled())
        qCDebug(lcRtc).noquote() << "at" << QDateTime::currentMSecsSinceEpoch() << what;
}

void logFirstBuffer(GstPad* pad, const char* what)
{
    if (!pad || !lcRtc().isDebugEnabled())
        return;
    gst::addProbe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  [what](GstPad*, GstPadProbeInfo*) {
                      logMoment(what);
                      return GST_PAD_PROBE_REMOVE;
                  });
}

} // namespace detail

namespace {

// The one-time preparations: the first DTLS element makes the process's
// certificate (up to a second; later elements reuse it), and the first use
// of a plugin loads it. Done once, off the Qt thread, when the engine starts.
std::shared_ptr<gst::Completion<bool>>& warmUpDone()
{
    static auto done = std::make_shared<gst::Completion<bool>>(true);
    return done;
}

// Set when the program ends: the warm-up stops between its steps.
std::atomic<bool> g_ending {false};

// Receiving's warm-up is asked for apart (prepareToReceive()): the H.264
// decoder brings in libavcodec and its dependencies, about 12 MB resident
// and a good part of a second to load, which a process that only shares
// never needs. Sending's (the encoders, and the probe of which of them work
// here) runs right after the start-up warm-up, unless the process said
// first that it comes to view (deferSendingWarmUp()); then it waits for
// prepareToShare().
std::mutex g_receiveMutex;
std::condition_variable g_receiveWake;
bool g_receiveWanted = false;
bool g_sendWanted = true;

std::shared_ptr<gst::Completion<bool>>& sendWarmUpDone()
{
    static auto done = std::make_shared<gst::Completion<bool>>(true);
    return done;
}

bool sendWanted()
{
    std::lock_guard lock(g_receiveMutex);
    return g_sendWanted;
}

void loadElements(std::initializer_list<const char*> factories)
{
    for (const char* factory : factories) {
        if (g_ending)
            return;
        if (GstElement* e = gst_element_factory_make(factory, nullptr)) {
            gst_object_ref_sink(e);
            gst_object_unref(e);
        }
    }
}

void warmUpNow()
{
    // The transport's elements too (SRTP and the ICE sources and sinks):
    // loaded by a peer connection's first offer, they would load right when
    // the first viewer waits.
    loadElements({"dtlsdec", "srtpenc", "nicesrc", "webrtcbin", "h264parse", "videoconvert", "videoscale", "appsrc",
                  "appsink", "tee", "queue"});
}

void warmUpSending()
{
    loadElements({"x264enc", "rtph264pay", "vp8enc", "rtpvp8pay", "videorate", "ximagesrc"});
    // Which H.264 encoders really encode here: a hardware encoder's element
    // may exist without a device or driver that can run it.
    if (!g_ending)
        detail::findWorkingH264Encoders();
}

void warmUpReceiving()
{
    const char* h264 = detail::h264DecoderElement(); // loads libavcodec
    loadElements({h264 ? h264 : "avdec_h264", "rtph264depay", "h264parse", "vp8dec", "rtpvp8depay"});
}

// After the start-up warm-up, the warm-up's thread does sending's and
// receiving's when they are asked for (each once), until the program ends.
void warmUpWhenAsked()
{
    bool sent = false, received = false;
    while (!(sent && received)) {
        bool send = false, receive = false;
        {
            std::unique_lock lock(g_receiveMutex);
            g_receiveWake.wait(lock, [&] {
                return g_ending || (g_sendWanted && !sent) || (g_receiveWanted && !received);
            });
            if (g_ending)
                break;
            send = g_sendWanted && !sent;
            receive = !send && g_receiveWanted && !received;
        }
        if (send) {
            warmUpSending();
            sent = true;
            sendWarmUpDone()->finish(true);
        } else if (receive) {
            warmUpReceiving();
            received = true;
        }
    }
    sendWarmUpDone()->finish(true); // the program ends: nobody waits for it
}

// The warm-up's thread, joined before the program's state goes away: when
// the application object is destroyed (main returning), or else by the exit
// handlers, whichever comes first.
struct WarmUpThread {
    std::mutex mutex;
    std::thread thread;
    void join()
    {
        g_ending = true;
        {
            std::lock_guard wake(g_receiveMutex); // not between its check and its wait
        }
        g_receiveWake.notify_all();
        std::lock_guard lock(mutex);
        if (thread.joinable())
            thread.join();
    }
    ~WarmUpThread() { join(); }
};

WarmUpThread& warmUpThread()
{
    static WarmUpThread t;
    return t;
}

// OpenSSL frees its state in an exit handler, registered when it is first
// used. Were that on the warm-up thread (making the DTLS certificate), it
// would come after the handler that joins the thread, and so run first,
// pulling OpenSSL from under the thread when the program ends during the
// warm-up. Used here first, on the calling thread, its handler comes first
// and runs last.
void initializeOpenSsl()
{
#if defined(__linux__)
    void* lib = dlopen("libssl.so.3", RTLD_NOW); // kept for the process
    if (!lib)
        return;
    using Init = int (*)(std::uint64_t, const void*);
    if (auto init = reinterpret_cast<Init>(dlsym(lib, "OPENSSL_init_ssl")))
        init(0, nullptr);
#endif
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
        installLogHandler(); // the engine's lines reach the console as "[rtc] ..."
        initializeOpenSsl();
        auto& warmUp = warmUpThread(); // its exit handler after OpenSSL's
        {
            std::lock_guard lock(warmUp.mutex);
            warmUp.thread = std::thread([done = warmUpDone()] {
                warmUpNow();
                done->finish(true);
                warmUpWhenAsked();
            });
        }
        if (QCoreApplication::instance())
            qAddPostRoutine([] { warmUpThread().join(); });
    });
}

void prepareToReceive()
{
    initialize();
    {
        std::lock_guard lock(g_receiveMutex);
        g_receiveWanted = true;
    }
    g_receiveWake.notify_all();
}

void deferSendingWarmUp()
{
    std::lock_guard lock(g_receiveMutex);
    g_sendWanted = false;
}

bool sharingLikely()
{
    std::lock_guard lock(g_receiveMutex);
    return g_sendWanted;
}

void prepareToShare()
{
    initialize();
    {
        std::lock_guard lock(g_receiveMutex);
        g_sendWanted = true;
    }
    g_receiveWake.notify_all();
}

QCoro::Task<> warmedUp()
{
    initialize();
    auto done = warmUpDone();
    if (!done->done())
        co_await done->future();
    // Sending's part too once it is wanted: a sharer's answer needs to know
    // which encoders work.
    if (sendWanted()) {
        auto sending = sendWarmUpDone();
        if (!sending->done())
            co_await sending->future();
    }
}

QString toString(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::new_: return QStringLiteral("new");
    case PeerConnectionState::connecting: return QStringLiteral("connecting");
    case PeerConnectionState::connected: return QStringLiteral("connected");
    case PeerConnectionState::disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::failed: return QStringLiteral("failed");
    case PeerConnectionState::closed: return QStringLiteral("closed");
    }
    return QStringLiteral("new");
}

void logMoment(const char* what)
{
    detail::logMoment(what);
}

} // namespace lumen::rtc

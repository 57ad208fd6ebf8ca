#pragma once
// One session's pipeline around its webrtcbin, made and wired: what
// webrtcbin signals reaches the session on the Qt thread (its local
// candidates, its transport's state, a failure) while the session is still
// the current one; incoming streams, jitter buffers, the link's feedback
// element and the transport elements' tuning are handled where webrtcbin
// makes them.
#include "rtc/bus_watch.h"
#include "rtc/gst_util.h"
#include "rtc/link_control.h"
#include "rtc/receive_branch.h"
#include "rtc/rtc.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lumen::rtc::detail {

// What a session hears of its pipeline, on the Qt thread.
class SessionEvents {
public:
    virtual void localCandidate(guint mline, const QString& text) = 0;
    virtual void webrtcStateChanged(GstWebRTCPeerConnectionState state) = 0;
    // A pipeline error or a stream that cannot be received.
    virtual void failSession(const QString& reason) = 0;

protected:
    ~SessionEvents() = default;
};

// On the Qt thread: who hears the session's events now; nobody once the
// session was replaced or closed.
using SessionListener = std::function<std::shared_ptr<SessionEvents>()>;

struct SessionPipeline {
    gst::ElementRef pipeline, webrtc;
    std::shared_ptr<ReceiveSide> receiving;
    std::shared_ptr<LinkControl> link;
    // When the peer was last heard (monotonicMs): every packet that arrives
    // from it (media, control, DTLS) passes a nicesrc of the transports.
    std::shared_ptr<std::atomic<std::int64_t>> heard = std::make_shared<std::atomic<std::int64_t>>(0);
    std::vector<gst::SignalConnection> connections;
    std::unique_ptr<BusWatcher> bus;
};

// A new pipeline with a webrtcbin configured from the peer connection's
// configuration (its ICE servers), its signals connected, its bus watched
// for errors; not started. `onEstimate` hears what the link carries, from
// the receiver's feedback. Must be called on the Qt thread.
SessionPipeline makeSessionPipeline(const Json& configuration, SessionListener listener,
                                    LinkControl::EstimateFn onEstimate);

} // namespace lumen::rtc::detail

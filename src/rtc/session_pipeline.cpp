/*
 * Builds one session's pipeline and hands it back wired but not started. Handlers that report to
 * the session copy what they need on the signalling thread and post it to the Qt thread, where the
 * listener decides whether anyone still hears it. Streams, jitter buffers and transport elements
 * are dealt with directly in the handler, through objects shared with the returned struct.
 */
#include "rtc/session_pipeline.h"

#include "rtc/engine_log.h"
#include "rtc/ice_config.h"
#include "rtc/transport_tuning.h"
#include "rtc/webrtc_bridge.h"

namespace lumen::rtc::detail {

namespace {

// How long the jitter buffer waits for a missing packet, in ms (webrtcbin's
// default is 200). Packets in order pass at once whatever this is; a lost
// one is asked for again (NACK) and usually back within a few ms on a LAN,
// and this leaves room for a second try.
constexpr guint kJitterLatencyMs = 50;

} // namespace

SessionPipeline makeSessionPipeline(const Json& configuration, SessionListener listener,
                                    LinkControl::EstimateFn onEstimate)
{
    SessionPipeline s;
    s.pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
    trackLifetime(s.pipeline, "peer connection pipeline");
    s.webrtc = gst::element("webrtcbin");
    trackLifetime(s.webrtc, "webrtcbin");
    gst_bin_add(GST_BIN(s.pipeline.get()), s.webrtc);
    gst_util_set_object_arg(G_OBJECT(s.webrtc.get()), "bundle-policy", "max-bundle");
    g_object_set(s.webrtc, "latency", kJitterLatencyMs, nullptr);
    applyIceServers(s.webrtc, configuration);
    tuneIce(s.webrtc);
    // Runs fn on the Qt thread if the session is still the current one.
    auto inSession = [listener](std::function<void(SessionEvents&)> fn) {
        // The listener is asked inside the posted call, not before it, so a session replaced while
        // the call was queued hears nothing from its old pipeline.
        gst::post([listener, fn = std::move(fn)] {
            if (auto events = listener())
                fn(*events);
        });
    };
    s.receiving = std::make_shared<ReceiveSide>(s.pipeline, [inSession](const QString& reason) {
        inSession([reason](SessionEvents& session) { session.failSession(reason); });
    });
    s.link = std::make_shared<LinkControl>(std::move(onEstimate));
    // The link control is held weakly, so this handler does not keep it alive; once it is gone,
    // webrtcbin gets no auxiliary sender.
    s.connections.push_back(gst::connect<GstElement*(GstElement*, GObject*)>(
        s.webrtc, "request-aux-sender", [link = std::weak_ptr<LinkControl>(s.link)](GstElement*, GObject*) {
            auto l = link.lock();
            return l ? l->makeElement() : nullptr;
        }));

    s.connections.push_back(gst::connect<void(GstElement*, guint, gchar*)>(
        s.webrtc, "on-ice-candidate", [inSession](GstElement*, guint mline, gchar* candidate) {
            // The candidate's text belongs to the signal emission and may be gone when the posted
            // call runs, so it is copied into a QString here.
            inSession([mline, text = QString::fromUtf8(candidate)](SessionEvents& session) {
                session.localCandidate(mline, text);
            });
        }));
    auto receiving = s.receiving;
    s.connections.push_back(gst::connect<void(GstElement*, GstPad*)>(
        s.webrtc, "pad-added", [receiving](GstElement*, GstPad* pad) { receiving->padAdded(pad); }));
    if (auto rtpbin = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(s.webrtc.get()), "rtpbin")))
        s.connections.push_back(gst::connect<void(GstElement*, GstElement*, guint, guint)>(
            rtpbin, "new-jitterbuffer", [receiving](GstElement*, GstElement* jitterBuffer, guint, guint ssrc) {
                receiving->jitterBufferMade(jitterBuffer, ssrc);
            }));
    s.connections.push_back(gst::connect<void(GstElement*, GParamSpec*)>(
        s.webrtc, "notify::connection-state", [inSession](GstElement* webrtc, GParamSpec*) {
            GstWebRTCPeerConnectionState state;
            // Read now rather than in the posted call, so the session sees the state of this
            // notification and not a later one.
            g_object_get(webrtc, "connection-state", &state, nullptr);
            inSession([state](SessionEvents& session) { session.webrtcStateChanged(state); });
        }));
    // Reports elements added at any depth from here on, which covers the transports webrtcbin
    // creates later; those already inside are not announced.
    s.connections.push_back(gst::connect<void(GstBin*, GstBin*, GstElement*)>(
        s.pipeline, "deep-element-added",
        [heard = s.heard, link = std::weak_ptr<LinkControl>(s.link)](GstBin*, GstBin*, GstElement* element) {
            tuneTransportElement(element, heard, link.lock());
        }));

    logStateChanges(s.webrtc, s.connections);
    s.bus = watchErrors(s.pipeline, [listener](const QString& reason, const QString& debug) {
        // Logged even when the listener finds no session any more.
        qCWarning(lcRtc).noquote() << "peer connection error:" << reason << debug;
        if (auto events = listener())
            events->failSession(reason);
    });
    return s;
}

} // namespace lumen::rtc::detail

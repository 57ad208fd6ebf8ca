#include "rtc/transport_tuning.h"

#include "rtc/engine_log.h"

namespace lumen::rtc::detail {

namespace {

// RTCP's share of the link, bits a second (the session's property says
// bytes, but its interval takes it as bits): a report of about 100 bytes may
// go out every 10 ms or so, each side.
constexpr double kRtcpBitsPerSecond = 100'000;
// The shortest wait for a retransmission before it is asked for again, ms.
constexpr gint kRtxRetryMinMs = 10;
// Packets in order after which a new stream leaves the jitter buffer.
constexpr guint kFastStartPackets = 2;

} // namespace

void tuneTransportElement(GstElement* element, const std::shared_ptr<std::atomic<std::int64_t>>& heard,
                          const std::shared_ptr<LinkControl>& link)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
        // Its receiver reports tell the link's round trip.
        if (link)
            link->setSession(element);
        // Reports at least every second or so: a side that sends
        // no media is heard through them, and RTP's default (5 s,
        // randomised) leaves silences that look like a lost peer.
        g_object_set(element, "rtcp-min-interval", guint64(kReportIntervalMs) * GST_MSECOND, nullptr);
        // A new stream is taken from its first packet on: the
        // peer is authenticated (DTLS-SRTP), and holding a new
        // stream's first packet until a second in sequence came
        // holds the first retransmission until the next one.
        g_object_set(element, "probation", 0u, nullptr);
        // Feedback (requests for lost packets, the transport-wide
        // reports) goes out within a frame: RTCP may take this
        // rate whatever the media's rate. By default it gets a
        // twentieth of the media's rate, which for a still
        // picture holds a request for hundreds of ms.
        g_object_set(element, "rtcp-fraction", kRtcpBitsPerSecond, nullptr);
        return;
    }
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
        // A new stream starts as soon as a few of its packets
        // came in order, instead of after a whole latency of
        // waiting for earlier ones: a key frame is dozens of
        // packets sent back to back.
        g_object_set(element, "faststart-min-packets", kFastStartPackets, nullptr);
        // A gap is asked for at once (packets are hardly ever
        // reordered on a LAN), and asked for again soon when the
        // repair does not come: a round trip here is a few ms.
        g_object_set(element, "rtx-delay", 0, "rtx-min-retry-timeout", kRtxRetryMinMs, nullptr);
        return;
    }
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0)
        return;
    auto pad = gst::PadRef::adopt(gst_element_get_static_pad(element, "src"));
    if (!pad)
        return;
    logFirstBuffer(pad, "first packet from the peer");
    gst::addProbe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  [heard](GstPad*, GstPadProbeInfo*) {
                      heard->store(monotonicMs());
                      return GST_PAD_PROBE_OK;
                  });
}

} // namespace lumen::rtc::detail

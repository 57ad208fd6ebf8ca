/*
 * Watches the RTP packets and upstream events that pass one identity element, and turns them into
 * a link estimate and a limit on repairs. The sink probe numbers and counts packets; the src probe
 * feeds the receiver's feedback to the estimator and drops retransmission requests over budget.
 * Feedback that shifts the estimate enough posts one task, which reads the estimate afresh, may
 * log it, and calls the handler. Estimator, budget, numbering and posted state are shared between
 * threads under one mutex, which is not recursive, so methods that lock must be called without it.
 */
#include "rtc/link_control.h"

#include <algorithm>

#include "rtc/engine_log.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace lumen::rtc::detail {

namespace {

// The estimate never goes below this (a picture at all must still pass),
// and stays below the ceiling the senders set (until they set one, this).
constexpr std::int64_t kMinBitrate = 150'000;
constexpr std::int64_t kDefaultMaxBitrate = 20'000'000;
constexpr std::int64_t kWindowMs = 1000;
// Retransmissions may take this share of what is sent.
constexpr double kRepairShare = 0.25;
// A little repair is always allowed: the first losses of a stream that sends
// little (a still picture) must not starve.
constexpr std::int64_t kRepairAllowanceBytes = 64 * 1200;
// A new estimate goes to the senders when it moved by this share (or the
// loss by this much).
constexpr double kDeliverChange = 0.03, kDeliverLossChange = 0.005;
// The log gets a line when the estimate moved by more than this share, at
// most once in this time.
constexpr double kLogChange = 0.3;
constexpr std::int64_t kLogGapMs = 2000;

// Puts the transport-wide sequence number into a writable packet (one-byte
// header extension `id`), over one that is there already.
void numberPacket(GstBuffer* packet, int id, std::uint16_t seq)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp))
        return;
    // Network byte order, high byte first: 0x1234 is written as 0x12, 0x34.
    const guint8 number[2] = {guint8(seq >> 8), guint8(seq & 0xff)};
    gpointer existing = nullptr;
    guint size = 0;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(id), 0, &existing, &size) && size == 2)
        std::memcpy(existing, number, 2);
    else
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, guint8(id), number, 2);
    gst_rtp_buffer_unmap(&rtp);
}

// The floor of 1.0 keeps a zero starting value from making the threshold zero. With a share of
// 0.03, going from 1,000,000 to 1,040,000 counts as a move and to 1,020,000 does not.
bool movedBy(double before, double after, double share) { return std::abs(after - before) > share * std::max(before, 1.0); }

} // namespace

// ------------------------------------------------------ retransmissions
void RetransmissionBudget::trim(std::int64_t nowMs)
{
    // The oldest entry is at the front, so trimming stops at the first one still inside the
    // window; one exactly 1000 ms old stays.
    while (!_sent.empty() && nowMs - _sent.front().first > kWindowMs) {
        _sentBytes -= _sent.front().second;
        _sent.pop_front();
    }
    while (!_repair.empty() && nowMs - _repair.front().first > kWindowMs) {
        _repairBytes -= _repair.front().second;
        _repair.pop_front();
    }
}

void RetransmissionBudget::sent(std::int64_t nowMs, int bytes)
{
    trim(nowMs);
    _sent.emplace_back(nowMs, bytes);
    _sentBytes += bytes;
    _lastSize = bytes;
}

// Charges the repair when it is requested, so its size is a guess. With 1,000,000 bytes sent in
// the window the limit is 250,000 + 76,800 = 326,800: at 325,000 already charged, a 1,200-byte
// repair fits (326,200), and the next one is refused (327,400). A refused request is not charged.
bool RetransmissionBudget::allow(std::int64_t nowMs)
{
    trim(nowMs);
    const int size = std::max(_lastSize, 100); // the repair is about a packet like the last
    if (double(_repairBytes + size) > _share * double(_sentBytes) + double(kRepairAllowanceBytes))
        return false;
    _repair.emplace_back(nowMs, size);
    _repairBytes += size;
    return true;
}

// ------------------------------------------------------------ control
struct LinkControl::Probes {
    // Weak, so that an element outliving the control neither keeps it alive nor calls into it: the
    // probes then let everything pass.
    std::weak_ptr<LinkControl> control;
};

LinkControl::LinkControl(EstimateFn onEstimate)
    : _onEstimate(std::move(onEstimate)), _estimator(kMinBitrate, kDefaultMaxBitrate), _budget(kRepairShare),
      _probes(std::make_shared<Probes>())
{
    g_weak_ref_init(&_session, nullptr);
}

LinkControl::~LinkControl() { g_weak_ref_clear(&_session); }

void LinkControl::setSession(GstElement* rtpSession) { g_weak_ref_set(&_session, rtpSession); }

// The round trip the receivers' latest reports tell, in ms (-1: none yet).
int LinkControl::roundTripMs()
{
    auto session = gst::ObjectRef::adopt(static_cast<GstObject*>(g_weak_ref_get(&_session)));
    if (!session)
        return -1;
    GstStructure* stats = nullptr;
    g_object_get(session.get(), "stats", &stats, nullptr);
    if (!stats)
        return -1;
    int roundTrip = -1;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValue* list = gst_structure_get_value(stats, "source-stats");
    auto* array = list && G_VALUE_HOLDS(list, g_value_array_get_type()) ? static_cast<GValueArray*>(g_value_get_boxed(list))
                                                                       : nullptr;
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = g_value_array_get_nth(array, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* source = gst_value_get_structure(v);
        gboolean internal = TRUE, haveReport = FALSE;
        guint rtt = 0; // seconds, 16.16 fixed point
        gst_structure_get_boolean(source, "internal", &internal);
        gst_structure_get_boolean(source, "have-rb", &haveReport);
        // Takes the longest round trip among the remote sources. 3277 units give 3277 * 1000 /
        // 65536 = 50 ms; widening to 64 bits first keeps the product from overflowing. Very short
        // trips round down to 0, so 0 is a valid result and only a negative one means none.
        if (!internal && haveReport && gst_structure_get_uint(source, "rb-round-trip", &rtt) && rtt > 0)
            roundTrip = std::max(roundTrip, int(std::int64_t(rtt) * 1000 / 65536));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    gst_structure_free(stats);
    return roundTrip;
}

GstElement* LinkControl::makeElement()
{
    // Set here because weak_from_this() is still empty in the constructor. The control must
    // already be owned by a shared_ptr, or the probes stay idle.
    _probes->control = weak_from_this();
    GstElement* element = gst_element_factory_make("identity", nullptr);
    if (!element)
        return nullptr;
    g_object_set(element, "silent", TRUE, "signal-handoffs", FALSE, nullptr);

    // Every packet that leaves: numbered across the transport, and counted
    // for the rate sent and the repair's budget.
    auto sink = gst::PadRef::adopt(gst_element_get_static_pad(element, "sink"));
    // Both probe types are needed: a packet sent inside a buffer list does not trigger a plain
    // buffer probe.
    gst::addProbe(
        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [probes = _probes](GstPad*, GstPadProbeInfo* info) {
            auto self = probes->control.lock();
            if (!self)
                return GST_PAD_PROBE_OK;
            const std::int64_t now = monotonicMs();
            std::lock_guard lock(self->_mutex);
            const int id = self->_transportCcId;
            auto pass = [&](GstBuffer* b) {
                if (id > 0 && !self->_unnumbered.empty()) {
                    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                    if (gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) {
                        const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
                        gst_rtp_buffer_unmap(&rtp);
                        if (std::find(self->_unnumbered.begin(), self->_unnumbered.end(), ssrc)
                            != self->_unnumbered.end()) {
                            // No number is used up here: a gap in the sequence would look like a
                            // lost packet in the receiver's feedback.
                            self->_budget.sent(now, int(gst_buffer_get_size(b)));
                            return;
                        }
                    }
                }
                // The 16-bit counter wraps from 65535 to 0. Numbering comes before counting, so
                // the counted size includes the extension.
                if (id > 0)
                    numberPacket(b, id, self->_transportSeq++);
                self->_budget.sent(now, int(gst_buffer_get_size(b)));
            };
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                if (id > 0) {
                    // Making the list writable may replace it with a copy and takes over the old
                    // reference, so the probe's data must point to the result. Without an id
                    // nothing is written, and the copy is spared.
                    list = gst_buffer_list_make_writable(list);
                    GST_PAD_PROBE_INFO_DATA(info) = list;
                }
                for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                    pass(id > 0 ? gst_buffer_list_get_writable(list, i) : gst_buffer_list_get(list, i));
            } else {
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                if (id > 0) {
                    buffer = gst_buffer_make_writable(buffer);
                    GST_PAD_PROBE_INFO_DATA(info) = buffer;
                }
                pass(buffer);
            }
            return GST_PAD_PROBE_OK;
        });

    // What the RTP session sends back upstream: the receiver's feedback, and
    // its requests for packets again.
    auto src = gst::PadRef::adopt(gst_element_get_static_pad(element, "src"));
    gst::addProbe(
        src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [probes = _probes](GstPad*, GstPadProbeInfo* info) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            const GstStructure* s = gst_event_get_structure(event);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !s)
                return GST_PAD_PROBE_OK;
            auto self = probes->control.lock();
            if (!self)
                return GST_PAD_PROBE_OK;
            if (gst_structure_has_name(s, "RTPTWCCPackets")) {
                // Called without the mutex, since feedback() takes it itself. The event still
                // travels on upstream.
                self->feedback(s);
                return GST_PAD_PROBE_OK;
            }
            if (gst_structure_has_name(s, "GstRTPRetransmissionRequest")) {
                std::lock_guard lock(self->_mutex);
                // Dropping the event here keeps the request from the retransmission sender
                // upstream, so no repair is made.
                return self->_budget.allow(monotonicMs()) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
            }
            return GST_PAD_PROBE_OK;
        });
    return element;
}

void LinkControl::setMaxBitrate(std::int64_t bps)
{
    std::lock_guard lock(_mutex);
    // A ceiling under the floor is raised to it: 100,000 becomes 150,000.
    _estimator.setMaxBitrate(std::max(kMinBitrate, bps));
}

void LinkControl::setTransportCcId(int id)
{
    std::lock_guard lock(_mutex);
    _transportCcId = id;
}

void LinkControl::leaveUnnumbered(std::uint32_t ssrc)
{
    std::lock_guard lock(_mutex);
    _unnumbered.push_back(ssrc);
}

LinkEstimate LinkControl::estimate() const
{
    std::lock_guard lock(_mutex);
    // 125,000 bytes in the window give 1,000,000 bits per second. The round trip keeps its default
    // of -1; only deliver() fills it in.
    return LinkEstimate {_estimator.targetBitrate(), _estimator.lossRatio(), _budget.sentBytes() * 8 * 1000 / kWindowMs};
}

void LinkControl::feedback(const GstStructure* packets)
{
    // The session hands them over as a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValue* list = gst_structure_get_value(packets, "packets");
    if (!list || !G_VALUE_HOLDS(list, g_value_array_get_type()))
        return;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    std::vector<PacketFeedback> batch;
    batch.reserve(array ? array->n_values : 0);
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = g_value_array_get_nth(array, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* p = gst_value_get_structure(v);
        // An absent remote-ts stays invalid, which later leaves the packet without an arrival
        // time, as a loss does.
        guint64 local = 0, remote = GST_CLOCK_TIME_NONE;
        guint size = 0;
        gboolean lost = FALSE;
        if (!gst_structure_get_uint64(p, "local-ts", &local) || !gst_structure_get_uint(p, "size", &size))
            continue;
        gst_structure_get_uint64(p, "remote-ts", &remote);
        gst_structure_get_boolean(p, "lost", &lost);
        if (!GST_CLOCK_TIME_IS_VALID(local))
            continue; // not sent by us as far as the session knows
        PacketFeedback f;
        f.sentUs = std::int64_t(local / 1000);
        f.size = int(size);
        if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
            f.arrivedUs = std::int64_t(remote / 1000);
        batch.push_back(f);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (batch.empty())
        return;
    {
        std::lock_guard lock(_mutex);
        _estimator.onFeedback(monotonicMs(), batch);
    }
    deliver();
}

// Keeps at most one task waiting on the Qt thread. Feedback that comes in meanwhile posts nothing,
// as the task reads the newest estimate when it runs.
void LinkControl::deliver()
{
    const LinkEstimate now = estimate();
    {
        std::lock_guard lock(_mutex);
        if (_posting
            || (!movedBy(double(_posted.bitrate), double(now.bitrate), kDeliverChange)
                && std::abs(now.loss - _posted.loss) < kDeliverLossChange))
            return;
        _posting = true;
    }
    gst::post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        LinkEstimate e = self->estimate();
        const std::int64_t nowMs = monotonicMs();
        {
            std::lock_guard lock(self->_mutex);
            // Later changes are measured against what was delivered, not what prompted the post.
            // Clearing the flag before the handler runs lets new feedback post again.
            self->_posted = e;
            self->_posting = false;
        }
        // The first pass only records a baseline and writes no line.
        const bool first = self->_loggedAtMs == 0;
        // The round trip is read off the RTP session's statistics only when
        // a line may be written (a snapshot of every source each time).
        const bool mayLog = nowMs - self->_loggedAtMs >= kLogGapMs;
        if (mayLog)
            e.roundTripMs = self->roundTripMs();
        // Small values use fixed thresholds so that noise does not fill the log: loss logged at 10
        // % must move by over 3 points, at 2 % by over 1; a round trip logged at 50 ms by over 15
        // ms, at 10 ms by over 5. A first known round trip also counts.
        if (mayLog
            && (first || movedBy(double(self->_logged.bitrate), double(e.bitrate), kLogChange)
                || std::abs(e.loss - self->_logged.loss) > std::max(0.01, kLogChange * self->_logged.loss)
                || (e.roundTripMs >= 0
                    && (self->_logged.roundTripMs < 0
                        || std::abs(e.roundTripMs - self->_logged.roundTripMs)
                               > std::max(5.0, kLogChange * self->_logged.roundTripMs))))) {
            if (!first)
                qCInfo(lcRtc).noquote()
                    << QStringLiteral("link estimate: %1 Mbit/s, %2 % lost, %3 ms round trip, %4 Mbit/s sent")
                           .arg(double(e.bitrate) / 1e6, 0, 'f', 2)
                           .arg(e.loss * 100, 0, 'f', 1)
                           .arg(e.roundTripMs >= 0 ? QString::number(e.roundTripMs) : QStringLiteral("?"))
                           .arg(double(e.sent) / 1e6, 0, 'f', 2);
            // Replaced only here, so slow drift adds up until it passes a threshold. Both fields
            // are used only in this task, hence no mutex.
            self->_logged = e;
            self->_loggedAtMs = nowMs;
        }
        // Called without the mutex, so the handler may call back into this object.
        if (self->_onEstimate)
            self->_onEstimate(e);
    });
}

} // namespace lumen::rtc::detail

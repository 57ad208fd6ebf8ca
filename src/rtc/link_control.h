#pragma once
// What a peer connection learns of its link, and the limit it puts on the
// repair sent over it. Its element sits in webrtcbin just before the RTP
// session (webrtcbin's "aux sender", after the error correction and the
// retransmission sender), where every packet that leaves passes, and where
// the receiver's transport-wide feedback and its retransmission requests
// come back upstream. It numbers every packet across the transport there:
// the payloader's number would not survive the error correction's RED
// wrapping, and repairs need one too.
#include "rtc/bandwidth_estimator.h"
#include "rtc/gst_util.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumen::rtc::detail {

struct LinkEstimate {
    std::int64_t bitrate = 0;  // what the link carries, bits per second
    double loss = 0;           // the share of packets lost (0-1)
    std::int64_t sent = 0;     // what was sent over the last second, bits per second
    int roundTripMs = -1;      // from the receiver's reports; -1: none yet
};

// Retransmissions over a second may take at most this share of what was sent
// (plus a little, for the first losses of a quiet stream); requests beyond
// it are dropped. Repair must never be what fills a link.
class RetransmissionBudget {
public:
    explicit RetransmissionBudget(double share) : _share(share) {}
    // A packet sent at nowMs (media or repair).
    void sent(std::int64_t nowMs, int bytes);
    // A retransmission asked for at nowMs: true when it fits.
    bool allow(std::int64_t nowMs);
    // Bytes sent over the last second, as of the last packet.
    std::int64_t sentBytes() const { return _sentBytes; }

private:
    void trim(std::int64_t nowMs);
    double _share;
    std::deque<std::pair<std::int64_t, int>> _sent;   // (ms, bytes) of the last second
    std::deque<std::pair<std::int64_t, int>> _repair; // (ms, bytes) of the repairs allowed
    std::int64_t _sentBytes = 0, _repairBytes = 0;
    int _lastSize = 1200;
};

class LinkControl : public std::enable_shared_from_this<LinkControl> {
public:
    // onEstimate runs on the Qt thread with each new estimate.
    using EstimateFn = std::function<void(const LinkEstimate&)>;
    explicit LinkControl(EstimateFn onEstimate);
    ~LinkControl();
    LinkControl(const LinkControl&) = delete;
    LinkControl& operator=(const LinkControl&) = delete;

    // A new element for webrtcbin's request-aux-sender (a floating reference).
    GstElement* makeElement();
    // The highest rate the sender wants (its ceiling): the estimate stays
    // at or below it.
    void setMaxBitrate(std::int64_t bps);
    // The id under which the peer takes the transport-wide sequence number
    // (0: it does not, and no feedback comes).
    void setTransportCcId(int id);
    // Packets of this SSRC go out unnumbered, and take no part in the
    // estimate (they still count as sent, for the repair's budget).
    void leaveUnnumbered(std::uint32_t ssrc);
    // The RTP session that sends through the element; its receiver reports
    // tell the round trip. Held weakly.
    void setSession(GstElement* rtpSession);
    LinkEstimate estimate() const;

private:
    struct Probes;
    void feedback(const GstStructure* packets);
    void deliver();
    int roundTripMs();

    EstimateFn _onEstimate;
    mutable std::mutex _mutex;
    BandwidthEstimator _estimator;
    RetransmissionBudget _budget; // also what was sent over the last second
    int _transportCcId = 0;
    std::vector<std::uint32_t> _unnumbered; // SSRCs, under the mutex
    std::uint16_t _transportSeq = 0;
    LinkEstimate _posted;
    bool _posting = false;
    // The last estimate written to the log, and when.
    LinkEstimate _logged;
    std::int64_t _loggedAtMs = 0;
    std::shared_ptr<Probes> _probes;
    GWeakRef _session;
};

} // namespace lumen::rtc::detail

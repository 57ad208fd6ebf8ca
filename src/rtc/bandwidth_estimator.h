#pragma once
// The sender's estimate of what a link carries, from the receiver's
// transport-wide feedback (when each packet arrived, or that it did not): a
// delay-based part that watches the one-way delay grow as a queue on the
// path fills (a trend line over groups of packets against a threshold that
// adapts to the link's own noise, and a limit on the queue itself, which a
// slow creep above the link's rate reaches before the trend shows) and
// lowers the rate to just under what arrives, and a loss-based part that lowers it when much is lost. Plain
// C++ without GStreamer: fed and read by the send side, tested on its own.
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <vector>

namespace lumen::rtc::detail {

// One packet as the receiver's feedback reports it.
struct PacketFeedback {
    std::int64_t sentUs = 0;                // when we sent it (our clock)
    std::optional<std::int64_t> arrivedUs;  // when it arrived (the receiver's clock); none: lost
    int size = 0;                           // bytes on the wire
};

class BandwidthEstimator {
public:
    // Bits per second: the estimate stays between min and max, and starts
    // at max (a LAN usually carries it; a link that cannot is found within
    // a few feedback reports).
    BandwidthEstimator(std::int64_t minBps, std::int64_t maxBps);
    void setMaxBitrate(std::int64_t maxBps);

    // A batch of feedback in the order the packets were sent, received at
    // nowMs (our clock).
    void onFeedback(std::int64_t nowMs, const std::vector<PacketFeedback>& packets);

    std::int64_t targetBitrate() const { return _target; }
    // The part of the packets lost over the last second of feedback (0-1).
    double lossRatio() const { return _loss; }

private:
    struct Group {
        std::int64_t firstSentUs = 0, lastSentUs = 0, arrivedUs = 0;
    };
    void addArrival(std::int64_t sentUs, std::int64_t arrivedUs, int size);
    void onGroup(const Group& previous, const Group& current);
    void detect(double trend, double sendDeltaMs, std::int64_t arrivalMs);
    bool queueStands(const Group& group);
    void updateReceived(std::int64_t arrivedUs, int size);
    void updateDelayBased(std::int64_t nowMs);
    void updateLossBased(std::int64_t nowMs, int lost, int total);
    void linkFilled(std::int64_t nowMs, double receivedKbps);

    std::int64_t _min, _max;
    std::int64_t _target, _delayBased, _lossBased;
    double _loss = 0;
    std::optional<std::int64_t> _received; // what arrived over the last half second, bits per second
    enum class Usage { normal, overusing, underusing } _usage = Usage::normal;

    // Packet groups (a burst sent within a few ms).
    std::optional<Group> _current, _previous;
    // The trend line over the last groups' accumulated delay.
    double _accumulatedMs = 0, _smoothedMs = 0;
    std::optional<std::int64_t> _firstArrivalMs;
    std::deque<std::pair<double, double>> _trendWindow; // (arrival ms, smoothed delay ms)
    int _deltas = 0;
    // The queue on the path: each group's one-way offset (arrival less send,
    // clocks apart) over the least of the last seconds, and since when it
    // has stood above the limit.
    std::deque<std::pair<std::int64_t, std::int64_t>> _offsets; // (arrival us, offset us), rising offsets
    std::optional<std::int64_t> _queuedSinceUs;
    double _threshold = 12.5, _previousTrend = 0;
    std::optional<std::int64_t> _lastThresholdUpdateMs;
    double _overusingMs = -1;
    int _overuseCount = 0;

    // The rate controller.
    enum class State { hold, increase, decrease } _state = State::increase;
    std::optional<std::int64_t> _lastChangeMs;
    std::optional<double> _capacityKbps; // average rate where the link last filled
    double _capacityVar = 0.4;
    std::optional<std::int64_t> _capacityAtMs;
    std::deque<std::pair<std::int64_t, int>> _arrivals; // (arrival us, bytes) of the last half second

    // Loss over the last second of feedback: (our ms, lost, total).
    std::deque<std::tuple<std::int64_t, int, int>> _lossWindow;
    std::optional<std::int64_t> _lastLossDecreaseMs, _lastLossUpdateMs;
};

} // namespace lumen::rtc::detail

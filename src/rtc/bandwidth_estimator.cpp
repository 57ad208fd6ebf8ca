#include "rtc/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>

namespace lumen::rtc::detail {

namespace {

// Packets sent within this time of a group's first form one group.
constexpr std::int64_t kGroupUs = 5000;
// The trend line: smoothing of the accumulated delay, the groups it spans,
// and the gain from its slope to what is held against the threshold.
constexpr double kSmoothing = 0.9;
constexpr std::size_t kTrendWindow = 20;
// A trend is taken from this many groups on (the window fills later): a
// link that is slower than the ceiling shows within a quarter second.
constexpr std::size_t kTrendMinGroups = 6;
constexpr double kTrendGain = 4.0;
constexpr int kMaxDeltasCounted = 60;
// The threshold follows the trend's own noise: fast up, slower down, within
// these bounds; a trend far off (a sudden spike) does not move it.
constexpr double kThresholdUp = 0.0087, kThresholdDown = 0.039;
constexpr double kThresholdMin = 6, kThresholdMax = 600, kThresholdMaxOffset = 15;
// Over the threshold for this long (and still rising) is overuse.
constexpr double kOveruseMs = 10;
// A queue of more than this on the path (one-way delay over the least of
// the last seconds) that stands for longer than a key frame's burst takes to
// drain is overuse too: on a LAN nothing else makes such a delay.
constexpr std::int64_t kQueueLimitUs = 30'000, kQueueStandsUs = 300'000;
constexpr std::int64_t kOffsetWindowUs = 10'000'000;
// The rate after an overuse: this share of what arrives.
constexpr double kDecreaseFactor = 0.85;
// Growth away from a known capacity, per second: a LAN's round trip is a few
// ms, so feedback answers an overshoot within a frame or two.
constexpr double kMultiplicativeGrowth = 1.4;
// Growth close to a known capacity: a packet per response time (about 100
// ms), in bits per second per second; for this long after the link last
// filled. Then the rate probes upwards by a few per cent a second (the link
// may have grown, and what arrives cannot show that while the rate stays
// close to the old capacity), until what arrives shows the link grew, when
// the search runs at full speed again: a link that did not grow is then
// overshot by a few per cent, not by half.
constexpr double kAdditiveBpsPerSecond = 1200.0 * 8 / 0.1;
constexpr std::int64_t kCapacityKeptMs = 1500;
constexpr double kProbingGrowth = 1.08;
// The window over which the arriving rate is measured.
constexpr std::int64_t kReceivedWindowUs = 500'000;
constexpr std::int64_t kReceivedMinSpanUs = 200'000;
// Loss: measured over a second of feedback, from at least this many packets.
constexpr std::int64_t kLossWindowMs = 1000;
constexpr int kLossMinPackets = 20;
// Above this share lost the rate comes down (by half the share, at most every
// kLossDecreaseGapMs); below kLossLow it may grow again. Random loss below
// kLossHigh is not taken for congestion: the repair covers it.
constexpr double kLossHigh = 0.10, kLossLow = 0.02;
constexpr std::int64_t kLossDecreaseGapMs = 300;

} // namespace

BandwidthEstimator::BandwidthEstimator(std::int64_t minBps, std::int64_t maxBps)
    : _min(minBps), _max(std::max(minBps, maxBps)), _target(_max), _delayBased(_max), _lossBased(_max)
{
}

void BandwidthEstimator::setMaxBitrate(std::int64_t maxBps)
{
    const std::int64_t previous = _max;
    _max = std::max(_min, maxBps);
    if (_max > previous && _delayBased >= previous && _lossBased >= previous) {
        // Nothing held the rate below the old ceiling: it moves with it.
        _delayBased = _lossBased = _max;
    }
    _delayBased = std::min(_delayBased, _max);
    _lossBased = std::min(_lossBased, _max);
    _target = std::clamp(std::min(_delayBased, _lossBased), _min, _max);
}

void BandwidthEstimator::onFeedback(std::int64_t nowMs, const std::vector<PacketFeedback>& packets)
{
    int lost = 0;
    for (const auto& p : packets) {
        if (!p.arrivedUs) {
            ++lost;
            continue;
        }
        addArrival(p.sentUs, *p.arrivedUs, p.size);
    }
    updateLossBased(nowMs, lost, int(packets.size()));
    updateDelayBased(nowMs);
    _target = std::clamp(std::min(_delayBased, _lossBased), _min, _max);
}

void BandwidthEstimator::addArrival(std::int64_t sentUs, std::int64_t arrivedUs, int size)
{
    updateReceived(arrivedUs, size);
    if (!_current) {
        _current = Group {sentUs, sentUs, arrivedUs};
        return;
    }
    if (sentUs < _current->firstSentUs)
        return; // sent before this group (reordered): no delta to take from it
    if (sentUs - _current->firstSentUs <= kGroupUs) {
        _current->lastSentUs = std::max(_current->lastSentUs, sentUs);
        _current->arrivedUs = std::max(_current->arrivedUs, arrivedUs);
        return;
    }
    if (_previous)
        onGroup(*_previous, *_current);
    _previous = _current;
    _current = Group {sentUs, sentUs, arrivedUs};
}

void BandwidthEstimator::onGroup(const Group& previous, const Group& current)
{
    const double sendDeltaMs = double(current.lastSentUs - previous.lastSentUs) / 1000.0;
    const double arrivalDeltaMs = double(current.arrivedUs - previous.arrivedUs) / 1000.0;
    const double delta = arrivalDeltaMs - sendDeltaMs;
    const std::int64_t arrivalMs = current.arrivedUs / 1000;
    _deltas = std::min(_deltas + 1, 1000);
    _accumulatedMs += delta;
    _smoothedMs = kSmoothing * _smoothedMs + (1 - kSmoothing) * _accumulatedMs;
    if (!_firstArrivalMs)
        _firstArrivalMs = arrivalMs;
    _trendWindow.emplace_back(double(arrivalMs - *_firstArrivalMs), _smoothedMs);
    if (_trendWindow.size() > kTrendWindow)
        _trendWindow.pop_front();
    double trend = _previousTrend;
    if (_trendWindow.size() >= kTrendMinGroups) {
        // The slope of the least-squares line through the window.
        double sumX = 0, sumY = 0;
        for (const auto& [x, y] : _trendWindow) {
            sumX += x;
            sumY += y;
        }
        const double meanX = sumX / double(_trendWindow.size()), meanY = sumY / double(_trendWindow.size());
        double num = 0, den = 0;
        for (const auto& [x, y] : _trendWindow) {
            num += (x - meanX) * (y - meanY);
            den += (x - meanX) * (x - meanX);
        }
        if (den > 0)
            trend = num / den;
    }
    detect(trend, sendDeltaMs, arrivalMs);
    if (queueStands(current)) {
        _usage = Usage::overusing;
        _queuedSinceUs = current.arrivedUs; // once per stretch of queue
    }
}

bool BandwidthEstimator::queueStands(const Group& group)
{
    // The least offset of the window, kept as a rising run.
    const std::int64_t offset = group.arrivedUs - group.lastSentUs;
    while (!_offsets.empty() && _offsets.back().second >= offset)
        _offsets.pop_back();
    _offsets.emplace_back(group.arrivedUs, offset);
    while (group.arrivedUs - _offsets.front().first > kOffsetWindowUs)
        _offsets.pop_front();
    if (offset - _offsets.front().second <= kQueueLimitUs) {
        _queuedSinceUs.reset();
        return false;
    }
    if (!_queuedSinceUs)
        _queuedSinceUs = group.arrivedUs;
    return group.arrivedUs - *_queuedSinceUs > kQueueStandsUs;
}

void BandwidthEstimator::detect(double trend, double sendDeltaMs, std::int64_t arrivalMs)
{
    const double modified = double(std::min(_deltas, kMaxDeltasCounted)) * trend * kTrendGain;
    if (modified > _threshold) {
        _overusingMs = _overusingMs < 0 ? sendDeltaMs / 2 : _overusingMs + sendDeltaMs;
        ++_overuseCount;
        if (_overusingMs > kOveruseMs && _overuseCount > 1 && trend >= _previousTrend) {
            _usage = Usage::overusing;
            _overusingMs = 0;
            _overuseCount = 0;
        }
    } else if (modified < -_threshold) {
        _overusingMs = -1;
        _overuseCount = 0;
        _usage = Usage::underusing;
    } else {
        _overusingMs = -1;
        _overuseCount = 0;
        _usage = Usage::normal;
    }
    _previousTrend = trend;

    if (!_lastThresholdUpdateMs)
        _lastThresholdUpdateMs = arrivalMs;
    const double magnitude = std::abs(modified);
    if (magnitude > _threshold + kThresholdMaxOffset) {
        _lastThresholdUpdateMs = arrivalMs;
        return;
    }
    const double k = magnitude < _threshold ? kThresholdDown : kThresholdUp;
    const double dt = double(std::min<std::int64_t>(arrivalMs - *_lastThresholdUpdateMs, 100));
    _threshold = std::clamp(_threshold + k * (magnitude - _threshold) * dt, kThresholdMin, kThresholdMax);
    _lastThresholdUpdateMs = arrivalMs;
}

void BandwidthEstimator::updateReceived(std::int64_t arrivedUs, int size)
{
    _arrivals.emplace_back(arrivedUs, size);
    while (!_arrivals.empty() && arrivedUs - _arrivals.front().first > kReceivedWindowUs)
        _arrivals.pop_front();
    const std::int64_t span = arrivedUs - _arrivals.front().first;
    if (span < kReceivedMinSpanUs)
        return;
    std::int64_t bytes = 0;
    for (const auto& [at, n] : _arrivals)
        bytes += n;
    _received = bytes * 8 * 1'000'000 / span;
}

void BandwidthEstimator::updateDelayBased(std::int64_t nowMs)
{
    const std::int64_t dtMs = _lastChangeMs ? std::clamp<std::int64_t>(nowMs - *_lastChangeMs, 0, 1000) : 0;
    _lastChangeMs = nowMs;
    switch (_usage) {
    case Usage::overusing: _state = State::decrease; break;
    case Usage::underusing: _state = State::hold; break; // the queue drains
    case Usage::normal:
        if (_state == State::hold)
            _state = State::increase;
        break;
    }
    const std::optional<double> receivedKbps =
        _received ? std::optional<double>(double(*_received) / 1000.0) : std::nullopt;
    if (_state == State::increase) {
        if (_capacityKbps && receivedKbps) {
            const double sigma = std::sqrt(_capacityVar * *_capacityKbps);
            if (*receivedKbps > *_capacityKbps + 3 * sigma)
                _capacityKbps.reset(); // the link grew: search again
        }
        const bool probing = _capacityKbps && _capacityAtMs && nowMs - *_capacityAtMs > kCapacityKeptMs;
        double next = double(_delayBased);
        if (!_capacityKbps)
            next *= std::pow(kMultiplicativeGrowth, double(dtMs) / 1000.0);
        else if (probing)
            next = std::max(next + kAdditiveBpsPerSecond * double(dtMs) / 1000.0,
                            next * std::pow(kProbingGrowth, double(dtMs) / 1000.0));
        else
            next += kAdditiveBpsPerSecond * double(dtMs) / 1000.0;
        // No further than well above what actually flows: a sender that
        // sends less than it may (a still picture) learns nothing of the
        // link by that.
        if (_received)
            next = std::min(next, std::max(double(_delayBased), 1.5 * double(*_received) + 10'000));
        _delayBased = std::min<std::int64_t>(std::int64_t(next), _max);
    } else if (_state == State::decrease) {
        if (receivedKbps) {
            std::int64_t next = std::int64_t(kDecreaseFactor * *receivedKbps * 1000.0);
            if (next > _delayBased && _capacityKbps)
                next = std::int64_t(kDecreaseFactor * *_capacityKbps * 1000.0);
            _delayBased = std::min(_delayBased, next);
            linkFilled(nowMs, *receivedKbps);
        } else {
            _delayBased = std::int64_t(kDecreaseFactor * double(_delayBased));
        }
        _state = State::hold;
    }
    _delayBased = std::clamp(_delayBased, _min, _max);
}

// Where the link filled: its capacity, averaged. A rate far below the
// average starts it afresh: the link shrank, or the first reading took in
// what arrived before it filled.
void BandwidthEstimator::linkFilled(std::int64_t nowMs, double receivedKbps)
{
    if (!_capacityKbps || receivedKbps < *_capacityKbps - 3 * std::sqrt(_capacityVar * *_capacityKbps)) {
        _capacityKbps = receivedKbps;
    } else {
        const double error = *_capacityKbps - receivedKbps;
        _capacityKbps = 0.95 * *_capacityKbps + 0.05 * receivedKbps;
        _capacityVar = std::clamp(0.95 * _capacityVar + 0.05 * error * error / *_capacityKbps, 0.4, 2.5);
    }
    _capacityAtMs = nowMs;
}

void BandwidthEstimator::updateLossBased(std::int64_t nowMs, int lost, int total)
{
    if (total > 0)
        _lossWindow.emplace_back(nowMs, lost, total);
    while (!_lossWindow.empty() && nowMs - std::get<0>(_lossWindow.front()) > kLossWindowMs)
        _lossWindow.pop_front();
    int lostSum = 0, totalSum = 0;
    for (const auto& [at, l, t] : _lossWindow) {
        lostSum += l;
        totalSum += t;
    }
    const std::int64_t dtMs = _lastLossUpdateMs ? std::clamp<std::int64_t>(nowMs - *_lastLossUpdateMs, 0, 1000) : 0;
    _lastLossUpdateMs = nowMs;
    if (totalSum < kLossMinPackets)
        return;
    _loss = double(lostSum) / double(totalSum);
    if (_loss > kLossHigh) {
        if (!_lastLossDecreaseMs || nowMs - *_lastLossDecreaseMs >= kLossDecreaseGapMs) {
            // Down by half the share lost, and at once to just under what
            // arrives when that is less: a queue that overflows loses what
            // is sent beyond its rate, and must drain.
            std::int64_t next = std::int64_t(double(_target) * (1 - 0.5 * _loss));
            if (_received)
                next = std::min(next, std::int64_t(kDecreaseFactor * double(*_received)));
            _lossBased = std::max(_min, next);
            _lastLossDecreaseMs = nowMs;
            // A link that drops this much is full: the delay-based part
            // starts again from here, close to what it carries.
            _delayBased = std::min(_delayBased, _lossBased);
            _state = State::hold;
            if (_received)
                linkFilled(nowMs, double(*_received) / 1000.0);
            // The next decrease needs losses of its own: those counted so
            // far were sent at the old rate, and a queue that overflowed
            // then would otherwise take the rate down again and again, to
            // far below what the link carries.
            _lossWindow.clear();
        }
    } else if (_loss < kLossLow) {
        _lossBased = std::min<std::int64_t>(
            _max, std::int64_t(double(_lossBased) * std::pow(kMultiplicativeGrowth, double(dtMs) / 1000.0)));
    }
}

} // namespace lumen::rtc::detail

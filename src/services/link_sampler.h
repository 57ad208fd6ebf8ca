#pragma once
// The throughput sampler shared by both services: once a second it reads the
// peer connection's statistics and publishes an RtcStats sample.
#include "models/rtc_stats.h"
#include "rtc/rtc.h"

#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace lumen {

enum class SamplerSide { sender, receiver };

// State of one running sampler; fresh at every start.
struct SamplerState {
    std::int64_t lastBytes = 0;
    std::int64_t lastTimeMs = 0;
};

// One tick's arithmetic: sums the video bytes of the side's RTP reports,
// takes the frame rate, computes KiB/s against the previous tick and
// advances the state.
RtcStatsPtr computeSample(SamplerSide side, const std::vector<rtc::StatsReport>& reports,
                          SamplerState& state, std::int64_t nowMs);

// The sender's tick over several connections that send the one capture
// (one per viewer): the sum of their send rates, each counted against that
// connection's own previous tick (a connection seen for the first time adds
// nothing yet; one that is gone simply drops out), and the capture's frame
// rate (the highest any of them reports). No connection: a zero-rate sample.
struct ConnectionReports {
    const void* connection; // identity only
    std::vector<rtc::StatsReport> reports;
    std::int64_t atMs; // when they arrived
};
struct SenderSamplerState {
    std::map<const void*, SamplerState> perConnection;
};
RtcStatsPtr computeSenderSample(const std::vector<ConnectionReports>& connections, SenderSamplerState& state);

// Starts a one-second sampler owned by `owner` and returns its timer, which the
// service stores in its _statsTimer. Each tick reads pc(); with none it does
// nothing. A tick whose statistics arrive after its timer was deleted (the
// sampler stopped or restarted) publishes nothing.
QTimer* startLinkSampler(QObject* owner, SamplerSide side,
                         std::function<rtc::PeerConnectionPtr()> pc, ObservableStats* stats,
                         std::function<std::int64_t()> nowMs = {});
// The sender's sampler over the connections that pcs() gives at each tick.
QTimer* startSenderSampler(QObject* owner, std::function<std::vector<rtc::PeerConnectionPtr>()> pcs,
                           ObservableStats* stats, std::function<std::int64_t()> nowMs = {});

} // namespace lumen

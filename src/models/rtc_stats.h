#pragma once
// One link sample: throughput in KiB per second and the frame rate.
#include "models/observable.h"

#include <QString>
#include <cstdint>
#include <memory>

namespace lumen {

class RtcStats {
public:
    RtcStats(double sendKbps, double recvKbps, std::int64_t fps)
        : sendKbps(sendKbps), recvKbps(recvKbps), fps(fps) {}

    const double sendKbps;
    const double recvKbps;
    const std::int64_t fps;

    // "RtcStats(send=<send> KB/s, recv=<recv> KB/s, fps=<fps>)"
    QString toString() const;

    // Fixed point with one decimal, rounded to the nearest tenth of the exact
    // value, an exact tie away from zero (12.25 -> "12.3"); NaN and the
    // infinities give "0.0".
    static QString formatKbps(double value);

    // The one shared zero sample (0.0, 0.0, 0).
    static const std::shared_ptr<const RtcStats>& zero();
};

using RtcStatsPtr = std::shared_ptr<const RtcStats>;
using ObservableStats = Observable<RtcStatsPtr>;

inline RtcStatsPtr makeStats(double sendKbps, double recvKbps, std::int64_t fps)
{
    return std::make_shared<const RtcStats>(sendKbps, recvKbps, fps);
}

} // namespace lumen

#include "models/rtc_stats.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace lumen {

QString RtcStats::formatKbps(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0.0");
    const bool negative = value < 0;
    const double magnitude = std::fabs(value);
    if (magnitude >= 4503599627370496.0) { // 2^52: no fraction left, printf is exact
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.1f", value);
        return QString::fromLatin1(buf);
    }
    // magnitude = mantissa * 2^-shift exactly, with a 53-bit integer mantissa.
    // The tenths, mantissa * 10 * 2^-shift, are then split into whole part and
    // remainder in integer arithmetic, so the tie test sees the exact value
    // (no reliance on an extended long double).
    std::uint64_t n = 0;
    if (magnitude > 0) {
        int exponent = 0;
        const double fraction = std::frexp(magnitude, &exponent); // [0.5, 1)
        const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        const int shift = 53 - exponent; // >= 1 below 2^52
        if (shift <= 60) { // otherwise the tenths are below 1/8: n stays 0
            const std::uint64_t tenths = mantissa * 10; // < 2^57
            n = tenths >> shift;
            const std::uint64_t remainder = tenths & ((std::uint64_t{1} << shift) - 1);
            if (remainder >= (std::uint64_t{1} << (shift - 1)))
                ++n; // nearest tenth, an exact tie away from zero
        }
    }
    return QStringLiteral("%1%2.%3")
        .arg(negative && n != 0 ? QStringLiteral("-") : QString())
        .arg(n / 10)
        .arg(n % 10);
}

QString RtcStats::toString() const
{
    return QStringLiteral("RtcStats(send=%1 KB/s, recv=%2 KB/s, fps=%3)")
        .arg(formatKbps(sendKbps), formatKbps(recvKbps))
        .arg(fps);
}

const std::shared_ptr<const RtcStats>& RtcStats::zero()
{
    static const auto sample = std::make_shared<const RtcStats>(0.0, 0.0, 0);
    return sample;
}

} // namespace lumen

#include "models/rtc_stats.h"

#include <cmath>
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
    // magnitude * 10 needs at most 57 significant bits: exact in the 64-bit
    // mantissa of long double, so the tie test below sees the exact value.
    const long double tenths = static_cast<long double>(magnitude) * 10.0L;
    long double whole = std::floor(tenths);
    if (tenths - whole >= 0.5L)
        whole += 1.0L;
    const auto n = static_cast<unsigned long long>(whole);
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

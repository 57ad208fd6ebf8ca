#pragma once
// The time pattern (time_pattern.h) read back off a received picture.
#include "time_pattern.h"

#include <QImage>
#include <cstdint>

namespace timepattern {

// The clock shown in `frame`, put back against `nowMs`; false when the
// frame is too small or the pattern does not check.
inline bool readFrame(const QImage& frame, std::uint64_t nowMs, std::uint64_t& shownMs)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < kBits; ++i) {
        const int x = kX + i * kBlock + kBlock / 2;
        const int y = kY + kBlock / 2;
        if (x >= frame.width() || y >= frame.height())
            return false;
        bits = (bits << 1) | (qGray(frame.pixel(x, y)) > 128 ? 1 : 0);
    }
    return decode(bits, nowMs, shownMs);
}

} // namespace timepattern

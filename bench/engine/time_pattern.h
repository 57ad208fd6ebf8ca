#pragma once
// The wall clock drawn on the screen as a row of black and white blocks:
// 40 bits of milliseconds, then an 8-bit check, most significant bit first.
#include <cstdint>

namespace timepattern {

constexpr int kBits = 48;
constexpr int kBlock = 24; // pixels per side
constexpr int kX = 64, kY = 64; // top-left corner of the row

inline std::uint64_t encode(std::uint64_t ms)
{
    const std::uint64_t value = ms & ((std::uint64_t(1) << 40) - 1);
    std::uint8_t check = 0xA5;
    for (int i = 0; i < 5; ++i)
        check ^= std::uint8_t(value >> (8 * i));
    return (value << 8) | check;
}

// Decodes the 48 bits read from the screen; false when the check fails.
inline bool decode(std::uint64_t bits, std::uint64_t nowMs, std::uint64_t& ms)
{
    const std::uint64_t value = bits >> 8;
    std::uint8_t check = 0xA5;
    for (int i = 0; i < 5; ++i)
        check ^= std::uint8_t(value >> (8 * i));
    if (check != std::uint8_t(bits & 0xff))
        return false;
    // Put back the high bits of the clock (the pattern wraps every 35 years).
    const std::uint64_t mask = (std::uint64_t(1) << 40) - 1;
    ms = (nowMs & ~mask) | value;
    if (ms > nowMs + 1000)
        ms -= mask + 1;
    return true;
}

} // namespace timepattern

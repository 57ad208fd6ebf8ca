#pragma once
// Bilinear downscaling of 8-bit picture planes by factors between 1 and 2,
// the factors between a captured or decoded picture and the window it is
// shown in. libyuv's bilinear scaler spends most of its time in its column
// filter (about 1.4 ms a 1080p I420 picture at 1176x661); this one blends
// rows with one multiply-add per pair of bytes and takes the source pixels
// of sixteen output pixels with one byte shuffle: 0.25 ms.
#include <cstdint>
#include <vector>

namespace lumen::rtc::detail {

// What a scaler keeps between pictures of the same sizes.
class PlaneScaler {
public:
    // Scales src (srcW x srcH) into dst (dstW x dstH); false, with nothing
    // written, for what it does not do (a factor outside 1 to 2 in either
    // direction, a processor without AVX2), which is left to the caller.
    bool scale(const std::uint8_t* src, int srcStride, int srcW, int srcH, std::uint8_t* dst, int dstStride,
               int dstW, int dstH);

private:
    void plan(int srcW, int dstW);

    int _srcW = 0, _dstW = 0;
    bool _usable = false;
    std::vector<std::int32_t> _index;   // per output column: its left source column
    std::vector<std::uint16_t> _weight; // per output column: the two source weights (of 64), as bytes
    std::vector<std::int32_t> _base;    // per half block of 8 columns: where its source bytes start
    std::vector<std::uint8_t> _shuffle; // per half block: which source byte goes where
    std::vector<std::uint8_t> _row;     // a source row interpolated between two rows
};

} // namespace lumen::rtc::detail

// Downscaling a picture plane by factors between 1 and 2: every output
// pixel, in the vector blocks and at the right edge alike, is the bilinear
// sample at its centre-aligned position; other factors are left to the
// caller.
#include "rtc/plane_scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using lumen::rtc::detail::PlaneScaler;

namespace {

struct Size {
    int w, h;
};

// The sample of output pixel `out` along a side: the source pixel left of
// (out + 0.5) * src / dst - 0.5 and the fraction towards the next, in 16.16
// fixed point, clamped to the source.
void sampleOf(int out, int src, int dst, int& index, int& fraction)
{
    const std::int64_t step = (std::int64_t(src) << 16) / dst;
    std::int64_t at = step / 2 - 32768 + out * step;
    at = std::max<std::int64_t>(0, std::min<std::int64_t>(at, std::int64_t(src - 1) << 16));
    index = int(at >> 16);
    fraction = index >= src - 1 ? 0 : int(at & 0xffff);
    index = std::min(index, src - 1);
}

// Rows blended with a fraction of 128, then columns with a fraction of 64.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, int stride, Size in, Size out)
{
    std::vector<std::uint8_t> dst(size_t(out.w) * out.h);
    for (int y = 0; y < out.h; ++y) {
        int j, fy;
        sampleOf(y, in.h, out.h, j, fy);
        fy >>= 9;
        std::vector<int> row(size_t(in.w));
        for (int x = 0; x < in.w; ++x) {
            const int a = src[size_t(j) * stride + x];
            const int b = fy ? src[size_t(j + 1) * stride + x] : a;
            row[size_t(x)] = (a * (128 - fy) + b * fy + 64) >> 7;
        }
        for (int x = 0; x < out.w; ++x) {
            int i, fx;
            sampleOf(x, in.w, out.w, i, fx);
            fx >>= 10;
            const int right = fx ? row[size_t(i + 1)] : row[size_t(i)];
            dst[size_t(y) * out.w + x] = std::uint8_t((row[size_t(i)] * (64 - fx) + right * fx + 32) >> 6);
        }
    }
    return dst;
}

} // namespace

TEST(PlaneScale, EveryPixelIsTheBilinearSampleAtItsPosition)
{
    const struct {
        Size in, out;
    } cases[] = {
        {{1920, 1080}, {1176, 661}}, // a 1080p capture in the window
        {{960, 540}, {588, 331}},    // its chroma
        {{643, 361}, {400, 225}},    // odd sizes
        {{64, 64}, {32, 32}},        // halved exactly
        {{101, 50}, {100, 49}},      // hardly scaled
        {{1280, 720}, {1280, 700}},  // rows only
        {{30, 20}, {17, 11}},        // narrower than a block: the edge path only
    };
    std::srand(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.w << "x" << c.in.h << " -> " << c.out.w << "x" << c.out.h);
        const int stride = c.in.w + 13; // rows wider than the picture
        std::vector<std::uint8_t> src(size_t(stride) * c.in.h);
        for (auto& p : src)
            p = std::uint8_t(std::rand());
        const int dstStride = c.out.w + 5;
        std::vector<std::uint8_t> dst(size_t(dstStride) * c.out.h, 0xee);
        PlaneScaler scaler;
        ASSERT_TRUE(scaler.scale(src.data(), stride, c.in.w, c.in.h, dst.data(), dstStride, c.out.w, c.out.h));
        const auto want = reference(src, stride, c.in, c.out);
        int wrong = 0;
        for (int y = 0; y < c.out.h; ++y) {
            for (int x = 0; x < c.out.w; ++x)
                wrong += dst[size_t(y) * dstStride + x] != want[size_t(y) * c.out.w + x];
            for (int x = c.out.w; x < dstStride; ++x)
                wrong += dst[size_t(y) * dstStride + x] != 0xee; // nothing written past the row
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A ramp stays a ramp: the samples sit at the pixel centres, so a left to
// right ramp of 0..255 over 256 pixels halved gives the mean of each pair.
TEST(PlaneScale, SamplesAtThePixelCentres)
{
    std::vector<std::uint8_t> src(256 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 256; ++x)
            src[size_t(y) * 256 + x] = std::uint8_t(x);
    std::vector<std::uint8_t> dst(128 * 2);
    PlaneScaler scaler;
    ASSERT_TRUE(scaler.scale(src.data(), 256, 256, 4, dst.data(), 128, 128, 2));
    for (int x = 0; x < 128; ++x)
        EXPECT_EQ(int(dst[size_t(x)]), 2 * x + 1) << "column " << x; // (2x + 2x+1) / 2, rounded up
}

TEST(PlaneScale, LeavesOtherFactorsToTheCaller)
{
    std::vector<std::uint8_t> src(400 * 300, 1), dst(400 * 300, 0);
    PlaneScaler scaler;
    EXPECT_FALSE(scaler.scale(src.data(), 400, 400, 300, dst.data(), 400, 199, 150)); // more than halved
    EXPECT_FALSE(scaler.scale(src.data(), 400, 200, 150, dst.data(), 400, 400, 300)); // enlarged
    EXPECT_FALSE(scaler.scale(src.data(), 400, 400, 300, dst.data(), 400, 400, 300)); // the same size
    EXPECT_EQ(dst, std::vector<std::uint8_t>(400 * 300, 0));
}

#include "rtc/plane_scale.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define LUMEN_SCALE_AVX2 1
#endif

namespace lumen::rtc::detail {

namespace {

// Output pixel x samples the source at (x + 0.5) * src / dst - 0.5 (pixel
// centres line up), in 16.16 fixed point, clamped to the source; the left
// pixel and the fraction towards the next one. The last pixel has no next
// one: it is taken whole.
struct Sample {
    int index;
    int fraction; // of 65536
};

Sample sampleAt(int out, int src, int dst)
{
    const std::int64_t step = (std::int64_t(src) << 16) / dst;
    std::int64_t at = step / 2 - 32768 + out * step;
    at = std::clamp<std::int64_t>(at, 0, std::int64_t(src - 1) << 16);
    const int index = int(at >> 16);
    if (index >= src - 1)
        return {src - 1, 0};
    return {index, int(at & 0xffff)};
}

#if LUMEN_SCALE_AVX2
bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// (a * (128 - f) + b * f + 64) / 128 across a row, f from 1 to 127: both
// weights fit a signed byte, so that one multiply-add makes each sum.
__attribute__((target("avx2"))) void interpolateRows(const std::uint8_t* a, const std::uint8_t* b, int f,
                                                     std::uint8_t* out, int width)
{
    const __m256i weights = _mm256_set1_epi16(std::int16_t((128 - f) | (f << 8)));
    const __m256i half = _mm256_set1_epi16(64);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), weights);
        __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), weights);
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, half), 7);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, half), 7);
        // The unpacks and the pack work within each 128-bit lane, so the
        // bytes come back in their order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(lo, hi));
    }
    for (; x < width; ++x)
        out[x] = std::uint8_t((a[x] * (128 - f) + b[x] * f + 64) >> 7);
}

// Sixteen output pixels at a time: each half block's source bytes (at most
// sixteen from its base, for a factor of at most 2) are loaded into one
// 128-bit lane, shuffled into (left, right) pairs and weighted.
__attribute__((target("avx2"))) void scaleRow(const std::uint8_t* src, std::uint8_t* dst, int dstW,
                                              const std::int32_t* index, const std::uint16_t* weight,
                                              const std::int32_t* base, const std::uint8_t* shuffle, int blocks)
{
    const __m256i half = _mm256_set1_epi16(32);
    int x = 0;
    for (int b = 0; b < blocks; ++b, x += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[2 * b]));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[2 * b + 1]));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i pairs =
            _mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle + 32 * b)));
        __m256i r = _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + x)));
        r = _mm256_srli_epi16(_mm256_add_epi16(r, half), 6);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm256_castsi256_si128(packed));
    }
    for (; x < dstW; ++x) {
        const int i = index[x], f = weight[x] >> 8;
        dst[x] = std::uint8_t((src[i] * (64 - f) + src[i + (f ? 1 : 0)] * f + 32) >> 6);
    }
}
#endif

} // namespace

void PlaneScaler::plan(int srcW, int dstW)
{
    _srcW = srcW;
    _dstW = dstW;
    _index.resize(size_t(dstW));
    _weight.resize(size_t(dstW));
    for (int x = 0; x < dstW; ++x) {
        const Sample s = sampleAt(x, srcW, dstW);
        const int f = s.fraction >> 10; // of 64: the weights must fit a signed byte
        _index[size_t(x)] = s.index;
        _weight[size_t(x)] = std::uint16_t((64 - f) | (f << 8));
    }
    _base.clear();
    _shuffle.clear();
    // Whole blocks while their source bytes lie inside the row; the rest
    // (the right edge) pixel by pixel.
    for (int x = 0; x + 16 <= dstW; x += 16) {
        bool fits = true;
        for (int h = 0; h < 2; ++h) {
            const int from = _index[size_t(x + 8 * h)];
            fits = fits && from + 16 <= srcW && _index[size_t(x + 8 * h + 7)] + 1 - from <= 15;
        }
        if (!fits)
            break;
        for (int h = 0; h < 2; ++h) {
            const int from = _index[size_t(x + 8 * h)];
            _base.push_back(from);
            for (int k = 0; k < 8; ++k) {
                const int at = _index[size_t(x + 8 * h + k)] - from;
                _shuffle.push_back(std::uint8_t(at));
                _shuffle.push_back(std::uint8_t(at + 1));
            }
        }
    }
}

bool PlaneScaler::scale(const std::uint8_t* src, int srcStride, int srcW, int srcH, std::uint8_t* dst,
                        int dstStride, int dstW, int dstH)
{
#if LUMEN_SCALE_AVX2
    if (!hasAvx2() || dstW < 1 || dstH < 1 || srcW < dstW || srcW > 2 * dstW || srcH < dstH || srcH > 2 * dstH
        || (srcW == dstW && srcH == dstH))
        return false;
    if (srcW != _srcW || dstW != _dstW)
        plan(srcW, dstW);
    _row.resize(size_t(srcW));
    const int blocks = int(_base.size() / 2);
    for (int y = 0; y < dstH; ++y) {
        const Sample s = sampleAt(y, srcH, dstH);
        const std::uint8_t* top = src + std::ptrdiff_t(s.index) * srcStride;
        const int f = s.fraction >> 9; // of 128
        const std::uint8_t* row = top;
        if (f) {
            interpolateRows(top, top + srcStride, f, _row.data(), srcW);
            row = _row.data();
        }
        scaleRow(row, dst + std::ptrdiff_t(y) * dstStride, dstW, _index.data(), _weight.data(), _base.data(),
                 _shuffle.data(), blocks);
    }
    return true;
#else
    (void)src, (void)srcStride, (void)srcW, (void)srcH, (void)dst, (void)dstStride, (void)dstW, (void)dstH;
    return false;
#endif
}

} // namespace lumen::rtc::detail

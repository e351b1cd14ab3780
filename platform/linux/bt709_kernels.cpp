#include "platform/bt709_kernels.h"

#include <algorithm>

#include <immintrin.h>

namespace vesko {

namespace {

// BT.709 (Kr 0.2126, Kb 0.0722) scaled to 219 luma and 224 chroma steps, in 1/32768 so
// that each fits the 16-bit multipliers of the vector code. The chroma rows sum to 0, so
// grey keeps Cb = Cr = 128 exactly.
constexpr int16_t kYr = 5983, kYg = 20127, kYb = 2032;
constexpr int16_t kUr = -3298, kUg = -11094, kUb = 14392;
constexpr int16_t kVr = 14392, kVg = -13072, kVb = -1320;
constexpr int kShift = 15;
constexpr int32_t kLumaBias = (16 << kShift) + (1 << (kShift - 1));
// Chroma works on the sum of four pixels: two more bits of shift.
constexpr int32_t kChromaBias = (128 << (kShift + 2)) + (1 << (kShift + 1));

void luma_row(const uint8_t* __restrict bgra, uint8_t* __restrict y, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        const int32_t b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
        y[x] = static_cast<uint8_t>((kYr * r + kYg * g + kYb * b + kLumaBias) >> kShift);
    }
}

// pairs chroma samples from the two rows' first 2 * pairs pixels.
void chroma_row(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict uv,
                uint32_t pairs) {
    for (uint32_t x = 0; x < pairs; ++x) {
        const uint8_t* t = top + 8 * x;
        const uint8_t* d = bottom + 8 * x;
        const int32_t b = t[0] + t[4] + d[0] + d[4];
        const int32_t g = t[1] + t[5] + d[1] + d[5];
        const int32_t r = t[2] + t[6] + d[2] + d[6];
        uv[2 * x] = static_cast<uint8_t>((kUr * r + kUg * g + kUb * b + kChromaBias) >> (kShift + 2));
        uv[2 * x + 1] = static_cast<uint8_t>((kVr * r + kVg * g + kVb * b + kChromaBias) >> (kShift + 2));
    }
}

// ---- AVX2: 32 pixels a step, the same arithmetic as the plain loops

#define VESKO_AVX2 __attribute__((target("avx2")))

// The luma of 8 pixels as 8 int32 in pixel order: 16-bit pixels times (b, g, r, 0)
// summed in pairs, then the pairs of each pixel added.
VESKO_AVX2 inline __m256i luma8(__m256i bgra, __m256i coeff, __m256i bias) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(bgra, zero), coeff);  // pixels 0 1 | 4 5
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(bgra, zero), coeff);  // pixels 2 3 | 6 7
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), bias), kShift);
}

VESKO_AVX2 uint32_t luma_row_avx2(const uint8_t* bgra, uint8_t* y, uint32_t width) {
    const __m256i coeff = _mm256_setr_epi16(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
    const __m256i bias = _mm256_set1_epi32(kLumaBias);
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const auto* p = reinterpret_cast<const __m256i*>(bgra + 4 * x);
        const __m256i a = luma8(_mm256_loadu_si256(p), coeff, bias);
        const __m256i b = luma8(_mm256_loadu_si256(p + 1), coeff, bias);
        const __m256i c = luma8(_mm256_loadu_si256(p + 2), coeff, bias);
        const __m256i d = luma8(_mm256_loadu_si256(p + 3), coeff, bias);
        // packs works within 128-bit lanes; the permutes put the pixels back in order.
        const __m256i ab = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        const __m256i cd = _mm256_permute4x64_epi64(_mm256_packs_epi32(c, d), 0xD8);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(ab, cd), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
    }
    return x;
}

// Cb and Cr of the four 2x2 blocks of 8 columns of two rows, as int32
// [Cb0 Cb1 Cr0 Cr1 | Cb2 Cb3 Cr2 Cr3] shifted into range.
VESKO_AVX2 inline __m256i chroma8(__m256i top, __m256i bottom, __m256i u_coeff, __m256i v_coeff, __m256i bias) {
    const __m256i zero = _mm256_setzero_si256();
    // Columns summed over both rows: pixels 0 1 | 4 5 and 2 3 | 6 7.
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
    // Each pixel plus its neighbour: the block sums 01 | 45 and 23 | 67.
    const __m256i lo_pairs = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, 0x4E));
    const __m256i hi_pairs = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, 0x4E));
    const __m256i blocks = _mm256_blend_epi32(lo_pairs, hi_pairs, 0xCC);  // 01 23 | 45 67
    const __m256i u = _mm256_madd_epi16(blocks, u_coeff);
    const __m256i v = _mm256_madd_epi16(blocks, v_coeff);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(u, v), bias), kShift + 2);
}

VESKO_AVX2 uint32_t chroma_row_avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* uv, uint32_t pairs) {
    const __m256i u_coeff = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m256i v_coeff = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint32_t x = 0;  // in pairs; 16 pairs (32 pixels) a step
    for (; x + 16 <= pairs; x += 16) {
        const auto* t = reinterpret_cast<const __m256i*>(top + 8 * x);
        const auto* d = reinterpret_cast<const __m256i*>(bottom + 8 * x);
        __m256i c[4];
        for (int i = 0; i < 4; ++i) {
            // [Cb0 Cr0 Cb1 Cr1 | Cb2 Cr2 Cb3 Cr3] of this group of four blocks.
            c[i] = _mm256_shuffle_epi32(
                chroma8(_mm256_loadu_si256(t + i), _mm256_loadu_si256(d + i), u_coeff, v_coeff, bias), 0xD8);
        }
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
        // Four-byte groups (two blocks each) come out as 0 2 4 6 | 1 3 5 7.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * x), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return x;
}

// ---- NV12 to BGRA

// The inverse matrix, scaled by 2^14 for mulhrs on values pre-shifted by 7 (which
// leaves 6 fractional bits). Blue's 2.1124 does not fit, so it is 1 + 1.1124.
constexpr int16_t kRy = 19077;               // 1.164383 (luma)
constexpr int16_t kRv = 29372;               // 1.792741
constexpr int16_t kGu = -3494, kGv = -8731;  // -0.213249, -0.532909
constexpr int16_t kBu = 18226;               // 1.112402 (+ 1)
constexpr int kRgbFraction = 6;

VESKO_AVX2 inline __m256i clamp_rgb(__m256i scaled) {
    const __m256i value =
        _mm256_srai_epi16(_mm256_adds_epi16(scaled, _mm256_set1_epi16(1 << (kRgbFraction - 1))), kRgbFraction);
    return _mm256_min_epi16(_mm256_max_epi16(value, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

VESKO_AVX2 uint32_t bgra_row_avx2(const uint8_t* y, const uint8_t* uv, uint8_t* bgra, uint32_t width) {
    const __m128i pick_u = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m128i pick_v = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    const __m256i alpha = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
        const __m256i luma = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x))), _mm256_set1_epi16(16));
        const __m256i u =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(pairs, pick_u)), _mm256_set1_epi16(128));
        const __m256i v =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(pairs, pick_v)), _mm256_set1_epi16(128));
        const __m256i y_term = _mm256_mulhrs_epi16(_mm256_slli_epi16(luma, 7), _mm256_set1_epi16(kRy));
        const __m256i u7 = _mm256_slli_epi16(u, 7);
        const __m256i v7 = _mm256_slli_epi16(v, 7);
        const __m256i r = clamp_rgb(_mm256_adds_epi16(y_term, _mm256_mulhrs_epi16(v7, _mm256_set1_epi16(kRv))));
        const __m256i g =
            clamp_rgb(_mm256_adds_epi16(y_term, _mm256_adds_epi16(_mm256_mulhrs_epi16(u7, _mm256_set1_epi16(kGu)),
                                                                  _mm256_mulhrs_epi16(v7, _mm256_set1_epi16(kGv)))));
        const __m256i b = clamp_rgb(_mm256_adds_epi16(_mm256_adds_epi16(y_term, _mm256_slli_epi16(u, kRgbFraction)),
                                                      _mm256_mulhrs_epi16(u7, _mm256_set1_epi16(kBu))));
        const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        const __m256i ra = _mm256_or_si256(r, alpha);
        const __m256i lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
        const __m256i hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
        auto* out = reinterpret_cast<__m256i*>(bgra + 4 * size_t{x});
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}

#undef VESKO_AVX2

// The same arithmetic one pixel at a time.
int32_t mulhrs(int32_t a, int32_t b) { return (a * b + (1 << 14)) >> 15; }

uint8_t clamp_scalar(int32_t scaled) {
    return static_cast<uint8_t>(std::clamp((scaled + (1 << (kRgbFraction - 1))) >> kRgbFraction, 0, 255));
}

void bgra_row(const uint8_t* y, const uint8_t* uv, uint8_t* bgra, uint32_t from, uint32_t width) {
    for (uint32_t x = from; x < width; ++x) {
        const int32_t luma = mulhrs((y[x] - 16) * 128, kRy);
        const int32_t u = uv[x / 2 * 2] - 128, v = uv[x / 2 * 2 + 1] - 128;
        bgra[4 * x] = clamp_scalar(luma + u * 64 + mulhrs(u * 128, kBu));
        bgra[4 * x + 1] = clamp_scalar(luma + mulhrs(u * 128, kGu) + mulhrs(v * 128, kGv));
        bgra[4 * x + 2] = clamp_scalar(luma + mulhrs(v * 128, kRv));
        bgra[4 * x + 3] = 255;
    }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// The chroma of a last odd column: its two pixels count twice.
void chroma_edge(const uint8_t* top, const uint8_t* bottom, uint8_t* uv) {
    const int32_t b = 2 * (top[0] + bottom[0]);
    const int32_t g = 2 * (top[1] + bottom[1]);
    const int32_t r = 2 * (top[2] + bottom[2]);
    uv[0] = static_cast<uint8_t>((kUr * r + kUg * g + kUb * b + kChromaBias) >> (kShift + 2));
    uv[1] = static_cast<uint8_t>((kVr * r + kVg * g + kVb * b + kChromaBias) >> (kShift + 2));
}

void luma(const uint8_t* bgra, uint8_t* y, uint32_t width) {
    const uint32_t done = kHaveAvx2 ? luma_row_avx2(bgra, y, width) : 0;
    luma_row(bgra + 4 * done, y + done, width - done);
}

}  // namespace

void nv12_to_bgra_bt709(const ConstNv12View& source, uint32_t width, uint32_t height, uint8_t* bgra, size_t stride,
                        uint32_t first_row, uint32_t end_row) {
    end_row = std::min(end_row, height);
    for (uint32_t row = first_row; row < end_row; ++row) {
        const uint8_t* y = source.y + source.y_stride * row;
        const uint8_t* uv = source.uv + source.uv_stride * (row / 2);
        uint8_t* out = bgra + stride * row;
        const uint32_t done = kHaveAvx2 ? bgra_row_avx2(y, uv, out, width) : 0;
        bgra_row(y, uv, out, done, width);
    }
}

uint8_t bt709_luma(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((kYr * r + kYg * g + kYb * b + kLumaBias) >> kShift);
}

void bgra_to_nv12_bt709(const BgraView& source, const Nv12View& target, uint32_t first_row, uint32_t end_row) {
    end_row = std::min(end_row, source.height);
    const uint32_t pairs = source.width / 2;
    for (uint32_t row = first_row & ~1u; row < end_row; row += 2) {
        const uint8_t* top = source.pixels + source.stride * row;
        // An odd last row pairs with itself.
        const uint8_t* bottom = row + 1 < source.height ? top + source.stride : top;
        luma(top, target.y + target.y_stride * row, source.width);
        if (row + 1 < source.height) luma(bottom, target.y + target.y_stride * (row + 1), source.width);
        uint8_t* uv = target.uv + target.uv_stride * (row / 2);
        uint32_t done = kHaveAvx2 ? chroma_row_avx2(top, bottom, uv, pairs) : 0;
        chroma_row(top + 8 * done, bottom + 8 * done, uv + 2 * done, pairs - done);
        if (source.width % 2 != 0) chroma_edge(top + 8 * pairs, bottom + 8 * pairs, uv + 2 * pairs);
    }
}

}  // namespace vesko

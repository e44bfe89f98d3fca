#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "image/filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ikm {

namespace {

// Weights are 16-bit fixed point with 14 fraction bits, so the inner loops multiply 16-bit
// lanes (which every x86-64 vector unit has) into 32-bit sums; the weights of each output
// pixel are made to add up to exactly one.
constexpr int PRECISION_BITS = 14;
constexpr std::int32_t ROUND_HALF = 1 << (PRECISION_BITS - 1);

double sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

double keysCubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) {
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    }
    if (x < 2.0) {
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    }
    return 0.0;
}

// The taps of every output pixel along one axis: source index of the first tap, number of
// taps, and `taps` fixed-point weights per output pixel.
struct Kernel {
    int taps = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int16_t> weights;
};

Kernel makeKernel(int inSize, double in0, double in1, int outSize, ResampleFilter filter) {
    const double support0 = filter == ResampleFilter::Lanczos ? 3.0 : 2.0;
    double (*const kernel)(double) = filter == ResampleFilter::Lanczos ? lanczos3 : keysCubic;
    const double scale = (in1 - in0) / outSize;
    // Shrinking widens the kernel by the reduction factor.
    const double filterScale = std::max(scale, 1.0);
    const double support = support0 * filterScale;
    const double inverse = 1.0 / filterScale;

    Kernel k;
    k.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    k.first.resize(static_cast<std::size_t>(outSize));
    k.count.resize(static_cast<std::size_t>(outSize));
    k.weights.assign(static_cast<std::size_t>(outSize) * static_cast<std::size_t>(k.taps), 0);
    std::vector<double> w(static_cast<std::size_t>(k.taps));
    for (int xx = 0; xx < outSize; ++xx) {
        const double centre = in0 + (xx + 0.5) * scale;
        const int xmin = std::max(static_cast<int>(centre - support + 0.5), 0);
        const int xmax = std::min(static_cast<int>(centre + support + 0.5), inSize);
        const int n = std::min(std::max(xmax - xmin, 0), k.taps);
        double total = 0.0;
        for (int x = 0; x < n; ++x) {
            w[static_cast<std::size_t>(x)] = kernel((x + xmin - centre + 0.5) * inverse);
            total += w[static_cast<std::size_t>(x)];
        }
        std::int16_t* dst = &k.weights[static_cast<std::size_t>(xx) * static_cast<std::size_t>(k.taps)];
        int sum = 0;
        int largest = 0;
        for (int x = 0; x < n; ++x) {
            const double normal = total != 0.0 ? w[static_cast<std::size_t>(x)] / total : 0.0;
            const double fixed = std::clamp(std::round(normal * (1 << PRECISION_BITS)), -16384.0, 32767.0);
            dst[x] = static_cast<std::int16_t>(fixed);
            sum += dst[x];
            largest = dst[x] > dst[largest] ? x : largest;
        }
        // Rounding each weight may leave the sum a little off one: a flat image must stay flat.
        if (n > 0) {
            dst[largest] = static_cast<std::int16_t>(
                std::clamp(dst[largest] + (1 << PRECISION_BITS) - sum, -32768, 32767));
        }
        k.first[static_cast<std::size_t>(xx)] = xmin;
        k.count[static_cast<std::size_t>(xx)] = n;
    }
    return k;
}

std::uint8_t clip8(std::int32_t acc) {
    return static_cast<std::uint8_t>(std::clamp(acc >> PRECISION_BITS, 0, 255));
}

// Rows of pixels read in place: a whole image, or a part of one whose rows lie `stride` bytes
// apart.
class View {
public:
    explicit View(const Image& image)
        : data_(image.row(0)),
          stride_(image.stride()),
          width_(image.width()),
          height_(image.height()),
          mode_(image.mode()) {}
    explicit View(const ImagePart& part)
        : data_(part.image->row(part.rect.top) +
                static_cast<std::ptrdiff_t>(part.rect.left) * part.image->channels()),
          stride_(part.image->stride()),
          width_(part.rect.width()),
          height_(part.rect.height()),
          mode_(part.image->mode()) {}

    int width() const { return width_; }
    int height() const { return height_; }
    ImageMode mode() const { return mode_; }
    int channels() const { return channelCount(mode_); }
    // Bytes from one row to the next.
    std::size_t stride() const { return stride_; }
    // Bytes of pixels in a row.
    std::size_t rowBytes() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels());
    }
    const std::uint8_t* row(int y) const { return data_ + static_cast<std::size_t>(y) * stride_; }

private:
    const std::uint8_t* data_;
    std::size_t stride_;
    int width_;
    int height_;
    ImageMode mode_;
};

// Rows of pixels written in place: an image, or a region of a larger one.
class Target {
public:
    explicit Target(Image& image) : data_(image.row(0)), stride_(image.stride()) {}
    Target(Image& image, int x, int y)
        : data_(image.row(y) + static_cast<std::ptrdiff_t>(x) * image.channels()), stride_(image.stride()) {}
    Target(std::uint8_t* data, std::size_t stride) : data_(data), stride_(stride) {}

    std::size_t stride() const { return stride_; }
    std::uint8_t* row(int y) const { return data_ + static_cast<std::size_t>(y) * stride_; }
    // The region from row y on.
    Target from(int y) const { return {row(y), stride_}; }

private:
    std::uint8_t* data_;
    std::size_t stride_;
};

// Copies (or maps through lut) the rows of `in` into `out`.
void copyRows(const View& in, const Lut* lut, const Target& out) {
    for (int y = 0; y < in.height(); ++y) {
        if (lut) {
            mapBytes(in.row(y), out.row(y), in.rowBytes(), *lut);
        } else {
            std::memcpy(out.row(y), in.row(y), in.rowBytes());
        }
    }
}

// Rows [rowBegin, rowEnd) of `in` turned about the main diagonal: pixel (x, y) goes to
// (y - rowBegin, x) of `out`. Works in tiles so both sides stay in cache.
template <int C>
void transposed(const View& in, int rowBegin, int rowEnd, const Target& out) {
    constexpr int TILE = 64;
    for (int y0 = rowBegin; y0 < rowEnd; y0 += TILE) {
        const int y1 = std::min(rowEnd, y0 + TILE);
        for (int x0 = 0; x0 < in.width(); x0 += TILE) {
            const int x1 = std::min(in.width(), x0 + TILE);
            const std::uint8_t* src = in.row(y0) + static_cast<std::ptrdiff_t>(x0) * C;
            const std::size_t srcStride = in.stride();
            for (int x = x0; x < x1; ++x, src += C) {
                std::uint8_t* dst = out.row(x) + static_cast<std::ptrdiff_t>(y0 - rowBegin) * C;
                const std::uint8_t* s = src;
                for (int y = y0; y < y1; ++y, s += srcStride) {
                    for (int c = 0; c < C; ++c) {
                        *dst++ = s[c];
                    }
                }
            }
        }
    }
}

#if defined(__SSE2__)
// A 16 x 16 block of bytes turned about its diagonal: four rounds of interleaving, of bytes,
// then 16-, 32- and 64-bit lanes.
void transposeBlock16(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst,
                      std::size_t dstStride) {
    __m128i a[16];
    __m128i b[16];
    for (int i = 0; i < 16; ++i) {
        a[i] =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<std::size_t>(i) * srcStride));
    }
    for (int i = 0; i < 8; ++i) {  // b[2i]: columns 0-7 of rows 2i, 2i+1; b[2i+1]: columns 8-15
        b[2 * i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
    }
    for (int j = 0; j < 4; ++j) {  // a[4j + g]: columns 4g..4g+3 of rows 4j..4j+3
        a[4 * j] = _mm_unpacklo_epi16(b[4 * j], b[4 * j + 2]);
        a[4 * j + 1] = _mm_unpackhi_epi16(b[4 * j], b[4 * j + 2]);
        a[4 * j + 2] = _mm_unpacklo_epi16(b[4 * j + 1], b[4 * j + 3]);
        a[4 * j + 3] = _mm_unpackhi_epi16(b[4 * j + 1], b[4 * j + 3]);
    }
    for (int half = 0; half < 2; ++half) {  // b[8 half + 2g (+1)]: columns 4g, 4g+1 (4g+2, 4g+3), 8 rows
        for (int g = 0; g < 4; ++g) {
            b[8 * half + 2 * g] = _mm_unpacklo_epi32(a[8 * half + g], a[8 * half + 4 + g]);
            b[8 * half + 2 * g + 1] = _mm_unpackhi_epi32(a[8 * half + g], a[8 * half + 4 + g]);
        }
    }
    for (int k = 0; k < 8; ++k) {  // column pair k: rows 0-7 in b[k], rows 8-15 in b[8 + k]
        const __m128i even = _mm_unpacklo_epi64(b[k], b[8 + k]);
        const __m128i odd = _mm_unpackhi_epi64(b[k], b[8 + k]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(2 * k) * dstStride), even);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(2 * k + 1) * dstStride),
                         odd);
    }
}

// Grey: whole 16 x 16 blocks with the block transpose, the ragged right and bottom edges by
// the plain tiles.
void transposedGrey(const View& in, int rowBegin, int rowEnd, const Target& out) {
    const int w = in.width();
    const int fullRows = rowBegin + (rowEnd - rowBegin) / 16 * 16;
    const int fullCols = w / 16 * 16;
    for (int y0 = rowBegin; y0 < fullRows; y0 += 16) {
        for (int x0 = 0; x0 < fullCols; x0 += 16) {
            transposeBlock16(in.row(y0) + x0, in.stride(), out.row(x0) + (y0 - rowBegin), out.stride());
        }
    }
    const auto plain = [&](int ya, int yb, int xa, int xb) {
        for (int x = xa; x < xb; ++x) {
            std::uint8_t* dst = out.row(x);
            for (int y = ya; y < yb; ++y) {
                dst[y - rowBegin] = in.row(y)[x];
            }
        }
    };
    plain(rowBegin, fullRows, fullCols, w);
    plain(fullRows, rowEnd, 0, w);
}
#endif

// RGB, a run down a tile of the source into one output row: each pixel moved as one 4-byte word
// whose fourth byte the next pixel of the output row overwrites; the last pixel of each run moves
// as its three bytes, so nothing is written past it and no word is read past the end of the
// source.
void transposeRunRgb(const std::uint8_t* s, std::size_t srcStride, std::uint8_t* dst, int count) {
    // Counted by the output pointer: a row counter beside the two pointers was kept on the
    // stack, and its increment through memory set the loop's pace.
    std::uint8_t* const last = dst + static_cast<std::ptrdiff_t>(count - 1) * 3;
    for (; dst != last; s += srcStride, dst += 3) {
        std::uint32_t pixel;
        std::memcpy(&pixel, s, 4);
        std::memcpy(dst, &pixel, 4);
    }
    std::memcpy(dst, s, 3);
}

#if defined(__x86_64__)
// Four source rows of four pixels at x into four output rows (x .. x + 3) at column y: the
// twelve bytes of each row spread to four words, the 4 x 4 words turned by interleaving, and
// packed back to twelve bytes. Reads sixteen bytes of each source row (the caller leaves room)
// and writes twelve of each output row.
__attribute__((target("ssse3"))) void transposeBlock4Rgb(const std::uint8_t* src, std::size_t srcStride,
                                                         std::uint8_t* dst, std::size_t dstStride) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m128i r[4];
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<std::size_t>(i) * srcStride)),
            spread);
    }
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
    const __m128i t1 = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
    const __m128i c[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                          _mm_unpackhi_epi64(t2, t3)};
    for (int i = 0; i < 4; ++i) {
        const __m128i packed = _mm_shuffle_epi8(c[i], pack);
        std::uint8_t* out = dst + static_cast<std::size_t>(i) * dstStride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        const auto tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
        std::memcpy(out + 8, &tail, 4);
    }
}
#endif

void transposedRgb(const View& in, int rowBegin, int rowEnd, const Target& out) {
    constexpr int TILE = 64;
    const std::size_t srcStride = in.stride();
#if defined(__x86_64__)
    const std::size_t dstStride = out.stride();
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
    for (int y0 = rowBegin; y0 < rowEnd; y0 += TILE) {
        const int y1 = std::min(rowEnd, y0 + TILE);
#if defined(__x86_64__)
        // Rows in blocks of four; a block reads four bytes past its pixels, so the last two
        // pixels of a row are left to the runs.
        const int blockRows = ssse3 ? (y1 - y0) / 4 * 4 : 0;
#endif
        for (int x0 = 0; x0 < in.width(); x0 += TILE) {
            const int x1 = std::min(in.width(), x0 + TILE);
            int x = x0;
#if defined(__x86_64__)
            const int blockEnd = blockRows > 0 ? std::min(x1, in.width() - 2) : x0;
            for (; x + 4 <= blockEnd; x += 4) {
                for (int y = y0; y < y0 + blockRows; y += 4) {
                    transposeBlock4Rgb(in.row(y) + static_cast<std::ptrdiff_t>(x) * 3, srcStride,
                                       out.row(x) + static_cast<std::ptrdiff_t>(y - rowBegin) * 3, dstStride);
                }
                if (y0 + blockRows < y1) {
                    for (int k = 0; k < 4; ++k) {
                        transposeRunRgb(
                            in.row(y0 + blockRows) + static_cast<std::ptrdiff_t>(x + k) * 3, srcStride,
                            out.row(x + k) + static_cast<std::ptrdiff_t>(y0 + blockRows - rowBegin) * 3,
                            y1 - y0 - blockRows);
                    }
                }
            }
#endif
            for (; x < x1; ++x) {
                transposeRunRgb(in.row(y0) + static_cast<std::ptrdiff_t>(x) * 3, srcStride,
                                out.row(x) + static_cast<std::ptrdiff_t>(y0 - rowBegin) * 3, y1 - y0);
            }
        }
    }
}

void transposed(const View& in, int rowBegin, int rowEnd, const Target& out) {
#if defined(__SSE2__)
    if (in.channels() == 1) {
        transposedGrey(in, rowBegin, rowEnd, out);
        return;
    }
#endif
    if (in.channels() == 1) {
        transposed<1>(in, rowBegin, rowEnd, out);
    } else {
        transposedRgb(in, rowBegin, rowEnd, out);
    }
}

Image transposed(const View& in, int rowBegin, int rowEnd) {
    Image out(rowEnd - rowBegin, in.width(), in.mode(), Uninitialised{});
    transposed(in, rowBegin, rowEnd, Target(out));
    return out;
}

#if defined(__x86_64__)
// BLOCKS x 64 outputs of an AVX-512 row from i, as the AVX2 loop below, whose interleaving and
// packing work within 128-bit lanes, so the outputs keep their order; the blocks side by side
// share each pair's weights. `in` masks the outputs of a last, partial block.
template <int BLOCKS>
__attribute__((target("avx512f,avx512bw"))) inline void resampleBlocksAvx512(std::uint8_t* __restrict dst,
                                                                             const std::uint8_t* const* rows,
                                                                             const std::uint32_t* pairs,
                                                                             int pairCount, std::size_t i,
                                                                             __mmask64 in) {
    const __m512i zero = _mm512_setzero_si512();
    // Every lane, by a mask: the unmasked shift's undefined source trips a compiler warning.
    constexpr __mmask16 ALL16 = 0xFFFF;
    __m512i s[4 * BLOCKS];
    for (__m512i& sum : s) {
        sum = _mm512_set1_epi32(ROUND_HALF);
    }
    for (int p = 0; p < pairCount; ++p) {
        const __m512i weights = _mm512_set1_epi32(static_cast<int>(pairs[p]));
        for (int k = 0; k < BLOCKS; ++k) {
            const std::size_t at = i + static_cast<std::size_t>(64 * k);
            const __m512i a = _mm512_maskz_loadu_epi8(in, rows[2 * p] + at);
            const __m512i b = _mm512_maskz_loadu_epi8(in, rows[2 * p + 1] + at);
            const __m512i alo = _mm512_unpacklo_epi8(a, zero);
            const __m512i ahi = _mm512_unpackhi_epi8(a, zero);
            const __m512i blo = _mm512_unpacklo_epi8(b, zero);
            const __m512i bhi = _mm512_unpackhi_epi8(b, zero);
            __m512i* sum = s + 4 * k;
            sum[0] = _mm512_add_epi32(sum[0], _mm512_madd_epi16(_mm512_unpacklo_epi16(alo, blo), weights));
            sum[1] = _mm512_add_epi32(sum[1], _mm512_madd_epi16(_mm512_unpackhi_epi16(alo, blo), weights));
            sum[2] = _mm512_add_epi32(sum[2], _mm512_madd_epi16(_mm512_unpacklo_epi16(ahi, bhi), weights));
            sum[3] = _mm512_add_epi32(sum[3], _mm512_madd_epi16(_mm512_unpackhi_epi16(ahi, bhi), weights));
        }
    }
    for (int k = 0; k < BLOCKS; ++k) {
        const __m512i* sum = s + 4 * k;
        const __m512i lo = _mm512_packs_epi32(_mm512_maskz_srai_epi32(ALL16, sum[0], PRECISION_BITS),
                                              _mm512_maskz_srai_epi32(ALL16, sum[1], PRECISION_BITS));
        const __m512i hi = _mm512_packs_epi32(_mm512_maskz_srai_epi32(ALL16, sum[2], PRECISION_BITS),
                                              _mm512_maskz_srai_epi32(ALL16, sum[3], PRECISION_BITS));
        _mm512_mask_storeu_epi8(dst + i + static_cast<std::size_t>(64 * k), in, _mm512_packus_epi16(lo, hi));
    }
}

// A whole row: rows holds the taps two by two (an odd last one paired with a row at weight 0)
// and pairs their weights packed as the vector wants them; the last, partial block goes by
// masks, so every output is made here.
__attribute__((target("avx512f,avx512bw"))) void resampleRowAvx512(std::uint8_t* __restrict dst,
                                                                   const std::uint8_t* const* rows,
                                                                   const std::uint32_t* pairs, int pairCount,
                                                                   std::size_t n) {
    constexpr __mmask64 ALL = ~__mmask64{0};
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        resampleBlocksAvx512<2>(dst, rows, pairs, pairCount, i, ALL);
    }
    for (; i + 64 <= n; i += 64) {
        resampleBlocksAvx512<1>(dst, rows, pairs, pairCount, i, ALL);
    }
    if (i < n) {
        resampleBlocksAvx512<1>(dst, rows, pairs, pairCount, i, (__mmask64{1} << (n - i)) - 1);
    }
}

// The vector loop below on 32 outputs at a time, from output i; returns where it stopped. The byte and word
// interleaving works within each 128-bit half, and the packing at the end undoes it in the
// same halves, so the outputs come out in order.
__attribute__((target("avx2"))) std::size_t resampleRowAvx2(std::uint8_t* __restrict dst,
                                                            const std::uint8_t* const* rows,
                                                            const std::int16_t* w, int taps, std::size_t i,
                                                            std::size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        __m256i s0 = _mm256_set1_epi32(ROUND_HALF);
        __m256i s1 = s0;
        __m256i s2 = s0;
        __m256i s3 = s0;
        for (int t = 0; t < taps; t += 2) {
            const bool pair = t + 1 < taps;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + i));
            const __m256i b =
                pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t + 1] + i)) : zero;
            const std::uint32_t wb = pair ? static_cast<std::uint16_t>(w[t + 1]) : 0u;
            const __m256i weights =
                _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[t]) | (wb << 16)));
            const __m256i alo = _mm256_unpacklo_epi8(a, zero);
            const __m256i ahi = _mm256_unpackhi_epi8(a, zero);
            const __m256i blo = _mm256_unpacklo_epi8(b, zero);
            const __m256i bhi = _mm256_unpackhi_epi8(b, zero);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(alo, blo), weights));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(alo, blo), weights));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(ahi, bhi), weights));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(ahi, bhi), weights));
        }
        const __m256i lo =
            _mm256_packs_epi32(_mm256_srai_epi32(s0, PRECISION_BITS), _mm256_srai_epi32(s1, PRECISION_BITS));
        const __m256i hi =
            _mm256_packs_epi32(_mm256_srai_epi32(s2, PRECISION_BITS), _mm256_srai_epi32(s3, PRECISION_BITS));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_packus_epi16(lo, hi));
    }
    return i;
}
#endif

// The taps of one output row as the row loops read them: the rows and the weights, also packed
// two to a 32-bit word for the AVX-512 loop, where an odd last tap is paired with its own row
// at weight 0.
class Taps {
public:
    explicit Taps(int taps)
        : rows_(static_cast<std::size_t>(taps) + 1), pairs_(static_cast<std::size_t>(taps) / 2 + 1) {}

    // Sets the taps of one output row: `source(t)` gives row t of n.
    template <typename Source>
    void set(const std::int16_t* w, int n, Source&& source) {
        w_ = w;
        n_ = n;
        for (int t = 0; t < n; ++t) {
            rows_[static_cast<std::size_t>(t)] = source(t);
        }
        if (n > 0) {
            rows_[static_cast<std::size_t>(n)] = rows_[static_cast<std::size_t>(n - 1)];
        }
        for (int p = 0; 2 * p < n; ++p) {
            const std::uint32_t b = 2 * p + 1 < n ? static_cast<std::uint16_t>(w[2 * p + 1]) : 0u;
            pairs_[static_cast<std::size_t>(p)] = static_cast<std::uint16_t>(w[2 * p]) | (b << 16);
        }
    }
    const std::uint8_t* const* rows() const { return rows_.data(); }
    const std::int16_t* weights() const { return w_; }
    int count() const { return n_; }
    const std::uint32_t* pairs() const { return pairs_.data(); }
    int pairCount() const { return (n_ + 1) / 2; }

private:
    std::vector<const std::uint8_t*> rows_;
    std::vector<std::uint32_t> pairs_;
    const std::int16_t* w_ = nullptr;
    int n_ = 0;
};

// One output row of a vertical pass: dst[i] = clip((sum over taps t of rows[t][i] x w[t] +
// half) >> PRECISION_BITS) for i < n.
void resampleRow(std::uint8_t* __restrict dst, const Taps& taps, std::size_t n) {
    const std::uint8_t* const* rows = taps.rows();
    const std::int16_t* w = taps.weights();
    const int count = taps.count();
    std::size_t i = 0;
#if defined(__x86_64__)
    // Chosen at the call rather than by an ifunc resolver, which runs before a sanitizer's
    // runtime is ready.
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) {
        resampleRowAvx512(dst, rows, taps.pairs(), taps.pairCount(), n);
        return;
    }
    if (avx2) {
        i = resampleRowAvx2(dst, rows, w, count, i, n);
    }
#endif
#if defined(__SSE2__)
    // Sixteen outputs at a time with their sums in registers: the bytes of two tap rows are
    // interleaved into 16-bit pairs and pmaddwd forms a x wa + b x wb in one step.
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i s0 = _mm_set1_epi32(ROUND_HALF);
        __m128i s1 = s0;
        __m128i s2 = s0;
        __m128i s3 = s0;
        for (int t = 0; t < count; t += 2) {
            const bool pair = t + 1 < count;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
            const __m128i b =
                pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + i)) : zero;
            const std::uint32_t wb = pair ? static_cast<std::uint16_t>(w[t + 1]) : 0u;
            const __m128i weights =
                _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[t]) | (wb << 16)));
            const __m128i alo = _mm_unpacklo_epi8(a, zero);
            const __m128i ahi = _mm_unpackhi_epi8(a, zero);
            const __m128i blo = _mm_unpacklo_epi8(b, zero);
            const __m128i bhi = _mm_unpackhi_epi8(b, zero);
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(alo, blo), weights));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(alo, blo), weights));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(ahi, bhi), weights));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(ahi, bhi), weights));
        }
        // Shift, then saturate to 16 and to unsigned 8 bits: the same as clamping to 0..255.
        const __m128i lo =
            _mm_packs_epi32(_mm_srai_epi32(s0, PRECISION_BITS), _mm_srai_epi32(s1, PRECISION_BITS));
        const __m128i hi =
            _mm_packs_epi32(_mm_srai_epi32(s2, PRECISION_BITS), _mm_srai_epi32(s3, PRECISION_BITS));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) {
        std::int32_t acc = ROUND_HALF;
        for (int t = 0; t < count; ++t) {
            acc += rows[t][i] * w[t];
        }
        dst[i] = clip8(acc);
    }
}

// The source rows a vertical pass reads, by index into `in`: in place, or through a point map
// into a ring of `capacity` rows (at least the taps of the pass), row y in slot y % capacity. A
// pass asks for its taps' rows in a window that only moves down, so each row is mapped once.
class SourceRows {
public:
    SourceRows(const View& in, const Lut* lut, int capacity)
        : in_(in), lut_(lut), capacity_(std::max(capacity, 1)) {
        if (lut_) {
            ring_ = Image(in.width(), capacity_, in.mode(), Uninitialised{});
            held_.assign(static_cast<std::size_t>(capacity_), -1);
        }
    }

    // Makes rows [first, end) ready to read; end - first must not exceed the capacity.
    void prepare(int first, int end) {
        if (!lut_) {
            return;
        }
        for (int y = first; y < end; ++y) {
            int& held = held_[static_cast<std::size_t>(y % capacity_)];
            if (held != y) {
                mapBytes(in_.row(y), slot(y), in_.rowBytes(), *lut_);
                held = y;
            }
        }
    }
    const std::uint8_t* row(int y) { return lut_ ? slot(y) : in_.row(y); }
    const View& view() const { return in_; }

private:
    std::uint8_t* slot(int y) { return ring_.row(y % capacity_); }

    View in_;
    const Lut* lut_;
    int capacity_;
    Image ring_;
    std::vector<int> held_;  // the row each slot holds, -1 for none
};

// Resamples down the columns; `rowOffset` is the source row that row 0 of the source rows stands
// for. Output rows [yyBegin, yyEnd) go to rows 0.. of `out`.
void verticalPass(SourceRows& in, int rowOffset, const Kernel& k, int yyBegin, int yyEnd, const Target& out) {
    const std::size_t bytes = in.view().rowBytes();
    Taps taps(k.taps);
    for (int yy = yyBegin; yy < yyEnd; ++yy) {
        const std::int16_t* w = &k.weights[static_cast<std::size_t>(yy) * static_cast<std::size_t>(k.taps)];
        const int first = k.first[static_cast<std::size_t>(yy)] - rowOffset;
        const int n = k.count[static_cast<std::size_t>(yy)];
        in.prepare(first, first + n);
        taps.set(w, n, [&](int t) { return in.row(first + t); });
        resampleRow(out.row(yy - yyBegin), taps, bytes);
    }
}

Image verticalPass(const View& in, const Kernel& k, int outHeight) {
    Image out(in.width(), outHeight, in.mode(), Uninitialised{});
    SourceRows rows(in, nullptr, k.taps);
    verticalPass(rows, 0, k, 0, outHeight, Target(out));
    return out;
}

// Rows a pass across works on at a time: their copies fit in the processor's cache, and each
// turned row (a column of the band) is long enough that the work per row outweighs its set-up.
int bandRows(ImageMode mode) { return mode == ImageMode::RGB ? 128 : 256; }

// Resamples rows [rowBegin, rowEnd) across (through lut first when there is one) into rows 0..
// of `out`, as a vertical pass over the transposed rows: band by band of rows, each turned,
// resampled and turned back into its place, so that a band's copies stay in the processor's
// cache instead of the whole page's going through memory.
void horizontalPass(const View& in, const Lut* lut, int rowBegin, int rowEnd, const Kernel& k, int outWidth,
                    const Target& out) {
    const int rows = bandRows(in.mode());
    for (int r = rowBegin; r < rowEnd; r += rows) {
        const int r1 = std::min(rowEnd, r + rows);
        Image turned = transposed(in, r, r1);
        if (lut) {
            const std::span<std::uint8_t> bytes = turned.pixels();
            mapBytes(bytes.data(), bytes.data(), bytes.size(), *lut);
        }
        const Image band = verticalPass(View(turned), k, outWidth);
        transposed(View(band), 0, outWidth, out.from(r - rowBegin));
    }
}

}  // namespace

Image toImage(const ImagePart& part) {
    const Rect& r = part.rect;
    const Image& image = *part.image;
    if (r.left < 0 || r.top < 0 || r.width() < 0 || r.height() < 0 || r.right > image.width() ||
        r.bottom > image.height()) {
        throw std::invalid_argument("The part must lie inside the image");
    }
    Image out(r.width(), r.height(), image.mode(), Uninitialised{});
    if (image.mode() == ImageMode::Palette) {
        out.setPalette(image.palette());
    }
    out.setOriginalMode(image.originalMode());
    if (!out.empty()) {
        copyRows(View(part), image.mode() == ImageMode::Palette ? nullptr : part.lut, Target(out));
    }
    if (part.lut && image.mode() == ImageMode::Palette) {
        applyLut(out, *part.lut);
    }
    return out;
}

Image resize(const ImagePart& source, int width, int height, ResampleFilter filter) {
    return resize(source, width, height, filter,
                  SourceBox{0.0, 0.0, static_cast<double>(source.rect.width()),
                            static_cast<double>(source.rect.height())});
}

Image resize(const ImagePart& source, int width, int height, ResampleFilter filter, const SourceBox& box) {
    if (source.image->mode() == ImageMode::Palette) {
        throw std::invalid_argument("resize needs a Grey or RGB image");
    }
    if (width < 1 || height < 1 || source.rect.empty()) {
        throw std::invalid_argument("resize needs a non-empty image and a size of at least 1 x 1");
    }
    Image out(width, height, source.image->mode(), Uninitialised{});
    resizeInto(source, width, height, filter, box, out, 0, 0);
    out.setOriginalMode(source.image->originalMode());
    return out;
}

void resizeInto(const ImagePart& source, int width, int height, ResampleFilter filter, const SourceBox& box,
                Image& target, int x, int y) {
    const Image& image = *source.image;
    const Rect& part = source.rect;
    if (image.mode() == ImageMode::Palette) {
        throw std::invalid_argument("resize needs a Grey or RGB image");
    }
    if (width < 1 || height < 1 || part.empty()) {
        throw std::invalid_argument("resize needs a non-empty image and a size of at least 1 x 1");
    }
    if (part.left < 0 || part.top < 0 || part.right > image.width() || part.bottom > image.height()) {
        throw std::invalid_argument("resize part must lie inside the image");
    }
    const int inWidth = part.width();
    const int inHeight = part.height();
    if (box.left < 0 || box.top < 0 || box.right > inWidth || box.bottom > inHeight ||
        !(box.right > box.left) || !(box.bottom > box.top)) {
        throw std::invalid_argument("resize box must lie inside the image");
    }
    if (target.mode() != image.mode() || x < 0 || y < 0 || width > target.width() - x ||
        height > target.height() - y) {
        throw std::invalid_argument("resize target must have the source's mode and room for the result");
    }
    const View in(source);
    const Lut* lut = source.lut;
    const Target dst(target, x, y);
    const bool across = width != inWidth || box.left != 0 || box.right != inWidth;
    const bool down = height != inHeight || box.top != 0 || box.bottom != inHeight;
    if (!across && !down) {
        copyRows(in, lut, dst);
        return;
    }

    // The kernels are made for the part alone: taps stop at its edges as at an image's.
    Kernel vertical;
    if (down) {
        vertical = makeKernel(inHeight, box.top, box.bottom, height, filter);
    }
    // When the height shrinks the vertical pass goes first, so the horizontal one sees fewer
    // rows; otherwise the horizontal pass goes first, over only the rows the vertical kernel
    // reaches. The table, when there is one, is applied where the first pass reads the source.
    if (down && height < inHeight && across) {
        // Band by band of output rows: the rows a band shrinks to go across while they are
        // still in cache, and the page shrunk only down never goes through memory whole.
        const Kernel horizontal = makeKernel(inWidth, box.left, box.right, width, filter);
        SourceRows rows(in, lut, vertical.taps);
        const int bandHeight = std::min(height, bandRows(image.mode()));
        Image band(inWidth, bandHeight, image.mode(), Uninitialised{});
        for (int r = 0; r < height; r += bandHeight) {
            const int r1 = std::min(height, r + bandHeight);
            verticalPass(rows, 0, vertical, r, r1, Target(band));
            horizontalPass(View(band), nullptr, 0, r1 - r, horizontal, width, dst.from(r));
        }
    } else if (down && height < inHeight) {
        SourceRows rows(in, lut, vertical.taps);
        verticalPass(rows, 0, vertical, 0, height, dst);
    } else {
        int rowBegin = 0;
        int rowEnd = inHeight;
        if (down) {
            rowBegin = inHeight;
            rowEnd = 0;
            for (std::size_t i = 0; i < vertical.first.size(); ++i) {
                rowBegin = std::min(rowBegin, vertical.first[i]);
                rowEnd = std::max(rowEnd, vertical.first[i] + vertical.count[i]);
            }
        }
        if (across && down) {
            const Kernel horizontal = makeKernel(inWidth, box.left, box.right, width, filter);
            Image rowsAcross(width, rowEnd - rowBegin, image.mode(), Uninitialised{});
            horizontalPass(in, lut, rowBegin, rowEnd, horizontal, width, Target(rowsAcross));
            SourceRows rows(View(rowsAcross), nullptr, vertical.taps);
            verticalPass(rows, rowBegin, vertical, 0, height, dst);
        } else if (across) {
            const Kernel horizontal = makeKernel(inWidth, box.left, box.right, width, filter);
            horizontalPass(in, lut, 0, inHeight, horizontal, width, dst);
        } else {
            SourceRows rows(in, lut, vertical.taps);
            verticalPass(rows, 0, vertical, 0, height, dst);
        }
    }
}

}  // namespace ikm

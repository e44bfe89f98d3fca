/*
 * Applies 256-entry tables, a 3 x 3 blur and an edge filter to 8-bit images, and gathers row
 * maxima, column maxima and counts from them. The table lookup and the blur loops exist in several
 * builds for x86-64 instruction sets, picked at run time with a plain loop as fallback. mapBytes
 * is the common lookup: applyLut runs it over the pixels in place, and the blur runs it on each
 * row it reads. boxBlur3Rows keeps only three rows of sums and hands finished rows to a sink, and
 * boxBlur3 is the same blur with a sink that fills a new image.
 */
#include "image/filter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ikm {

namespace {

// Built at compile time, so applyLut can recognise a table that changes nothing by comparing with
// it.
constexpr Lut IDENTITY = [] {
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    }
    return lut;
}();

// Source and destination may be the same buffer, as each byte is read before it is written.
void lookUpLoop(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& lut) {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = lut[src[i]];
    }
}

#if defined(__x86_64__)
// 64 bytes a step: each 128-entry half of the table is one two-register byte permute, and the
// top bit of the value picks the half.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void lookUpVbmi(const std::uint8_t* src,
                                                                       std::uint8_t* dst, std::size_t n,
                                                                       const Lut& lut) {
    const __m512i t0 = _mm512_loadu_si512(lut.data());
    const __m512i t1 = _mm512_loadu_si512(lut.data() + 64);
    const __m512i t2 = _mm512_loadu_si512(lut.data() + 128);
    const __m512i t3 = _mm512_loadu_si512(lut.data() + 192);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(src + i);
        // The permute uses the low seven bits of each value, so both halves are looked up for
        // every byte. Value 200 has low bits 72: lo holds lut[72], hi holds lut[200], and the set
        // top bit makes the blend take hi.
        const __m512i lo = _mm512_permutex2var_epi8(t0, v, t1);
        const __m512i hi = _mm512_permutex2var_epi8(t2, v, t3);
        _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi));
    }
    // Handles the last 0 to 63 bytes; of 150 bytes, two steps above do 128 and this does 22.
    lookUpLoop(src + i, dst + i, n - i, lut);
}
#endif

// Horizontal sums of three neighbours (C bytes apart) for the inner bytes of a row; the C at
// each end are done by the caller. A constant distance lets the compiler vectorise the loop.
template <int C>
[[gnu::always_inline]] inline void horizontalLoop(const std::uint8_t* __restrict row,
                                                  std::uint16_t* __restrict s, std::size_t stride) {
    // Written as i + C < stride because stride - C is unsigned and would wrap for a stride below
    // C. A row one pixel wide has no inner bytes and the loop does nothing.
    for (std::size_t i = C; i + C < stride; ++i) {
        s[i] = static_cast<std::uint16_t>(row[i - C] + row[i] + row[i + C]);
    }
}

// The rounded mean of nine: (t + 4) / 9 for t up to 9 x 255 is the high half of (t + 4) x 7282,
// which vectorises where a division does not (checked for every sum by the tests).
[[gnu::always_inline]] inline void verticalLoop(const std::uint16_t* __restrict above,
                                                const std::uint16_t* __restrict mid,
                                                const std::uint16_t* __restrict below,
                                                std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The largest value is 2295 + 4 = 2299, which fits 16 bits, and its product with 7282 fits
        // 32. A sum of 13 gives 17 x 7282 >> 16 = 1, a sum of 14 gives 18 x 7282 >> 16 = 2,
        // matching 1.44 and 1.56 rounded.
        const auto t = static_cast<std::uint16_t>(above[i] + mid[i] + below[i] + 4u);
        out[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(t) * 7282u) >> 16);
    }
}

using HorizontalFn = void (*)(const std::uint8_t*, std::uint16_t*, std::size_t);
using VerticalFn = void (*)(const std::uint16_t*, const std::uint16_t*, const std::uint16_t*, std::uint8_t*,
                            std::size_t);

// These wrappers only give the inlined loop bodies a target to be compiled for. All builds share
// the same integer arithmetic, so the choice affects speed and not the result.
template <int C>
void horizontalPortable(const std::uint8_t* row, std::uint16_t* s, std::size_t stride) {
    horizontalLoop<C>(row, s, stride);
}
void verticalPortable(const std::uint16_t* a, const std::uint16_t* m, const std::uint16_t* b,
                      std::uint8_t* out, std::size_t n) {
    verticalLoop(a, m, b, out, n);
}

#if defined(__x86_64__)
template <int C>
__attribute__((target("avx512f,avx512bw"))) void horizontalAvx512(const std::uint8_t* row, std::uint16_t* s,
                                                                  std::size_t stride) {
    horizontalLoop<C>(row, s, stride);
}
__attribute__((target("avx512f,avx512bw"))) void verticalAvx512(const std::uint16_t* a,
                                                                const std::uint16_t* m,
                                                                const std::uint16_t* b, std::uint8_t* out,
                                                                std::size_t n) {
    verticalLoop(a, m, b, out, n);
}
template <int C>
__attribute__((target("avx2"))) void horizontalAvx2(const std::uint8_t* row, std::uint16_t* s,
                                                    std::size_t stride) {
    horizontalLoop<C>(row, s, stride);
}
__attribute__((target("avx2"))) void verticalAvx2(const std::uint16_t* a, const std::uint16_t* m,
                                                  const std::uint16_t* b, std::uint8_t* out, std::size_t n) {
    verticalLoop(a, m, b, out, n);
}
#endif

// The two passes of one blur, taken from the same build.
struct BlurLoops {
    HorizontalFn horizontal;
    VerticalFn vertical;
};

// Chosen at the call rather than by an ifunc resolver, which runs before a sanitizer's runtime
// is ready.
template <int C>
BlurLoops blurLoops() {
#if defined(__x86_64__)
    // The processor is queried once for each channel count, on first use. AVX-512 is tried before
    // AVX2, because a processor offering both would otherwise stop at the narrower loops.
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) {
        return {horizontalAvx512<C>, verticalAvx512};
    }
    if (avx2) {
        return {horizontalAvx2<C>, verticalAvx2};
    }
#endif
    return {horizontalPortable<C>, verticalPortable};
}

}  // namespace

// Chosen at the call rather than by an ifunc resolver, which runs before a sanitizer's runtime
// is ready.
void mapBytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& lut) {
#if defined(__x86_64__)
    // Both features are needed: VBMI has the byte permute, BW the byte mask and blend.
    static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    if (vbmi) {
        lookUpVbmi(src, dst, n, lut);
        return;
    }
#endif
    lookUpLoop(src, dst, n, lut);
}

// Rows rowBegin to rowEnd - 1, limited to the page, reach the sink in ascending order. The pointer
// refers to one buffer that is overwritten for the next row, so the sink must copy what it wants
// to keep. Neighbour rows outside the range are still read from the image, so a page blurred in
// bands gives the same rows as one blurred whole.
void boxBlur3Rows(const Image& image, const Lut* lut, int rowBegin, int rowEnd,
                  const std::function<void(int, const std::uint8_t*)>& sink) {
    // Palette pixels are indexes, and the mean of indexes is not a colour.
    if (image.mode() == ImageMode::Palette) {
        throw std::invalid_argument("boxBlur3 needs a Grey or RGB image");
    }
    const int w = image.width();
    const int h = image.height();
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, h);
    if (w == 0 || rowBegin >= rowEnd) {
        return;
    }
    const int c = image.channels();
    const std::size_t stride = image.stride();
    const BlurLoops loops = c == 1 ? blurLoops<1>() : blurLoops<3>();
    // Horizontal sums of three (the edge pixel counted again past the border) for a ring of
    // three rows; each output row is the vertical sum of three such rows.
    std::vector<std::uint16_t> ring(stride * 3);
    // The table is applied to a copy of each row, which leaves the image itself unchanged.
    std::vector<std::uint8_t> mappedRow(lut != nullptr ? stride : 0);
    std::vector<std::uint8_t> out(stride);
    const auto horizontal = [&](int y, std::uint16_t* s) {
        const std::uint8_t* row = image.row(y);
        if (lut != nullptr) {
            mapBytes(row, mappedRow.data(), stride, *lut);
            row = mappedRow.data();
        }
        for (int k = 0; k < c; ++k) {
            // The first pixel stands in for its missing left neighbour: values 10 and 40 give 2 x
            // 10 + 40 = 60. In a page one pixel wide, min picks that pixel again and the sum is
            // three times its value.
            s[k] = static_cast<std::uint16_t>(2 * row[k] + row[std::min(1, w - 1) * c + k]);
        }
        loops.horizontal(row, s, stride);
        // At width 1 the sum above is already complete, and row[last - c] would lie before the
        // start of the row.
        if (w > 1) {
            for (int k = 0; k < c; ++k) {
                // The last pixel is found from the stride, which therefore has to be width x
                // channels without padding.
                const std::size_t last = stride - c + k;
                s[last] = static_cast<std::uint16_t>(row[last - c] + 2 * row[last]);
            }
        }
    };
    // Three consecutive rows always fall into different slots; rows 3, 4 and 5 use 0, 1 and 2.
    const auto slot = [&](int y) { return ring.data() + stride * static_cast<std::size_t>(y % 3); };
    // The loop below computes only the row under the current one, so the row above and the first
    // row must be in the ring beforehand. Starting at row 0, both calls fill the same slot with
    // the same sums.
    horizontal(std::max(rowBegin - 1, 0), slot(std::max(rowBegin - 1, 0)));
    horizontal(rowBegin, slot(rowBegin));
    for (int y = rowBegin; y < rowEnd; ++y) {
        if (y + 1 < h) {
            horizontal(y + 1, slot(y + 1));  // overwrites row y - 2, no longer needed
        }
        // At the top and bottom of the page the clamped index counts the border row twice; in a
        // page of one row, all three pointers are the same.
        loops.vertical(slot(std::max(y - 1, 0)), slot(y), slot(std::min(y + 1, h - 1)), out.data(), stride);
        sink(y, out.data());
    }
}

Image boxBlur3(const Image& image) {
    if (image.mode() == ImageMode::Palette) {
        throw std::invalid_argument("boxBlur3 needs a Grey or RGB image");
    }
    // The pixels can start uninitialised because the sink below writes every row.
    Image out(image.width(), image.height(), image.mode(), Uninitialised{});
    out.setOriginalMode(image.originalMode());
    boxBlur3Rows(image, nullptr, 0, image.height(),
                 [&](int y, const std::uint8_t* row) { std::copy_n(row, out.stride(), out.row(y)); });
    return out;
}

Image edgeFilter(const Image& grey) {
    if (grey.mode() != ImageMode::Grey) {
        throw std::invalid_argument("edgeFilter needs a Grey image");
    }
    // The copy supplies the one-pixel border, which the loops skip and which thus keeps its grey
    // values.
    Image out = grey;
    const int w = grey.width();
    const int h = grey.height();
    for (int y = 1; y + 1 < h; ++y) {
        const std::uint8_t* a = grey.row(y - 1);
        const std::uint8_t* m = grey.row(y);
        const std::uint8_t* b = grey.row(y + 1);
        std::uint8_t* dst = out.row(y);
        for (int x = 1; x + 1 < w; ++x) {
            const int ring = a[x - 1] + a[x] + a[x + 1] + m[x - 1] + m[x + 1] + b[x - 1] + b[x] + b[x + 1];
            // Eight times the centre minus its eight neighbours: an even area gives 0, and a
            // centre of 100 among 90s gives 800 - 720 = 80. A centre darker than its surroundings
            // goes negative and is clamped to 0.
            dst[x] = static_cast<std::uint8_t>(std::clamp(8 * m[x] - ring, 0, 255));
        }
    }
    return out;
}

Lut identityLut() { return IDENTITY; }

Lut invertLut() {
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        lut[v] = static_cast<std::uint8_t>(255 - v);
    }
    return lut;
}

// A limit of -1 gives a table of zeros and 255 a table full of 255, so the limits need no special
// handling.
Lut atMostLut(int limit) {
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        lut[v] = v <= limit ? 255 : 0;
    }
    return lut;
}

// Here a limit of 0 or less marks every level and one above 255 marks none.
Lut atLeastLut(int limit) {
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        lut[v] = v >= limit ? 255 : 0;
    }
    return lut;
}

Lut stretchLut(int lo, int hi) {
    // An empty or reversed range would divide by zero or flip the levels, so it maps to the
    // identity.
    if (hi <= lo) {
        return identityLut();
    }
    const double scale = 255.0 / (hi - lo);
    const double offset = lo * scale;
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        // For 50..200 the scale is 1.7 and the offset 85: level 100 becomes 85, and 101 gives
        // 86.7, cut to 86. Levels outside the range overshoot, such as 30 at -34, and the clamp
        // brings them to 0 or 255.
        const double mapped = std::trunc(v * scale - offset);
        lut[v] = static_cast<std::uint8_t>(std::clamp(mapped, 0.0, 255.0));
    }
    return lut;
}

void applyLut(Image& image, const Lut& lut) {
    // Autocontrast of a page that already spans 0..255 maps through the identity: no pass at all.
    if (lut == IDENTITY) {
        return;
    }
    if (image.mode() == ImageMode::Palette) {
        // Mapping the palette entries recolours the image while the pixel indexes stay as they
        // are.
        std::vector<std::uint8_t> palette = image.palette();
        for (auto& v : palette) {
            v = lut[v];
        }
        image.setPalette(std::move(palette));
        return;
    }
    const std::span<std::uint8_t> pixels = image.pixels();
    // Done in place, with the same table for every channel.
    mapBytes(pixels.data(), pixels.data(), pixels.size(), lut);
}

Image mapped(const Image& image, const Lut& lut) {
    Image out = image;
    applyLut(out, lut);
    return out;
}

// The maximum runs over all bytes of a row, so an RGB row reports its brightest channel value.
std::vector<std::uint8_t> rowMaxima(const Image& image) {
    std::vector<std::uint8_t> maxima(static_cast<std::size_t>(image.height()), 0);
    for (int y = 0; y < image.height(); ++y) {
        // A plain running maximum, which the compiler vectorises (max_element's position does not).
        const std::uint8_t* row = image.row(y);
        std::uint8_t m = 0;
        for (std::size_t i = 0; i < image.stride(); ++i) {
            m = std::max(m, row[i]);
        }
        maxima[static_cast<std::size_t>(y)] = m;
    }
    return maxima;
}

std::vector<std::uint8_t> columnMaxima(const Image& image) {
    const int c = image.channels();
    // Maxima are first gathered per byte position, reading the image row by row in memory order,
    // and the channels are joined afterwards: for RGB, positions 3 to 5 make up column 1.
    std::vector<std::uint8_t> perByte(image.stride(), 0);
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::size_t i = 0; i < perByte.size(); ++i) {
            perByte[i] = std::max(perByte[i], row[i]);
        }
    }
    std::vector<std::uint8_t> maxima(static_cast<std::size_t>(image.width()), 0);
    for (int x = 0; x < image.width(); ++x) {
        for (int k = 0; k < c; ++k) {
            maxima[static_cast<std::size_t>(x)] =
                std::max(maxima[static_cast<std::size_t>(x)], perByte[static_cast<std::size_t>(x * c + k)]);
        }
    }
    return maxima;
}

std::uint64_t countAtLeast(const Image& grey, int limit) {
    if (grey.mode() != ImageMode::Grey) {
        throw std::invalid_argument("countAtLeast needs a Grey image");
    }
    std::uint64_t n = 0;
    for (const std::uint8_t v : grey.pixels()) {
        // The limit is compared as an int, so 0 or less counts every pixel and anything above 255
        // counts none.
        n += v >= limit ? 1 : 0;
    }
    return n;
}

}  // namespace ikm

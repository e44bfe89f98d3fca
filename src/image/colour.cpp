#include "image/colour.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/filter.h"

namespace ikm {

namespace {

// 16-bit fixed-point JFIF coefficients; each row of the chroma matrix sums to zero, so
// neutral greys give exactly 128.
constexpr int FIX = 16;
// Half a unit, added before the right shift so that it rounds to the nearest value instead of
// down.
constexpr int HALF = 1 << (FIX - 1);

// greyValue over n RGB pixels. The weights and rounding term, scaled by 2^20, give the same
// value as greyValue for every one of the 2^24 colours (checked exhaustively by the tests), and
// unlike its division they let the compiler vectorise the loop.
[[gnu::always_inline]] inline void rgbToGreyLoop(const std::uint8_t* __restrict src,
                                                 std::uint8_t* __restrict dst, std::size_t n) {
    // The weights are rounded down and add up to 2^20 - 1; the rounding term is 512 more than half
    // of 2^20, which makes up for that. White gives 255 x 1048575 + 524800 = 267911425, which
    // shifts down to 255, and this largest sum fits in 32 bits. The two buffers must not overlap,
    // as __restrict promises the compiler.
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<std::uint8_t>(
            (313524u * src[3 * i] + 615514u * src[3 * i + 1] + 119537u * src[3 * i + 2] + 524800u) >> 20);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) void rgbToGreyAvx512(const std::uint8_t* src, std::uint8_t* dst,
                                                                 std::size_t n) {
    rgbToGreyLoop(src, dst, n);
}
__attribute__((target("avx2"))) void rgbToGreyAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                                   std::size_t n) {
    rgbToGreyLoop(src, dst, n);
}
bool hasAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return avx512;
}
bool hasVbmi() {
    static const bool vbmi = hasAvx512() && __builtin_cpu_supports("avx512vbmi");
    return vbmi;
}

// Byte permutes that spread the 16 pixels of 48 RGB bytes over 16 lanes of 32 bits: one channel
// in the low byte of each lane (with mask EVERY_FOURTH), or two channels in its two 16-bit
// halves (with mask EVERY_SECOND), the other bytes zeroed.
constexpr __mmask64 RGB48 = (__mmask64{1} << 48) - 1;
constexpr __mmask64 EVERY_FOURTH = 0x1111111111111111ULL;
constexpr __mmask64 EVERY_SECOND = 0x5555555555555555ULL;
// Every lane, as the masked forms of the shifts, narrowings and permutes take it.
constexpr __mmask16 ALL16 = 0xFFFF;
constexpr __mmask64 ALL64 = ~__mmask64{0};
constexpr __mmask64 FIRST16 = 0xFFFF;
__attribute__((target("avx512f,avx512bw"))) __m512i laneIndex(int first, int second) {
    alignas(64) std::array<std::uint8_t, 64> index{};
    for (int j = 0; j < 16; ++j) {
        index[4 * j] = static_cast<std::uint8_t>(3 * j + first);
        index[4 * j + 2] = static_cast<std::uint8_t>(3 * j + second);
    }
    return _mm512_load_si512(index.data());
}

// The same values as rgbToGreyLoop, 16 pixels a step.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void rgbToGreyVbmi(const std::uint8_t* src,
                                                                          std::uint8_t* dst, std::size_t n) {
    const __m512i toR = laneIndex(0, 0);
    const __m512i toG = laneIndex(1, 1);
    const __m512i toB = laneIndex(2, 2);
    const __m512i wr = _mm512_set1_epi32(313524);
    const __m512i wg = _mm512_set1_epi32(615514);
    const __m512i wb = _mm512_set1_epi32(119537);
    const __m512i round = _mm512_set1_epi32(524800);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i v = _mm512_maskz_loadu_epi8(RGB48, src + 3 * i);
        const __m512i r = _mm512_maskz_permutexvar_epi8(EVERY_FOURTH, toR, v);
        const __m512i g = _mm512_maskz_permutexvar_epi8(EVERY_FOURTH, toG, v);
        const __m512i b = _mm512_maskz_permutexvar_epi8(EVERY_FOURTH, toB, v);
        __m512i sum = _mm512_add_epi32(_mm512_mullo_epi32(r, wr), _mm512_mullo_epi32(g, wg));
        sum = _mm512_add_epi32(sum, _mm512_add_epi32(_mm512_mullo_epi32(b, wb), round));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm512_maskz_cvtepi32_epi8(ALL16, _mm512_maskz_srli_epi32(ALL16, sum, 20)));
    }
    rgbToGreyLoop(src + 3 * i, dst + i, n - i);
}
#endif

// The widest copy the processor has, chosen at the call rather than by an ifunc resolver,
// which runs before a sanitizer's runtime is ready.
void rgbToGrey(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
#if defined(__x86_64__)
    if (hasVbmi()) {
        rgbToGreyVbmi(src, dst, n);
        return;
    }
    if (hasAvx512()) {
        rgbToGreyAvx512(src, dst, n);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        rgbToGreyAvx2(src, dst, n);
        return;
    }
#endif
    rgbToGreyLoop(src, dst, n);
}

// The clamp matters even for valid colours: Cb of pure blue comes to exactly 256 after rounding,
// and so does Cr of pure red. Without it they would wrap to 0.
std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Before the clamp to a byte.
constexpr int cbUnclamped(int r, int g, int b) {
    return (-11058 * r - 21710 * g + 32768 * b + (128 << FIX) + HALF) >> FIX;
}
constexpr int crUnclamped(int r, int g, int b) {
    return (32768 * r - 27439 * g - 5329 * b + (128 << FIX) + HALF) >> FIX;
}
std::uint8_t cbOf(int r, int g, int b) { return clamp8(cbUnclamped(r, g, b)); }
std::uint8_t crOf(int r, int g, int b) { return clamp8(crUnclamped(r, g, b)); }

// The chroma of n RGB pixels into two rows of bytes; the ranges are taken afterwards by the
// caller. Written out with its clamps as minimum and maximum so that the loop vectorises.
[[gnu::always_inline]] inline void chromaRowLoop(const std::uint8_t* __restrict src,
                                                 std::uint8_t* __restrict cb, std::uint8_t* __restrict cr,
                                                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int r = src[3 * i];
        const int g = src[3 * i + 1];
        const int b = src[3 * i + 2];
        const int u = cbUnclamped(r, g, b);
        const int v = crUnclamped(r, g, b);
        cb[i] = static_cast<std::uint8_t>(std::min(std::max(u, 0), 255));
        cr[i] = static_cast<std::uint8_t>(std::min(std::max(v, 0), 255));
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) void chromaRowAvx512(const std::uint8_t* src, std::uint8_t* cb,
                                                                 std::uint8_t* cr, std::size_t n) {
    chromaRowLoop(src, cb, cr, n);
}
__attribute__((target("avx2"))) void chromaRowAvx2(const std::uint8_t* src, std::uint8_t* cb,
                                                   std::uint8_t* cr, std::size_t n) {
    chromaRowLoop(src, cb, cr, n);
}

// Two 16-bit weights in one 32-bit lane, `low` first, for a multiply-add of channel pairs.
constexpr int weightPair(int low, int high) {
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}

// The same values as chromaRowLoop, 16 pixels a step: each sum is one multiply-add of two
// channels with their 16-bit weights plus the third channel's weight of 2^15 as a shift. The
// sums never fall below zero and reach at most 256 after the shift, so the unsigned narrowing
// is the clamp.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void chromaRowVbmi(const std::uint8_t* src,
                                                                          std::uint8_t* cb, std::uint8_t* cr,
                                                                          std::size_t n) {
    const __m512i toRG = laneIndex(0, 1);
    const __m512i toGB = laneIndex(1, 2);
    const __m512i wRG = _mm512_set1_epi32(weightPair(-11058, -21710));
    const __m512i wGB = _mm512_set1_epi32(weightPair(-27439, -5329));
    const __m512i offset = _mm512_set1_epi32((128 << FIX) + HALF);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i v = _mm512_maskz_loadu_epi8(RGB48, src + 3 * i);
        const __m512i rg = _mm512_maskz_permutexvar_epi8(EVERY_SECOND, toRG, v);
        const __m512i gb = _mm512_maskz_permutexvar_epi8(EVERY_SECOND, toGB, v);
        const __m512i r = _mm512_and_si512(rg, low16);
        const __m512i b = _mm512_maskz_srli_epi32(ALL16, gb, 16);
        const __m512i u = _mm512_add_epi32(_mm512_madd_epi16(rg, wRG),
                                           _mm512_add_epi32(_mm512_maskz_slli_epi32(ALL16, b, 15), offset));
        const __m512i w = _mm512_add_epi32(_mm512_madd_epi16(gb, wGB),
                                           _mm512_add_epi32(_mm512_maskz_slli_epi32(ALL16, r, 15), offset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i),
                         _mm512_maskz_cvtusepi32_epi8(ALL16, _mm512_maskz_srli_epi32(ALL16, u, FIX)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i),
                         _mm512_maskz_cvtusepi32_epi8(ALL16, _mm512_maskz_srli_epi32(ALL16, w, FIX)));
    }
    chromaRowLoop(src + 3 * i, cb + i, cr + i, n - i);
}
#endif

void chromaRow(const std::uint8_t* src, std::uint8_t* cb, std::uint8_t* cr, std::size_t n) {
#if defined(__x86_64__)
    if (hasVbmi()) {
        chromaRowVbmi(src, cb, cr, n);
        return;
    }
    if (hasAvx512()) {
        chromaRowAvx512(src, cb, cr, n);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        chromaRowAvx2(src, cb, cr, n);
        return;
    }
#endif
    chromaRowLoop(src, cb, cr, n);
}

struct ByteRange {
    std::uint8_t lo = 255;
    std::uint8_t hi = 0;
};
[[gnu::always_inline]] inline ByteRange byteRangeLoop(const std::uint8_t* values, std::size_t n) {
    std::uint8_t lo = 255;
    std::uint8_t hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    return {lo, hi};
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) ByteRange byteRangeAvx512(const std::uint8_t* values,
                                                                      std::size_t n) {
    return byteRangeLoop(values, n);
}
#endif

ByteRange byteRange(const std::uint8_t* values, std::size_t n) {
#if defined(__x86_64__)
    if (hasAvx512()) {
        return byteRangeAvx512(values, n);
    }
#endif
    return byteRangeLoop(values, n);
}

// Grey value of every palette entry (entries past the palette are black).
std::array<std::uint8_t, 256> paletteGreys(const Image& image) {
    std::array<std::uint8_t, 256> greys{};
    const auto& pal = image.palette();
    // The palette is a flat list of R, G, B bytes, so entry i starts at 3i. The result covers all
    // 256 byte values, which lets callers index it with a pixel without a bounds check.
    for (int i = 0; i < image.paletteSize(); ++i) {
        greys[i] = greyValue(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
    }
    return greys;
}

}  // namespace

YCbCr toYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {greyValue(r, g, b), cbOf(r, g, b), crOf(r, g, b)};
}

// Chroma is centred on 128 before it is weighted. Y 100, Cb 128, Cr 228 gives u = 0 and v = 100,
// hence red 240, green 29 and blue 100. Many YCbCr triples lie outside the RGB cube, so each
// channel is clamped.
Colour fromYCbCr(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
    const int yy = y << FIX;
    const int u = cb - 128;
    const int v = cr - 128;
    // 1.402, 0.344136, 0.714136, 1.772 in 16-bit fixed point.
    return {clamp8((yy + 91881 * v + HALF) >> FIX), clamp8((yy - 22554 * u - 46802 * v + HALF) >> FIX),
            clamp8((yy + 116130 * u + HALF) >> FIX)};
}

Image toGrey(const Image& image) {
    if (image.mode() == ImageMode::Grey) {
        return image;
    }
    // Every pixel is written below, so the new image needs no starting colour.
    Image grey(image.width(), image.height(), ImageMode::Grey, Uninitialised{});
    grey.setOriginalMode(image.originalMode());
    const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
    const std::uint8_t* src = image.pixels().data();
    std::uint8_t* dst = grey.pixels().data();
    if (image.mode() == ImageMode::Palette) {
        // The weights are applied once per palette entry; each pixel then costs a single lookup.
        const auto greys = paletteGreys(image);
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = greys[src[i]];
        }
        return grey;
    }
    rgbToGrey(src, dst, n);
    return grey;
}

// Lets a temporary that is already grey be handed on without copying its pixels. In the other
// modes new pixels are needed anyway, and the cast selects the copying overload.
Image toGrey(Image&& image) {
    if (image.mode() == ImageMode::Grey) {
        return std::move(image);
    }
    return toGrey(static_cast<const Image&>(image));
}

Image toRGB(const Image& image) {
    if (image.mode() == ImageMode::RGB) {
        return image;
    }
    Image rgb(image.width(), image.height(), ImageMode::RGB, Uninitialised{});
    rgb.setOriginalMode(image.originalMode());
    const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
    const std::uint8_t* src = image.pixels().data();
    std::uint8_t* dst = rgb.pixels().data();
    if (image.mode() == ImageMode::Palette) {
        // Zero-filled to 256 full entries, so an index past the end of a short palette reads black
        // and not memory beyond it. Index 5 reads bytes 15 to 17.
        std::array<std::uint8_t, 256 * 3> table{};
        std::copy(image.palette().begin(), image.palette().end(), table.begin());
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* entry = &table[3 * std::size_t{src[i]}];
            dst[3 * i] = entry[0];
            dst[3 * i + 1] = entry[1];
            dst[3 * i + 2] = entry[2];
        }
        return rgb;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // One channel in, three equal channels out.
        dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
    }
    return rgb;
}

// Same scheme as the moving toGrey: an image that is already RGB is passed on, others are
// converted from a const reference.
Image toRGB(Image&& image) {
    if (image.mode() == ImageMode::RGB) {
        return std::move(image);
    }
    return toRGB(static_cast<const Image&>(image));
}

namespace {
// The red channel of n RGB pixels into dst (the grey value of a neutral pixel), and whether any
// of them is tinted.
bool neutralRowLoop(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    unsigned tinted = 0;
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t r = src[3 * x];
        tinted |= static_cast<unsigned>((r ^ src[3 * x + 1]) | (r ^ src[3 * x + 2]));
        dst[x] = r;
    }
    return tinted != 0;
}

#if defined(__x86_64__)
// 16 pixels a step: one byte permute per channel gathers the pixels' values of it into the low
// 16 bytes (the other bytes all repeat the first one, so they never look tinted).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool neutralRowVbmi(const std::uint8_t* src,
                                                                           std::uint8_t* dst, std::size_t n) {
    const auto channel = [](int c) {
        std::array<std::uint8_t, 64> index{};
        for (int j = 0; j < 16; ++j) {
            index[j] = static_cast<std::uint8_t>(3 * j + c);
        }
        return index;
    };
    const auto r16 = channel(0);
    const auto g16 = channel(1);
    const auto b16 = channel(2);
    const __m512i toR = _mm512_loadu_si512(r16.data());
    const __m512i toG = _mm512_loadu_si512(g16.data());
    const __m512i toB = _mm512_loadu_si512(b16.data());
    __m512i tinted = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i v = _mm512_maskz_loadu_epi8(RGB48, src + 3 * i);
        const __m512i r = _mm512_maskz_permutexvar_epi8(ALL64, toR, v);
        const __m512i g = _mm512_maskz_permutexvar_epi8(ALL64, toG, v);
        const __m512i b = _mm512_maskz_permutexvar_epi8(ALL64, toB, v);
        tinted = _mm512_or_si512(tinted, _mm512_or_si512(_mm512_xor_si512(r, g), _mm512_xor_si512(r, b)));
        _mm512_mask_storeu_epi8(dst + i, FIRST16, r);
    }
    const bool tail = neutralRowLoop(src + 3 * i, dst + i, n - i);
    return tail || _mm512_test_epi8_mask(tinted, tinted) != 0;
}
#endif

bool neutralRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
#if defined(__x86_64__)
    if (hasVbmi()) {
        return neutralRowVbmi(src, dst, n);
    }
#endif
    return neutralRowLoop(src, dst, n);
}

// The neutral test over the rows of an RGB image, writing each row's red channel into `grey`:
// the index of the first row holding a tinted pixel, or the height when there is none.
int neutralRows(const Image& image, Image& grey) {
    const auto w = static_cast<std::size_t>(image.width());
    for (int y = 0; y < image.height(); ++y) {
        if (neutralRow(image.row(y), grey.row(y), w)) {
            return y;
        }
    }
    return image.height();
}
}  // namespace

Image greyIfNeutral(Image&& image) {
    if (image.mode() != ImageMode::RGB) {
        return std::move(image);
    }
    // Converts row by row and gives up at the first row holding a tinted pixel: colour pages
    // stop early, neutral ones are converted in the same pass as the test.
    Image grey(image.width(), image.height(), ImageMode::Grey, Uninitialised{});
    grey.setOriginalMode(image.originalMode());
    if (neutralRows(image, grey) < image.height()) {
        return std::move(image);
    }
    return grey;
}

WithGrey greyIfNeutralWithGrey(Image&& image) {
    if (image.mode() != ImageMode::RGB) {
        Image grey = image.mode() == ImageMode::Grey ? Image{} : toGrey(image);
        return {std::move(image), std::move(grey)};
    }
    // The rows before the first tinted one already hold their grey values; the conversion goes
    // on from there in the same image.
    Image grey(image.width(), image.height(), ImageMode::Grey, Uninitialised{});
    grey.setOriginalMode(image.originalMode());
    const int tinted = neutralRows(image, grey);
    if (tinted == image.height()) {
        return {std::move(grey), Image{}};
    }
    const std::size_t w = static_cast<std::size_t>(image.width());
    rgbToGrey(image.row(tinted), grey.row(tinted), w * static_cast<std::size_t>(image.height() - tinted));
    return {std::move(image), std::move(grey)};
}

YCbCrPlanes splitYCbCr(const Image& image) {
    // Only a palette image needs a converted copy. For other modes this stays an empty image and
    // src refers to the argument itself. The copy must live as long as src does.
    const Image rgb = image.mode() == ImageMode::Palette ? toRGB(image) : Image();
    const Image& src = image.mode() == ImageMode::Palette ? rgb : image;
    // The chroma planes start at neutral 128, which is already the right answer for a grey source;
    // that branch fills in Y alone.
    YCbCrPlanes planes{Image(src.width(), src.height(), ImageMode::Grey),
                       Image(src.width(), src.height(), ImageMode::Grey, Colour{128, 128, 128}),
                       Image(src.width(), src.height(), ImageMode::Grey, Colour{128, 128, 128})};
    const std::size_t n = static_cast<std::size_t>(src.width()) * src.height();
    const std::uint8_t* p = src.pixels().data();
    if (src.mode() == ImageMode::Grey) {
        std::copy(p, p + n, planes.y.pixels().data());
        return planes;
    }
    std::uint8_t* y = planes.y.pixels().data();
    std::uint8_t* cb = planes.cb.pixels().data();
    std::uint8_t* cr = planes.cr.pixels().data();
    for (std::size_t i = 0; i < n; ++i) {
        const int r = p[3 * i];
        const int g = p[3 * i + 1];
        const int b = p[3 * i + 2];
        y[i] = greyValue(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        cb[i] = cbOf(r, g, b);
        cr[i] = crOf(r, g, b);
    }
    return planes;
}

// Inverse of splitYCbCr up to rounding and clamping, so a round trip may shift values slightly.
Image mergeYCbCr(const YCbCrPlanes& planes) {
    const Size size = planes.y.size();
    // The loop below uses one pixel count for all three planes, so a smaller or multi-channel
    // plane has to be refused before anything is read.
    for (const Image* plane : {&planes.y, &planes.cb, &planes.cr}) {
        if (plane->mode() != ImageMode::Grey || plane->size() != size) {
            throw std::invalid_argument("YCbCr planes must be Grey images of one size");
        }
    }
    Image rgb(size.width, size.height, ImageMode::RGB);
    const std::size_t n = static_cast<std::size_t>(size.width) * size.height;
    const std::uint8_t* y = planes.y.pixels().data();
    const std::uint8_t* cb = planes.cb.pixels().data();
    const std::uint8_t* cr = planes.cr.pixels().data();
    std::uint8_t* dst = rgb.pixels().data();
    for (std::size_t i = 0; i < n; ++i) {
        const Colour c = fromYCbCr(y[i], cb[i], cr[i]);
        dst[3 * i] = c.r;
        dst[3 * i + 1] = c.g;
        dst[3 * i + 2] = c.b;
    }
    return rgb;
}

// Counts stored bytes, so a palette image gives a histogram of its indices and not of its colours;
// greyHistogram looks the colours up.
std::vector<Histogram> histograms(const Image& image) {
    const int channels = image.channels();
    std::vector<Histogram> result(static_cast<std::size_t>(channels), Histogram{});
    const auto pixels = image.pixels();
    if (channels == 1) {
        for (const std::uint8_t v : pixels) {
            ++result[0][v];
        }
        return result;
    }
    // Written as i + 2 < size so that an empty image ends the loop at once, without an unsigned
    // subtraction that would wrap.
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        ++result[0][pixels[i]];
        ++result[1][pixels[i + 1]];
        ++result[2][pixels[i + 2]];
    }
    return result;
}

namespace {
// Counts levels into partial tables: runs of one level (white paper) would otherwise make
// every increment wait for the previous one to the same counter. Rows are added one by one;
// the uint32 parts are flushed well before they could overflow.
class LevelCounter {
public:
    // `expected`: about how many levels will be added. From PAIRS_FROM on, bytes are counted two
    // at a time on two tables of 65536 pair counts: half the increments, at the price of 512 KB
    // to clear and fold, which a small part does not earn back. The tables are made at the first
    // block that is not one level, so clean paper never pays for them.
    explicit LevelCounter(std::size_t expected) : pairsWanted_(expected >= PAIRS_FROM) {}

    // Levels given as bytes, in blocks of 32 (64 with the wide vectors); a run of blocks of one
    // level (clean paper, flat art) is summed before it touches a table.
    void addBytes(const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (pending_ == FLUSH_AT) {
                flush();
            }
            const std::size_t end = std::min(n, i + (FLUSH_AT - pending_));
            pending_ += end - i;
            i = pairs_ ? blocks<true>(p, i, end) : blocks<false>(p, i, end);
            if (i + 32 <= end) {
                pairs_ = std::make_unique<std::uint32_t[]>(2 * PAIR_TABLE);
                i = blocks<true>(p, i, end);
            }
            for (; i < end; ++i) {
                ++part_[0][p[i]];
            }
        }
    }
    // About `more` levels are still to come.
    void expect(std::size_t more) { pairsWanted_ = pairsWanted_ || more >= PAIRS_FROM; }
    Histogram total() {
        fold();
        pairs_.reset();
        pairsWanted_ = false;
        return h_;
    }

private:
    static constexpr std::size_t FLUSH_AT = std::size_t{1} << 30;
    static constexpr std::size_t PAIRS_FROM = std::size_t{1} << 18;
    static constexpr std::size_t PAIR_TABLE = std::size_t{1} << 16;

    // Counts the whole blocks of p[i, end) and returns where they end; without PAIRS and with
    // pair tables wanted, stops instead at the first block that needs the tables.
    template <bool PAIRS>
    std::size_t blocks(const std::uint8_t* p, std::size_t i, std::size_t end) {
#if defined(__x86_64__)
        if (hasAvx512()) {
            return countBlocksAvx512<PAIRS>(p, i, end);
        }
#endif
        return countBlocks<PAIRS>(p, i, end);
    }

    // One word of eight levels on the pair tables or the byte tables.
    template <bool PAIRS>
    [[gnu::always_inline]] void countWord(std::uint64_t word) {
        if constexpr (PAIRS) {
            std::uint32_t* a = pairs_.get();
            std::uint32_t* b = a + PAIR_TABLE;
            ++a[word & 0xFFFF];
            ++b[(word >> 16) & 0xFFFF];
            ++a[(word >> 32) & 0xFFFF];
            ++b[word >> 48];
        } else {
            ++part_[0][word & 0xFF];
            ++part_[1][(word >> 8) & 0xFF];
            ++part_[2][(word >> 16) & 0xFF];
            ++part_[3][(word >> 24) & 0xFF];
            ++part_[4][(word >> 32) & 0xFF];
            ++part_[5][(word >> 40) & 0xFF];
            ++part_[6][(word >> 48) & 0xFF];
            ++part_[7][word >> 56];
        }
    }

#if defined(__x86_64__)
    // countBlocks 64 bytes a step, with one more kind of block: bytes that all lie within four
    // levels below and three above the first one (smooth paper, flat tints) are counted with one
    // compare per level of that window instead of an increment per byte. The last bytes short of
    // 64 go to countBlocks.
    template <bool PAIRS>
    __attribute__((target("avx512f,avx512bw,popcnt"))) std::size_t countBlocksAvx512(const std::uint8_t* p,
                                                                                     std::size_t i,
                                                                                     std::size_t end) {
        const __m512i four = _mm512_set1_epi8(4);
        const __m512i outside = _mm512_set1_epi8(static_cast<char>(0xF8));
        __m512i runBytes = _mm512_setzero_si512();
        std::uint8_t runLevel = 0;
        std::uint32_t run = 0;
        for (; i + 64 <= end; i += 64) {
            const __m512i v = _mm512_loadu_si512(p + i);
            if (_mm512_cmpneq_epi8_mask(v, runBytes) == 0) {
                run += 64;
                continue;
            }
            const std::uint8_t first = p[i];
            // Each byte's distance from four below the first one, modulo 256: all below 8 when
            // the block lies in the window.
            const __m512i d =
                _mm512_add_epi8(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(first))), four);
            if (_mm512_test_epi8_mask(d, outside) == 0) {
                const __mmask64 atFirst = _mm512_cmpeq_epi8_mask(d, four);
                if (atFirst == ~__mmask64{0}) {
                    part_[0][runLevel] += run;
                    runLevel = first;
                    runBytes = v;
                    run = 64;
                    continue;
                }
                auto& table = part_[4];
                for (int k = 0; k < 8; ++k) {
                    const __mmask64 at =
                        k == 4 ? atFirst : _mm512_cmpeq_epi8_mask(d, _mm512_set1_epi8(static_cast<char>(k)));
                    table[static_cast<std::uint8_t>(first - 4 + k)] +=
                        static_cast<std::uint32_t>(__builtin_popcountll(at));
                }
                continue;
            }
            if (!PAIRS && pairsWanted_) {
                break;
            }
            for (int k = 0; k < 8; ++k) {
                std::uint64_t word;
                std::memcpy(&word, p + i + 8 * k, 8);
                countWord<PAIRS>(word);
            }
        }
        part_[0][runLevel] += run;
        if (i + 64 <= end) {
            return i;  // stopped for the pair tables
        }
        return countBlocks<PAIRS>(p, i, end);
    }
#endif

    // blocks in 32-byte steps on plain words.
    template <bool PAIRS>
    std::size_t countBlocks(const std::uint8_t* p, std::size_t i, std::size_t end) {
        const auto count = [&](std::uint64_t word) { countWord<PAIRS>(word); };
        // The current run: its level repeated in every byte of a word, and how many bytes.
        std::uint64_t runWord = 0;
        std::uint32_t run = 0;
        for (; i + 32 <= end; i += 32) {
            std::uint64_t w0, w1, w2, w3;
            std::memcpy(&w0, p + i, 8);
            std::memcpy(&w1, p + i + 8, 8);
            std::memcpy(&w2, p + i + 16, 8);
            std::memcpy(&w3, p + i + 24, 8);
            if (((w0 ^ runWord) | (w1 ^ runWord) | (w2 ^ runWord) | (w3 ^ runWord)) == 0) {
                run += 32;
                continue;
            }
            const std::uint64_t same = (w0 & 0xFF) * 0x0101010101010101ULL;
            if (((w0 ^ same) | (w1 ^ same) | (w2 ^ same) | (w3 ^ same)) == 0) [[unlikely]] {
                part_[0][runWord & 0xFF] += run;
                runWord = same;
                run = 32;
                continue;
            }
            if (!PAIRS && pairsWanted_) {
                break;
            }
            count(w0);
            count(w1);
            count(w2);
            count(w3);
        }
        part_[0][runWord & 0xFF] += run;
        return i;
    }

    void flush() {
        fold();
        if (pairs_) {
            std::fill_n(pairs_.get(), 2 * PAIR_TABLE, 0u);
        }
        pending_ = 0;
    }
    // Adds the partial counts to h_ and clears the byte tables.
    void fold() {
        for (int v = 0; v < 256; ++v) {
            std::uint64_t sum = 0;
            for (const auto& part : part_) {
                sum += part[v];
            }
            h_[v] += sum;
        }
        part_ = {};
        if (pairs_) {
            // Pair (lo, hi) sits at lo + 256 hi: each row of 256 counts adds to its hi level as
            // a whole and to every lo level one by one.
            const std::uint32_t* a = pairs_.get();
            const std::uint32_t* b = a + PAIR_TABLE;
            std::array<std::uint32_t, 256> lo{};
            for (std::size_t hi = 0; hi < 256; ++hi) {
                std::uint32_t rowSum = 0;
                for (std::size_t l = 0; l < 256; ++l) {
                    const std::uint32_t c = a[256 * hi + l] + b[256 * hi + l];
                    lo[l] += c;
                    rowSum += c;
                }
                h_[hi] += rowSum;
            }
            for (std::size_t v = 0; v < 256; ++v) {
                h_[v] += lo[v];
            }
        }
    }
    std::array<std::array<std::uint32_t, 256>, 8> part_{};
    std::unique_ptr<std::uint32_t[]> pairs_;  // two tables of PAIR_TABLE counts, once made
    bool pairsWanted_;
    Histogram h_{};
    std::size_t pending_ = 0;
};

// Adds the levels of n pixels from p (a row or the whole image) to counter: grey values, or the
// indices of a Palette image, which levelsOf takes through the palette.
void countLevels(LevelCounter& counter, const Image& image, const std::uint8_t* p, std::size_t n) {
    if (image.mode() != ImageMode::RGB) {
        counter.addBytes(p, n);
        return;
    }
    // Converted a block at a time by the vector conversion, then counted as bytes.
    std::array<std::uint8_t, 4096> grey;
    for (std::size_t i = 0; i < n; i += grey.size()) {
        const std::size_t m = std::min(grey.size(), n - i);
        rgbToGrey(p + 3 * i, grey.data(), m);
        counter.addBytes(grey.data(), m);
    }
}

// The grey histogram from what countLevels counted: a Palette image's index counts go to the
// grey values of their entries (entries past the palette are black).
Histogram levelsOf(LevelCounter& counter, const Image& image) {
    const Histogram counts = counter.total();
    if (image.mode() != ImageMode::Palette) {
        return counts;
    }
    const auto greys = paletteGreys(image);
    Histogram h{};
    for (int i = 0; i < 256; ++i) {
        h[greys[i]] += counts[i];
    }
    return h;
}

// Rows of a part narrower than this are gathered before they are counted.
constexpr std::size_t NARROW_PART = 512;
}  // namespace

Histogram greyHistogram(const Image& image) {
    const std::size_t n = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
    LevelCounter counter(n);
    countLevels(counter, image, image.pixels().data(), n);
    return levelsOf(counter, image);
}

Histogram greyHistogram(const Image& image, const Rect& part) {
    const int left = std::clamp(part.left, 0, image.width());
    const int right = std::clamp(part.right, left, image.width());
    const int top = std::clamp(part.top, 0, image.height());
    const int bottom = std::clamp(part.bottom, top, image.height());
    const auto width = static_cast<std::size_t>(right - left);
    LevelCounter counter(width * static_cast<std::size_t>(bottom - top));
    if (image.channels() == 1 && width < NARROW_PART) {
        // Short rows (the sides a crop cuts away) are gathered into one block of bytes first,
        // so that they are counted in whole blocks rather than a few bytes a call.
        std::array<std::uint8_t, 8192> rows;
        std::size_t filled = 0;
        for (int y = top; y < bottom; ++y) {
            if (filled + width > rows.size()) {
                countLevels(counter, image, rows.data(), filled);
                filled = 0;
            }
            std::memcpy(rows.data() + filled, image.row(y) + left, width);
            filled += width;
        }
        countLevels(counter, image, rows.data(), filled);
        return levelsOf(counter, image);
    }
    for (int y = top; y < bottom; ++y) {
        countLevels(counter, image, image.row(y) + static_cast<std::size_t>(left) * image.channels(), width);
    }
    return levelsOf(counter, image);
}

Histogram greyHistogramOfPart(const Histogram& whole, const Image& image, const Rect& kept) {
    const int w = image.width();
    const int h = image.height();
    const Rect k{std::clamp(kept.left, 0, w), std::clamp(kept.top, 0, h), std::clamp(kept.right, 0, w),
                 std::clamp(kept.bottom, 0, h)};
    if (k.empty()) {
        return Histogram{};
    }
    const std::uint64_t keptArea =
        static_cast<std::uint64_t>(k.width()) * static_cast<std::uint64_t>(k.height());
    if (2 * keptArea <= static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h)) {
        return greyHistogram(image, k);
    }
    Histogram h2 = whole;
    for (const Rect& cut : {Rect{0, 0, w, k.top}, Rect{0, k.bottom, w, h}, Rect{0, k.top, k.left, k.bottom},
                            Rect{k.right, k.top, w, k.bottom}}) {
        if (cut.empty()) {
            continue;
        }
        const Histogram away = greyHistogram(image, cut);
        for (int v = 0; v < 256; ++v) {
            h2[v] -= away[v];
        }
    }
    return h2;
}

ChromaHistograms chromaHistograms(const Image& image, const std::function<bool(const ChromaRange&)>& enough) {
    if (image.mode() == ImageMode::Palette) {
        return chromaHistograms(toRGB(image), enough);
    }
    return chromaHistograms(image, Rect{0, 0, image.width(), image.height()}, nullptr, enough);
}

ChromaHistograms chromaHistograms(const Image& image, const Rect& part,
                                  const std::array<std::uint8_t, 256>* lut,
                                  const std::function<bool(const ChromaRange&)>& enough) {
    if (image.mode() != ImageMode::RGB && image.mode() != ImageMode::Grey) {
        throw std::invalid_argument("chroma histograms of a part need a Grey or RGB image");
    }
    const int left = std::clamp(part.left, 0, image.width());
    const int right = std::clamp(part.right, left, image.width());
    const int top = std::clamp(part.top, 0, image.height());
    const int bottom = std::clamp(part.bottom, top, image.height());
    ChromaHistograms h;
    if (image.mode() != ImageMode::RGB) {
        const auto n = static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
        h.cb[128] = n;
        h.cr[128] = n;
        return h;
    }
    // Per row: chroma into two rows of bytes and their ranges (loops the compiler vectorises),
    // then the counts.
    constexpr int BAND = 16;
    const int w = right - left;
    const int height = bottom - top;
    std::vector<std::uint8_t> cb(static_cast<std::size_t>(w));
    std::vector<std::uint8_t> cr(static_cast<std::size_t>(w));
    std::vector<std::uint8_t> mappedRow(lut != nullptr ? 3 * static_cast<std::size_t>(w) : 0);
    // With a question, a colour page mostly stops after its first band: the counters are set for
    // the rest of the page only once that band did not settle it.
    const std::size_t n = enough ? 0 : static_cast<std::size_t>(w) * static_cast<std::size_t>(height);
    LevelCounter cbLevels(n);
    LevelCounter crLevels(n);
    ChromaRange range;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = image.row(top + y) + 3 * static_cast<std::size_t>(left);
        if (lut != nullptr) {
            mapBytes(row, mappedRow.data(), mappedRow.size(), *lut);
            row = mappedRow.data();
        }
        chromaRow(row, cb.data(), cr.data(), cb.size());
        const auto [cbLo, cbHi] = byteRange(cb.data(), cb.size());
        const auto [crLo, crHi] = byteRange(cr.data(), cr.size());
        cbLevels.addBytes(cb.data(), cb.size());
        crLevels.addBytes(cr.data(), cr.size());
        if (w > 0) {
            range = {std::min<int>(range.cbLo, cbLo), std::max<int>(range.cbHi, cbHi),
                     std::min<int>(range.crLo, crLo), std::max<int>(range.crHi, crHi)};
        }
        if (enough && (y + 1) % BAND == 0 && y + 1 < height) {
            if (enough(range)) {
                h.complete = false;
                break;
            }
            const std::size_t rest = static_cast<std::size_t>(w) * static_cast<std::size_t>(height - y - 1);
            cbLevels.expect(rest);
            crLevels.expect(rest);
        }
    }
    h.cb = cbLevels.total();
    h.cr = crLevels.total();
    return h;
}

Histogram cutHistogram(const Histogram& histogram, double percent) {
    Histogram h = histogram;
    std::uint64_t n = 0;
    for (const std::uint64_t c : h) {
        n += c;
    }
    // The conversion drops the fraction: 1 percent of 199 counts removes one count from each end.
    const auto cut = static_cast<std::uint64_t>(static_cast<double>(n) * percent / 100.0);
    if (cut == 0) {
        return h;
    }
    std::uint64_t left = cut;
    // With 5 to remove and counts 3 and 10 in levels 0 and 1, level 0 is emptied and level 1 keeps
    // 8.
    for (int level = 0; level < 256 && left > 0; ++level) {
        const std::uint64_t take = std::min(left, h[level]);
        h[level] -= take;
        left -= take;
    }
    // The upper end gives up the same number, taken from what the first pass left. Above 50
    // percent the counts run out before the quota does; the level bound then ends the loop and the
    // histogram is empty.
    left = cut;
    for (int level = 255; level >= 0 && left > 0; --level) {
        const std::uint64_t take = std::min(left, h[level]);
        h[level] -= take;
        left -= take;
    }
    return h;
}

std::optional<std::pair<int, int>> histogramRange(const Histogram& histogram) {
    int lo = 0;
    while (lo < 256 && histogram[lo] == 0) {
        ++lo;
    }
    if (lo == 256) {
        return std::nullopt;
    }
    // Needs no lower bound: level lo is known to be non-zero, so the search stops there at the
    // latest.
    int hi = 255;
    while (histogram[hi] == 0) {
        --hi;
    }
    return std::pair{lo, hi};
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> extrema(const Image& image) {
    const int channels = image.channels();
    std::vector<std::pair<std::uint8_t, std::uint8_t>> result(static_cast<std::size_t>(channels), {255, 0});
    const auto p = image.pixels();
    // Without this return an empty image would report the inside-out starting pair (255, 0).
    if (p.empty()) {
        return std::vector<std::pair<std::uint8_t, std::uint8_t>>(static_cast<std::size_t>(channels), {0, 0});
    }
    for (std::size_t i = 0; i < p.size(); i += static_cast<std::size_t>(channels)) {
        for (int c = 0; c < channels; ++c) {
            // Bound by reference, so the assignments below update the result itself.
            auto& [lo, hi] = result[static_cast<std::size_t>(c)];
            lo = std::min(lo, p[i + static_cast<std::size_t>(c)]);
            hi = std::max(hi, p[i + static_cast<std::size_t>(c)]);
        }
    }
    return result;
}

// Works on grey values in every mode, where extrema would report raw channel values or palette
// indices. An image without pixels gives (0, 0).
std::pair<std::uint8_t, std::uint8_t> greyExtrema(const Image& image) {
    const auto range = histogramRange(greyHistogram(image));
    if (!range) {
        return {0, 0};
    }
    return {static_cast<std::uint8_t>(range->first), static_cast<std::uint8_t>(range->second)};
}

}  // namespace ikm

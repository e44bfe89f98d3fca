// Decode, resample and encode of a typical page: a 2000 x 3000 scan fitted to a
// 1072 x 1448 screen.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/dither.h"
#include "image/resample.h"

namespace {

using namespace ikm;

// Shared by the benchmarks below, so their times describe the same page. The axes shrink by
// different factors: 1072/2000 = 0.536 across and 1448/3000 = 0.483 down.
constexpr int SOURCE_W = 2000;
constexpr int SOURCE_H = 3000;
constexpr int TARGET_W = 1072;
constexpr int TARGET_H = 1448;

// Line art on paper with some scanner noise: compresses like a real page.
Image scan(ImageMode mode) {
    Image img(SOURCE_W, SOURCE_H, mode, WHITE);
    // The fixed seed gives identical noise on every run, so the timings of two builds compare the
    // same pixels.
    std::mt19937 rng(42);
    const int c = img.channels();
    for (int y = 0; y < SOURCE_H; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < SOURCE_W; ++x) {
            // Two patterns mixed: cells of 7 x 11 pixels, inked where column plus row is a
            // multiple of 9 (x = 63, y = 0 gives 9 + 0), and thin arcs around the top left corner.
            // The largest sum of squares is about 13 million, which fits an int.
            const bool ink = (x / 7 + y / 11) % 9 == 0 || (x * x + y * y) % 5000 < 300;
            for (int k = 0; k < c; ++k) {
                // With up to three channels the noise of 0 to 15 cannot wrap the byte: paper peaks
                // at 235 + 15 = 250 and ink at 110 + 15 = 125. The k terms tint RGB pages, so
                // their channels differ.
                const int base = ink ? 30 + 40 * k : 235 - 10 * k;
                row[x * c + k] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % 16));
            }
        }
    }
    return img;
}

const Image& page(ImageMode mode) {
    // The first call draws both pages, whichever mode is asked for. Callers fetch their page
    // before the timed loop, which keeps this cost out of the results.
    static const Image grey = scan(ImageMode::Grey);
    static const Image rgb = scan(ImageMode::RGB);
    return mode == ImageMode::Grey ? grey : rgb;
}

ImageMode modeOf(const benchmark::State& state) {
    // The argument is a channel count, 1 or 3. Benchmarks registered without Arg must not call
    // this, as they have no range to read.
    return state.range(0) == 1 ? ImageMode::Grey : ImageMode::RGB;
}

void BM_DecodeJpeg(benchmark::State& state) {
    const std::vector<std::uint8_t> jpeg = encodeJpeg(page(modeOf(state)), {.quality = 90});
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeImage(jpeg));
    }
}
BENCHMARK(BM_DecodeJpeg)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ResizeLanczos(benchmark::State& state) {
    const Image& src = page(modeOf(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(resize(src, TARGET_W, TARGET_H, ResampleFilter::Lanczos));
    }
}
BENCHMARK(BM_ResizeLanczos)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ResizeBicubic(benchmark::State& state) {
    const Image& src = page(modeOf(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(resize(src, TARGET_W, TARGET_H, ResampleFilter::Bicubic));
    }
}
BENCHMARK(BM_ResizeBicubic)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_EncodeJpeg(benchmark::State& state) {
    const Image small = resize(page(modeOf(state)), TARGET_W, TARGET_H, ResampleFilter::Lanczos);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeJpeg(small, {.quality = 85}));
    }
}
BENCHMARK(BM_EncodeJpeg)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> palette16() {
    std::vector<std::uint8_t> palette;
    for (int i = 0; i < 16; ++i) {
        // Evenly spaced greys from 0 to 17 * 15 = 255, each stored as three equal bytes, 48 in
        // total.
        palette.insert(palette.end(), 3, static_cast<std::uint8_t>(17 * i));
    }
    return palette;
}

void BM_Dither(benchmark::State& state) {
    const Image small = resize(page(ImageMode::Grey), TARGET_W, TARGET_H, ResampleFilter::Lanczos);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quantizeFloydSteinberg(small, palette16()));
    }
}
BENCHMARK(BM_Dither)->Unit(benchmark::kMillisecond);

void BM_EncodePalettePng(benchmark::State& state) {
    const Image dithered = quantizeFloydSteinberg(
        resize(page(ImageMode::Grey), TARGET_W, TARGET_H, ResampleFilter::Lanczos), palette16());
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodePng(dithered));
    }
}
BENCHMARK(BM_EncodePalettePng)->Unit(benchmark::kMillisecond);

void BM_EncodeGif(benchmark::State& state) {
    // The same input as the PNG benchmark, dithered before the loop, so the two encoders can be
    // compared directly.
    const Image dithered = quantizeFloydSteinberg(
        resize(page(ImageMode::Grey), TARGET_W, TARGET_H, ResampleFilter::Lanczos), palette16());
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeGif(dithered));
    }
}
BENCHMARK(BM_EncodeGif)->Unit(benchmark::kMillisecond);

// The whole way of an ordinary page: decode, fit, grey, encode.
void BM_PageDecodeResizeEncode(benchmark::State& state) {
    const std::vector<std::uint8_t> jpeg = encodeJpeg(page(modeOf(state)), {.quality = 90});
    for (auto _ : state) {
        const Image decoded = decodeImage(jpeg);
        // Resampling runs before the grey conversion, so Arg(3) pays for three channels here but
        // encodes only one.
        const Image grey = toGrey(resize(decoded, TARGET_W, TARGET_H, ResampleFilter::Lanczos));
        benchmark::DoNotOptimize(encodeJpeg(grey, {.quality = 85}));
    }
}
BENCHMARK(BM_PageDecodeResizeEncode)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace ikm {

namespace {

// Weights are fixed point with 22 fraction bits: an 8-bit sample times a weight, summed
// over a kernel whose weights add up to one, stays well inside 32 bits.
constexpr int PRECISION_BITS = 22;
constexpr std::int32_t ROUND_HALF = 1 << (PRECISION_BITS - 1);

double sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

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
    std::vector<std::int32_t> weights;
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
        std::int32_t* dst = &k.weights[static_cast<std::size_t>(xx) * static_cast<std::size_t>(k.taps)];
        for (int x = 0; x < n; ++x) {
            const double normal = total != 0.0 ? w[static_cast<std::size_t>(x)] / total : 0.0;
            const double fixed = normal * (1 << PRECISION_BITS);
            dst[x] = static_cast<std::int32_t>(fixed < 0 ? fixed - 0.5 : fixed + 0.5);
        }
        k.first[static_cast<std::size_t>(xx)] = xmin;
        k.count[static_cast<std::size_t>(xx)] = n;
    }
    return k;
}

std::uint8_t clip8(std::int32_t acc) {
    return static_cast<std::uint8_t>(std::clamp(acc >> PRECISION_BITS, 0, 255));
}

// Resamples rows [rowBegin, rowEnd) of `in` across; the result has rowEnd - rowBegin rows.
template <int C>
Image horizontalPass(const Image& in, int rowBegin, int rowEnd, const Kernel& k, int outWidth) {
    Image out(outWidth, rowEnd - rowBegin, in.mode());
    for (int y = rowBegin; y < rowEnd; ++y) {
        const std::uint8_t* src = in.row(y);
        std::uint8_t* dst = out.row(y - rowBegin);
        for (int xx = 0; xx < outWidth; ++xx) {
            const std::int32_t* w = &k.weights[static_cast<std::size_t>(xx) * static_cast<std::size_t>(k.taps)];
            const std::uint8_t* s = src + static_cast<std::ptrdiff_t>(k.first[static_cast<std::size_t>(xx)]) * C;
            const int n = k.count[static_cast<std::size_t>(xx)];
            std::int32_t acc[C];
            for (int c = 0; c < C; ++c) {
                acc[c] = ROUND_HALF;
            }
            for (int t = 0; t < n; ++t) {
                for (int c = 0; c < C; ++c) {
                    acc[c] += s[t * C + c] * w[t];
                }
            }
            for (int c = 0; c < C; ++c) {
                dst[xx * C + c] = clip8(acc[c]);
            }
        }
    }
    return out;
}

// Resamples down the columns; `rowOffset` is the source row that `in`'s row 0 stands for.
Image verticalPass(const Image& in, int rowOffset, const Kernel& k, int outHeight) {
    Image out(in.width(), outHeight, in.mode());
    const std::size_t stride = in.stride();
    std::vector<std::int32_t> acc(stride);
    for (int yy = 0; yy < outHeight; ++yy) {
        std::fill(acc.begin(), acc.end(), ROUND_HALF);
        const std::int32_t* w = &k.weights[static_cast<std::size_t>(yy) * static_cast<std::size_t>(k.taps)];
        const int first = k.first[static_cast<std::size_t>(yy)] - rowOffset;
        const int n = k.count[static_cast<std::size_t>(yy)];
        std::int32_t* a = acc.data();
        for (int t = 0; t < n; ++t) {
            const std::uint8_t* src = in.row(first + t);
            const std::int32_t weight = w[t];
            // Contiguous and independent: the compiler vectorises this loop.
            for (std::size_t i = 0; i < stride; ++i) {
                a[i] += src[i] * weight;
            }
        }
        std::uint8_t* dst = out.row(yy);
        for (std::size_t i = 0; i < stride; ++i) {
            dst[i] = clip8(a[i]);
        }
    }
    return out;
}

}  // namespace

Image resize(const Image& image, int width, int height, ResampleFilter filter) {
    return resize(image, width, height, filter,
                  SourceBox{0.0, 0.0, static_cast<double>(image.width()), static_cast<double>(image.height())});
}

Image resize(const Image& image, int width, int height, ResampleFilter filter, const SourceBox& box) {
    if (image.mode() == ImageMode::Palette) {
        throw std::invalid_argument("resize needs a Grey or RGB image");
    }
    if (width < 1 || height < 1 || image.empty()) {
        throw std::invalid_argument("resize needs a non-empty image and a size of at least 1 x 1");
    }
    if (box.left < 0 || box.top < 0 || box.right > image.width() || box.bottom > image.height() ||
        !(box.right > box.left) || !(box.bottom > box.top)) {
        throw std::invalid_argument("resize box must lie inside the image");
    }
    const bool across = width != image.width() || box.left != 0 || box.right != image.width();
    const bool down = height != image.height() || box.top != 0 || box.bottom != image.height();
    if (!across && !down) {
        return image;
    }

    int rowBegin = 0;
    int rowEnd = image.height();
    Kernel vertical;
    if (down) {
        vertical = makeKernel(image.height(), box.top, box.bottom, height, filter);
        // Only the rows the vertical kernel reaches need the horizontal pass.
        rowBegin = vertical.first.front();
        rowEnd = vertical.first.back() + vertical.count.back();
        for (std::size_t i = 0; i < vertical.first.size(); ++i) {
            rowBegin = std::min(rowBegin, vertical.first[i]);
            rowEnd = std::max(rowEnd, vertical.first[i] + vertical.count[i]);
        }
    }

    Image out;
    const Image* current = &image;
    int rowOffset = 0;
    if (across) {
        const Kernel horizontal = makeKernel(image.width(), box.left, box.right, width, filter);
        out = image.channels() == 1 ? horizontalPass<1>(image, rowBegin, rowEnd, horizontal, width)
                                    : horizontalPass<3>(image, rowBegin, rowEnd, horizontal, width);
        current = &out;
        rowOffset = rowBegin;
    }
    if (down) {
        out = verticalPass(*current, rowOffset, vertical, height);
    }
    out.setOriginalMode(image.originalMode());
    return out;
}

}  // namespace ikm

/*
 * Weakens fine diagonal detail by taking one channel to its frequency spectrum, scaling down the
 * coefficients in four diagonal directions and transforming back. A colour page is split into
 * luminance and two chroma planes, of which only the luminance takes that path before the planes
 * are recombined; other pages take it as a single grey plane. Values stay in double precision
 * between the steps and become bytes at the end. No state is kept between calls.
 */
#include "image/rainbow_eraser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

#include "image/colour.h"
#include "image/fftw.h"

namespace ikm {

namespace {

// Widens before multiplying, so that the product of two large int sizes does not overflow.
std::size_t area(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Round-off of the transforms and of the rounded conversion matrices leaves values a hair
// below whole levels (255 comes back as 254.998), so levels are rounded, not truncated.
std::uint8_t toLevel(double v) {
    // The clamp has to come before the cast, because converting an out-of-range double to a byte
    // is undefined.
    return static_cast<std::uint8_t>(std::nearbyint(std::clamp(v, 0.0, 255.0)));
}

// Needs one byte per pixel: RGB input would give three values per pixel and fail the size check of
// the forward transform.
Plane planeOf(const Image& grey) {
    Plane plane{grey.width(), grey.height(), std::vector<double>(grey.pixels().begin(), grey.pixels().end())};
    return plane;
}

Image greyOf(const Plane& plane) {
    Image grey(plane.width, plane.height, ImageMode::Grey);
    std::transform(plane.values.begin(), plane.values.end(), grey.pixels().begin(), toLevel);
    return grey;
}

// The plane's own size goes along to the inverse because the spectrum cannot tell it: widths 6 and
// 7 both give 4 columns.
Plane filtered(const Plane& plane, bool is_color) {
    Spectrum spectrum = fourier_transform_image(plane);
    attenuate_diagonal_frequencies(spectrum);
    return inverse_fourier_transform_image(std::move(spectrum), is_color, plane.height, plane.width);
}

// Degrees in [0, 360).
double wrapDegrees(double a) {
    // fmod keeps the sign of its argument, so -45 stays -45 here and becomes 315 below.
    const double r = std::fmod(a, 360.0);
    return r < 0 ? r + 360.0 : r;
}

}  // namespace

Spectrum fourier_transform_image(const Plane& plane) {
    if (plane.width < 1 || plane.height < 1 || plane.values.size() != area(plane.width, plane.height)) {
        throw std::invalid_argument("fourier_transform_image: plane size does not match its values");
    }
    Spectrum spectrum{plane.height, plane.width / 2 + 1, {}};
    spectrum.values.resize(area(spectrum.cols, spectrum.rows));
    std::vector<double> input = plane.values;  // FFTW takes a non-const array
    // Height goes first because the values lie row by row. The plan works on these two buffers, so
    // neither may be resized before it is executed.
    const fftw::Plan plan =
        fftw::planRealToComplex(plane.height, plane.width, input.data(), spectrum.values.data());
    fftw::execute(plan);
    return spectrum;
}

Spectrum& attenuate_diagonal_frequencies(Spectrum& fft_spectrum, double freq_threshold, double target_angle,
                                         double angle_tolerance, double attenuation_factor) {
    const int rows = fft_spectrum.rows;
    const int cols = fft_spectrum.cols;
    // The width the half spectrum implies: an odd width is treated as one less.
    const int impliedWidth = 2 * (cols - 1);
    std::vector<double> fy(static_cast<std::size_t>(rows));
    // Rows past this count hold negative frequencies. With 8 rows the count is 4: rows 0 to 3 give
    // 0 to 0.375, row 4 gives -0.5 and row 7 gives -0.125.
    const int positiveRows = (rows - 1) / 2 + 1;
    for (int r = 0; r < rows; ++r) {
        fy[static_cast<std::size_t>(r)] = (r < positiveRows ? r : r - rows) / static_cast<double>(rows);
    }
    std::vector<double> fx(static_cast<std::size_t>(cols), 0.0);
    // A one-pixel-wide plane has a single column and an implied width of 0; its frequency stays 0
    // instead of dividing by zero.
    if (impliedWidth > 0) {
        for (int c = 0; c < cols; ++c) {
            fx[static_cast<std::size_t>(c)] = c / static_cast<double>(impliedWidth);
        }
    }
    struct Window {
        double lo;
        double hi;
    };
    // The defaults give windows 125-145, 305-325, 215-235 and 35-55. As x is never negative in a
    // half spectrum, only the last and 305-325 can match then; the mirrored half is implied by
    // symmetry.
    std::array<Window, 4> windows{};
    const std::array<double, 4> directions{target_angle, target_angle + 180, target_angle + 90,
                                           target_angle + 270};
    for (std::size_t i = 0; i < directions.size(); ++i) {
        windows[i] = {wrapDegrees(directions[i] - angle_tolerance),
                      wrapDegrees(directions[i] + angle_tolerance)};
    }
    const auto inWindow = [&](double angle) {
        return std::any_of(windows.begin(), windows.end(), [&](const Window& w) {
            // A window with lo above hi crosses 0 degrees: target 0 with tolerance 10 gives 350 to
            // 10, which an angle meets on either side.
            return w.lo <= w.hi ? (angle >= w.lo && angle <= w.hi) : (angle >= w.lo || angle <= w.hi);
        });
    };
    const double minSquared = freq_threshold * freq_threshold;
    for (int r = 0; r < rows; ++r) {
        const double y = fy[static_cast<std::size_t>(r)];
        std::complex<double>* row = fft_spectrum.values.data() + area(cols, r);
        for (int c = 0; c < cols; ++c) {
            const double x = fx[static_cast<std::size_t>(c)];
            // Compares squares to spare a root. With a positive threshold this also keeps the zero
            // frequency, and so the page's mean brightness.
            if (x * x + y * y < minSquared) {
                continue;
            }
            // With the defaults, x = 0.25 and y = -0.25 give 0.125, above 0.09, and an angle of
            // -45, wrapped to 315: the coefficient is cut to a tenth.
            if (inWindow(wrapDegrees(std::atan2(y, x) * 180.0 / std::numbers::pi))) {
                row[c] *= attenuation_factor;
            }
        }
    }
    return fft_spectrum;
}

// Takes the spectrum by value because FFTW's multi-dimensional complex-to-real transform
// overwrites its input.
Plane inverse_fourier_transform_image(Spectrum fft_spectrum, bool is_color, int height, int width) {
    if (height < 1 || width < 1 || fft_spectrum.rows != height || fft_spectrum.cols != width / 2 + 1 ||
        fft_spectrum.values.size() != area(fft_spectrum.cols, fft_spectrum.rows)) {
        throw std::invalid_argument("inverse_fourier_transform_image: spectrum does not match the size");
    }
    Plane plane{width, height, std::vector<double>(area(width, height))};
    const fftw::Plan plan =
        fftw::planComplexToReal(height, width, fft_spectrum.values.data(), plane.values.data());
    fftw::execute(plan);
    // FFTW does not normalise, so a forward and inverse pass multiply each value by the pixel
    // count.
    const double scale = 1.0 / static_cast<double>(area(width, height));
    for (double& v : plane.values) {
        v = std::clamp(v * scale, 0.0, 255.0);
        // Colour luminance keeps its fractions, so that rounding happens just once, in yuv_to_rgb.
        if (!is_color) {
            v = toLevel(v);
        }
    }
    return plane;
}

YuvPlanes rgb_to_yuv(const Image& rgb_array) {
    const Image rgb = toRGB(rgb_array);
    const int w = rgb.width();
    const int h = rgb.height();
    YuvPlanes yuv{{w, h, std::vector<double>(area(w, h))},
                  {w, h, std::vector<double>(area(w, h))},
                  {w, h, std::vector<double>(area(w, h))}};
    const auto px = rgb.pixels();
    for (std::size_t i = 0; i < area(w, h); ++i) {
        const double r = px[3 * i];
        const double g = px[3 * i + 1];
        const double b = px[3 * i + 2];
        // Pure red (255, 0, 0) gives y 76.245, u about -37.52 and v 156.825; yuv_to_rgb turns
        // these into 254.999, -0.001 and 0.004, which round and clip back to 255, 0, 0.
        yuv.y.values[i] = 0.299 * r + 0.587 * g + 0.114 * b;
        yuv.u.values[i] = -0.14713 * r - 0.28886 * g + 0.436 * b;
        yuv.v.values[i] = 0.615 * r - 0.51499 * g - 0.10001 * b;
    }
    return yuv;
}

Image yuv_to_rgb(const YuvPlanes& yuv_array) {
    const int w = yuv_array.y.width;
    const int h = yuv_array.y.height;
    const std::size_t n = area(w, h);
    if (yuv_array.y.values.size() != n || yuv_array.u.values.size() != n || yuv_array.v.values.size() != n) {
        throw std::invalid_argument("yuv_to_rgb: planes of different sizes");
    }
    Image rgb(w, h, ImageMode::RGB);
    const auto px = rgb.pixels();
    for (std::size_t i = 0; i < n; ++i) {
        const double y = yuv_array.y.values[i];
        const double u = yuv_array.u.values[i];
        const double v = yuv_array.v.values[i];
        px[3 * i] = toLevel(y + 1.13983 * v);
        px[3 * i + 1] = toLevel(y - 0.39465 * u - 0.5806 * v);
        px[3 * i + 2] = toLevel(y + 2.03211 * u);
    }
    return rgb;
}

Image erase_rainbow_artifacts(const Image& img, bool is_color) {
    // Must precede the transforms, which throw on a plane without pixels.
    if (img.empty()) {
        return is_color && img.mode() == ImageMode::RGB ? img : toGrey(img);
    }
    if (is_color && img.mode() == ImageMode::RGB) {
        YuvPlanes yuv = rgb_to_yuv(img);
        yuv.y = filtered(yuv.y, true);
        return yuv_to_rgb(yuv);
    }
    return greyOf(filtered(planeOf(toGrey(img)), false));
}

}  // namespace ikm

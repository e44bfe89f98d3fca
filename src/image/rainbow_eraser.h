#pragma once
// Damping of fine diagonal patterns (halftone screens) that colour e-ink shows as rainbows:
// the page's high diagonal frequencies are weakened in its 2-D Fourier spectrum.
#include <complex>
#include <vector>

#include "image/image.h"

namespace ikm {

// One channel as floating-point values, row by row.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<double> values;  // height x width
};

// Half spectrum of a real plane: `rows` = height, `cols` = width / 2 + 1 (non-negative
// horizontal frequencies only), row by row.
struct Spectrum {
    int rows = 0;
    int cols = 0;
    std::vector<std::complex<double>> values;  // rows x cols
};

// Analog BT.601 YUV planes of an RGB page.
struct YuvPlanes {
    Plane y;
    Plane u;
    Plane v;
};

// The cleaned page. With `is_color` and an RGB page only the luminance
// is filtered and the result is RGB; otherwise the page is filtered as 8-bit grey and comes back grey.
Image erase_rainbow_artifacts(const Image& img, bool is_color);

// Forward real-input 2-D transform of a plane of at least one pixel.
Spectrum fourier_transform_image(const Plane& plane);

// Multiplies by `attenuation_factor` every coefficient at least `freq_threshold` cycles per pixel
// from zero whose direction lies within `angle_tolerance` degrees of `target_angle` or of the
// target plus 90, 180 or 270 degrees. Changes `fft_spectrum` in place and returns it.
Spectrum& attenuate_diagonal_frequencies(Spectrum& fft_spectrum, double freq_threshold = 0.3,
                                         double target_angle = 135, double angle_tolerance = 10,
                                         double attenuation_factor = 0.1);

// Inverse transform to `height` x `width` (the width that the spectrum came from; odd widths come
// back whole), normalised and clipped to 0..255; unless `is_color`, also rounded to whole levels
// (rounded, not truncated, so that round-off does not take a level off exact values).
Plane inverse_fourier_transform_image(Spectrum fft_spectrum, bool is_color, int height, int width);

// Pixel-wise analog BT.601 conversions (any mode is taken as RGB); yuv_to_rgb clips each channel
// to 0..255 and rounds to the nearest level.
YuvPlanes rgb_to_yuv(const Image& rgb_array);
Image yuv_to_rgb(const YuvPlanes& yuv_array);

}  // namespace ikm

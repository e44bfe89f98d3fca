#pragma once
// Colour conversions, histograms and extrema.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"

namespace ikm {

// ITU-R BT.601 luma 0.299 R + 0.587 G + 0.114 B, rounded to the nearest level (halves up).
inline std::uint8_t greyValue(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}
inline std::uint8_t greyValue(Colour c) { return greyValue(c.r, c.g, c.b); }

// JFIF full-range YCbCr, 8 bits per component (Y is greyValue). The inverse rounds and clamps.
struct YCbCr {
    std::uint8_t y = 0;
    std::uint8_t cb = 128;
    std::uint8_t cr = 128;
};
YCbCr toYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b);
Colour fromYCbCr(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

// To 8-bit grey by greyValue. A Grey image is returned as it is (copy or move); a Palette
// image maps its palette entries.
Image toGrey(const Image& image);
Image toGrey(Image&& image);
// To 8-bit RGB. An RGB image is returned as it is; Grey is repeated in all three channels;
// Palette is looked up (an index past the palette gives black).
Image toRGB(const Image& image);
Image toRGB(Image&& image);

// An RGB image whose every pixel has R = G = B becomes the Grey image of those values (the
// grey value of such a pixel is that value); any other image is returned as it is. The
// original mode is kept.
Image greyIfNeutral(Image&& image);
// greyIfNeutral together with the grey conversion (toGrey) of what it returns when that is not
// Grey, made in the same pass: `grey` is empty for a Grey `image`.
struct WithGrey {
    Image image;
    Image grey;
};
WithGrey greyIfNeutralWithGrey(Image&& image);

// The three JFIF planes of an image (Grey images give Cb = Cr = 128), each a Grey image.
struct YCbCrPlanes {
    Image y;
    Image cb;
    Image cr;
};
YCbCrPlanes splitYCbCr(const Image& image);
// Rebuilds RGB from three Grey planes of one size; throws std::invalid_argument otherwise.
Image mergeYCbCr(const YCbCrPlanes& planes);

// 256 counts, one per level.
using Histogram = std::array<std::uint64_t, 256>;

// One histogram per channel (one for Grey and Palette indices, three for RGB).
std::vector<Histogram> histograms(const Image& image);
// Histogram of the grey values (greyValue of each pixel; palette entries looked up),
// without building the grey image.
Histogram greyHistogram(const Image& image);
// The same over the pixels of `part` only (clipped to the image).
Histogram greyHistogram(const Image& image, const Rect& part);
// The grey histogram of the part `kept` of the image from `whole`, the grey histogram of the
// whole image: what is cut away is taken off when that is the smaller share, else the kept part
// is counted afresh. A crop then needs no second pass over the page.
Histogram greyHistogramOfPart(const Histogram& whole, const Image& image, const Rect& kept);
// Histograms of Cb and Cr (a Grey image has all its pixels at 128; Palette entries are looked
// up). With `enough`, the scan shows the chroma ranges of the rows counted so far after every
// band of rows and stops when it returns true (what was seen already settles the question);
// `complete` tells whether every row was counted.
struct ChromaRange {
    int cbLo = 255;
    int cbHi = 0;
    int crLo = 255;
    int crHi = 0;
};
struct ChromaHistograms {
    Histogram cb{};
    Histogram cr{};
    bool complete = true;
};
ChromaHistograms chromaHistograms(const Image& image,
                                  const std::function<bool(const ChromaRange&)>& enough = {});
// The same over `part` of an RGB or Grey image (clipped to it), each byte taken through `lut`
// first when one is given: the histograms of the cut-out, mapped copy, without making it.
ChromaHistograms chromaHistograms(const Image& image, const Rect& part,
                                  const std::array<std::uint8_t, 256>* lut,
                                  const std::function<bool(const ChromaRange&)>& enough = {});

// Removes floor(n x percent / 100) counts from each end of the histogram (n its total),
// walking inwards level by level: bins whose count does not exceed what is still to be
// removed are emptied, the remainder is taken from the first bin holding more.
Histogram cutHistogram(const Histogram& histogram, double percent);
// Lowest and highest level with a non-zero count; none for an empty histogram.
std::optional<std::pair<int, int>> histogramRange(const Histogram& histogram);

// Smallest and largest value per channel; an empty image gives (0, 0) per channel.
std::vector<std::pair<std::uint8_t, std::uint8_t>> extrema(const Image& image);
// Smallest and largest grey value.
std::pair<std::uint8_t, std::uint8_t> greyExtrema(const Image& image);

}  // namespace ikm

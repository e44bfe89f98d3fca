#pragma once
// Encoding of page images to JPEG, PNG and GIF, into memory.
#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"

namespace ikm {

struct JpegSettings {
    int quality = 85;          // 1..100 (clamped)
    std::optional<int> dpi;    // JFIF density in dots per inch; none leaves the default 1:1
    bool progressive = false;  // baseline unless set
};

// Baseline JPEG with optimised Huffman tables. Grey stays one component; RGB uses 4:2:0
// chroma subsampling; a Palette image is written as RGB (as Grey when its palette is grey).
std::vector<std::uint8_t> encodeJpeg(const Image& image, const JpegSettings& settings = {});

// PNG at compression level 9. Grey: 8-bit grey; RGB: 8-bit RGB; Palette: colour type 3 at
// the smallest bit depth that holds the palette (1 bit for 2 entries, 2 for up to 4, 4 for
// up to 16, else 8).
std::vector<std::uint8_t> encodePng(const Image& image);
// The same at zlib level 0 to 9: a fast level for intermediate files that are read back
// at once (merged webtoon strips).
std::vector<std::uint8_t> encodePng(const Image& image, int level);

// GIF (89a, not interlaced), one frame. The palette keeps only the entries some pixel uses,
// padded with black to a power of two (at least 2 entries, as GIF requires). Grey images
// get a palette of their grey levels; RGB images with more than 256 colours are reduced to
// an adaptive palette.
std::vector<std::uint8_t> encodeGif(const Image& image);

}  // namespace ikm

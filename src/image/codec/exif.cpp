/*
 * Finds the orientation of a JPEG file and turns an image to match. jpegOrientation walks the
 * marker segments up to the EXIF block and hands its TIFF part to tiffOrientation, which searches
 * the first directory for the tag. Sizes and offsets from the file are checked against the data
 * before they are used, and whatever does not fit gives 1, so damaged metadata does not raise an
 * error. applyOrientation builds each case from quarter turns and mirroring.
 */
#include "image/codec/exif.h"

#include <string_view>

#include "image/geometry.h"

namespace ikm::codec {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The bytes 0x01 0x12 give 0x0112 in big-endian order and 0x1201 in little-endian order. The
// caller checks the bounds.
std::uint32_t read16(Bytes d, std::size_t at, bool bigEndian) {
    return bigEndian ? (std::uint32_t{d[at]} << 8) | d[at + 1] : (std::uint32_t{d[at + 1]} << 8) | d[at];
}

std::uint32_t read32(Bytes d, std::size_t at, bool bigEndian) {
    const std::uint32_t a = read16(d, at, bigEndian);
    const std::uint32_t b = read16(d, at + 2, bigEndian);
    return bigEndian ? (a << 16) | b : (b << 16) | a;
}

// The Orientation entry of IFD0 of a TIFF block ("II*\0" or "MM\0*").
int tiffOrientation(Bytes tiff) {
    if (tiff.size() < 8) {
        return 1;
    }
    bool bigEndian = false;
    if (tiff[0] == 'M' && tiff[1] == 'M') {
        bigEndian = true;
    } else if (tiff[0] != 'I' || tiff[1] != 'I') {
        return 1;
    }
    if (read16(tiff, 2, bigEndian) != 42) {
        return 1;
    }
    // Held in 64 bits so that adding to an offset near 0xFFFFFFFF can't wrap and slip past the
    // size check.
    const std::uint64_t ifd = read32(tiff, 4, bigEndian);
    if (ifd + 2 > tiff.size()) {
        return 1;
    }
    const std::uint32_t count = read16(tiff, static_cast<std::size_t>(ifd), bigEndian);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The entries follow a 2-byte count and take 12 bytes each: with the directory at 8, they
        // start at 10, 22, 34 and so on.
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        if (entry + 12 > tiff.size()) {
            return 1;
        }
        const auto at = static_cast<std::size_t>(entry);
        if (read16(tiff, at, bigEndian) != 0x0112) {
            continue;
        }
        // SHORT, one value, held in the first two bytes of the value field.
        if (read16(tiff, at + 2, bigEndian) != 3 || read32(tiff, at + 4, bigEndian) != 1) {
            return 1;
        }
        // A SHORT sits at the start of the 4-byte value field in both byte orders, so it is read
        // as 16 bits; 32 bits would be wrong for big-endian files.
        const std::uint32_t value = read16(tiff, at + 8, bigEndian);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

}  // namespace

int jpegOrientation(Bytes d) {
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) {
        return 1;
    }
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xFF) {
            return 1;
        }
        const std::uint8_t marker = d[at + 1];
        // Extra 0xFF bytes may fill the space before a marker; step over one and look again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // These markers stand alone, without a length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // At the end of the image or the start of the scan there are no more header segments to
        // search.
        if (marker == 0xD9 || marker == 0xDA) {
            return 1;
        }
        // The length counts its own two bytes but not the marker, and is big-endian whatever the
        // TIFF block uses. A length of 16 means a body of 14 bytes, and the next marker is 18
        // bytes on.
        const std::size_t length = read16(d, at + 2, true);
        if (length < 2 || at + 2 + length > d.size()) {
            return 1;
        }
        constexpr std::string_view EXIF{"Exif\0\0", 6};
        const Bytes body = d.subspan(at + 4, length - 2);
        // Other data, such as XMP, uses the same marker, so a segment without the EXIF prefix is
        // passed over and the search goes on.
        if (marker == 0xE1 && body.size() >= EXIF.size() &&
            std::string_view(reinterpret_cast<const char*>(body.data()), EXIF.size()) == EXIF) {
            // Offsets in the TIFF block count from its own first byte, so the prefix has to be cut
            // off.
            return tiffOrientation(body.subspan(EXIF.size()));
        }
        at += 2 + length;
    }
    return 1;
}

Image applyOrientation(Image image, int orientation) {
    switch (orientation) {
        case 2:
            return flipHorizontal(image);
        case 3:
            return rotate(image, QuarterTurn::Half);
        case 4:
            return flipVertical(image);
        case 5:  // mirrored along the main diagonal
            // The order matters: the clockwise turn followed by the mirroring moves pixel (x, y)
            // to (y, x). Mirroring first would give case 7.
            return flipHorizontal(rotate(image, QuarterTurn::Clockwise));
        case 6:
            return rotate(image, QuarterTurn::Clockwise);
        case 7:  // mirrored along the other diagonal
            return flipHorizontal(rotate(image, QuarterTurn::CounterClockwise));
        case 8:
            return rotate(image, QuarterTurn::CounterClockwise);
        // Covers 1 and any value outside 2 to 8.
        default:
            return image;
    }
}

}  // namespace ikm::codec

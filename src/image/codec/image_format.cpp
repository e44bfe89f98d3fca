/*
 * Recognises an image format from the first bytes of the data and gives the formats their names.
 * detectImageFormat tries the fixed signatures one after another and the AVIF brand search last.
 * The helpers compare sizes before they touch the bytes, so short or empty input simply fails to
 * match and ends as Unknown.
 */
#include "image/codec/image_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ikm {

namespace {

// The size check must stay first, because std::equal reads as many bytes as the magic has.
bool startsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> magic, std::size_t at = 0) {
    return data.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), data.begin() + at);
}

// The length comes from strlen, so this suits only signatures without zero bytes; the others go
// through startsWith.
bool hasText(std::span<const std::uint8_t> data, std::size_t at, const char* text) {
    const std::size_t n = std::strlen(text);
    return data.size() >= at + n && std::memcmp(data.data() + at, text, n) == 0;
}

// Reads four bytes, highest first, without a bounds check; isAvif makes sure of 12 bytes before
// calling it.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
           std::uint32_t{d[at + 3]};
}

// An ISO-BMFF "ftyp" box whose major or compatible brands name AVIF.
bool isAvif(std::span<const std::uint8_t> head) {
    if (!hasText(head, 4, "ftyp") || head.size() < 12) {
        return false;
    }
    // The head may hold only part of the box, so the search stops at whichever ends first. A box
    // size of 28 gives the major brand at 8 and compatible brands at 16, 20 and 24.
    const std::size_t boxSize = std::min<std::size_t>(be32(head, 0), head.size());
    for (std::size_t at = 8; at + 4 <= boxSize; at += 4) {
        if (at == 12) {
            continue;  // minor version, not a brand
        }
        if (hasText(head, at, "avif") || hasText(head, at, "avis")) {
            return true;
        }
    }
    return false;
}

}  // namespace

ImageFormat detectImageFormat(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::uint8_t, 8> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::array<std::uint8_t, 3> jpeg{0xFF, 0xD8, 0xFF};
    static constexpr std::array<std::uint8_t, 12> jp2{0,   0,   0,    0x0C, 'j',  'P',
                                                      ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    static constexpr std::array<std::uint8_t, 4> j2k{0xFF, 0x4F, 0xFF, 0x51};
    if (startsWith(head, png)) {
        return ImageFormat::Png;
    }
    if (startsWith(head, jpeg)) {
        return ImageFormat::Jpeg;
    }
    if (hasText(head, 0, "GIF87a") || hasText(head, 0, "GIF89a")) {
        return ImageFormat::Gif;
    }
    // Bytes 4 to 7 hold the file size, which differs from file to file, so the two texts are
    // compared separately. "RIFF" alone would also match other formats, such as WAV.
    if (hasText(head, 0, "RIFF") && hasText(head, 8, "WEBP")) {
        return ImageFormat::WebP;
    }
    // JPEG 2000 comes in two forms: this one is wrapped in boxes, while the next test finds the
    // bare codestream.
    if (startsWith(head, jp2)) {
        return ImageFormat::Jp2;
    }
    if (startsWith(head, j2k)) {
        return ImageFormat::J2k;
    }
    if (isAvif(head)) {
        return ImageFormat::Avif;
    }
    return ImageFormat::Unknown;
}

std::string formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPEG";
        case ImageFormat::Gif:
            return "GIF";
        case ImageFormat::WebP:
            return "WEBP";
        // Both forms share one name, so the name can't be turned back into the exact format.
        case ImageFormat::Jp2:
        case ImageFormat::J2k:
            return "JPEG2000";
        case ImageFormat::Avif:
            return "AVIF";
        // Leaves the switch and returns an empty string.
        case ImageFormat::Unknown:
            break;
    }
    return {};
}

}  // namespace ikm

/*
 * Learns the size, format name and greyness of an image file from its header, without decoding
 * pixels. readImageInfo loads the first 64 KiB, lets detectImageFormat name the format and passes
 * the bytes through sizeOf to the parser for that format. Each parser answers with Dimensions, or
 * with nothing when the header is malformed or cut off. Only a missing answer from a completely
 * filled head leads to a second read, this time of the whole file. A size that is still missing,
 * or zero on either side, becomes an exception.
 */
#include "image/codec/image_info.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/codec/avif_handles.h"
#include "image/codec/decode.h"
#include "image/codec/exif.h"
#include "image/codec/image_format.h"

namespace ikm {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Most headers sit in the first bytes; JPEG dimensions may follow large EXIF or ICC blocks,
// in which case the whole file is read.
constexpr std::size_t HEAD_SIZE = 64 * 1024;

Bytes readHead(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot open image file " + file.string());
    }
    Bytes data(limit);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    // A file shorter than the limit is no error: the read stops at its end and gcount tells how
    // many bytes really arrived. A buffer that stays full is therefore the sign that more data may
    // follow.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// These readers check no bounds, so the caller must know that the two or four bytes from `at`
// exist. Bytes 01 2C give 300 here.
std::uint32_t be16(const Bytes& d, std::size_t at) { return (std::uint32_t{d[at]} << 8) | d[at + 1]; }
std::uint32_t be32(const Bytes& d, std::size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
std::uint32_t le16(const Bytes& d, std::size_t at) { return (std::uint32_t{d[at + 1]} << 8) | d[at]; }

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by pngSize and jpegSize; for the other formats it stays false.
    bool grey = false;
};

// The 8-byte signature is followed by the chunk length and type, which puts "IHDR" at 12, the
// width at 16 and the height at 20. Data that ends before the colour type at 25 still gives a
// size, counted as not grey.
std::optional<Dimensions> pngSize(const Bytes& d) {
    if (d.size() < 24 || std::string(d.begin() + 12, d.begin() + 16) != "IHDR") {
        return std::nullopt;
    }
    // Colour types 0 and 4: grey, without and with alpha.
    const bool grey = d.size() > 25 && (d[25] == 0 || d[25] == 4);
    return Dimensions{be32(d, 16), be32(d, 20), grey};
}

std::optional<Dimensions> gifSize(const Bytes& d) {
    if (d.size() < 10) {
        return std::nullopt;
    }
    // The logical screen size follows the 6-byte signature, low byte first.
    return Dimensions{le16(d, 6), le16(d, 8)};
}

// Walks the marker segments up to the first start-of-frame.
std::optional<Dimensions> jpegSize(const Bytes& d) {
    // Skips the two-byte start-of-image marker.
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xFF) {
            return std::nullopt;
        }
        std::uint8_t marker = d[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;  // markers without a segment
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;  // end of image or scan data before any frame header
        }
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // puts the next marker at 20.
        const std::uint32_t length = be16(d, at + 2);
        // C4, C8 and CC lie within the frame range but do not start a frame, so they are stepped
        // over like other segments.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Height and width end at at + 8, so nine bytes suffice; the component count after
            // them may be missing.
            if (at + 9 > d.size()) {
                return std::nullopt;
            }
            const bool grey = at + 9 < d.size() && d[at + 9] == 1;  // one component
            return Dimensions{be16(d, at + 7), be16(d, at + 5), grey};
        }
        if (length < 2) {
            return std::nullopt;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Dimensions> webpSize(const Bytes& d) {
    int w = 0;
    int h = 0;
    if (WebPGetInfo(d.data(), d.size(), &w, &h) == 0) {
        return std::nullopt;
    }
    return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Image header box inside the JP2 header superbox.
std::optional<Dimensions> jp2Size(const Bytes& d, std::size_t begin, std::size_t end) {
    std::size_t at = begin;
    while (at + 8 <= end) {
        std::uint64_t length = be32(d, at);
        std::size_t header = 8;
        // A length of 1 means that a 64-bit length follows the type; 0 means that the box runs to
        // the end of the enclosing range.
        if (length == 1) {
            if (at + 16 > end) {
                return std::nullopt;
            }
            length = (std::uint64_t{be32(d, at + 8)} << 32) | be32(d, at + 12);
            header = 16;
        } else if (length == 0) {
            length = end - at;
        }
        if (length < header) {
            return std::nullopt;
        }
        const std::string type(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               d.begin() + static_cast<std::ptrdiff_t>(at + 8));
        // A box may claim more bytes than were read. Clamping its end lets a cut-off header box
        // still be searched.
        const std::size_t boxEnd = static_cast<std::size_t>(std::min<std::uint64_t>(at + length, end));
        if (type == "jp2h") {
            return jp2Size(d, at + header, boxEnd);
        }
        if (type == "ihdr") {
            if (at + header + 8 > end) {
                return std::nullopt;
            }
            // The box stores the height before the width.
            return Dimensions{be32(d, at + header + 4), be32(d, at + header)};
        }
        at += static_cast<std::size_t>(std::min<std::uint64_t>(length, end - at));
    }
    return std::nullopt;
}

// Image size from the SIZ segment that follows SOC.
std::optional<Dimensions> j2kSize(const Bytes& d) {
    if (d.size() < 24) {
        return std::nullopt;
    }
    const std::uint32_t xsiz = be32(d, 8);
    const std::uint32_t ysiz = be32(d, 12);
    const std::uint32_t xo = be32(d, 16);
    const std::uint32_t yo = be32(d, 20);
    // The image is the grid extent less its offset: 1000 with offset 100 gives 900. An offset that
    // is not smaller would give zero or wrap the unsigned subtraction.
    if (xo >= xsiz || yo >= ysiz) {
        return std::nullopt;
    }
    return Dimensions{xsiz - xo, ysiz - yo};
}

// The largest image spatial extent ("ispe") property in meta/iprp/ipco: the primary image
// (a grid's tiles and an alpha plane are never larger than it). Used when the data ends
// before the image data, which libavif refuses to parse.
std::optional<Dimensions> ispeSize(const Bytes& d, std::size_t begin, std::size_t end) {
    std::optional<Dimensions> best;
    std::size_t at = begin;
    while (at + 8 <= end) {
        std::uint64_t length = be32(d, at);
        if (length == 0) {
            length = end - at;
        }
        // An impossible length ends the walk but keeps the best size found so far.
        if (length < 8) {
            break;
        }
        const std::string type(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               d.begin() + static_cast<std::ptrdiff_t>(at + 8));
        const std::size_t boxEnd = static_cast<std::size_t>(std::min<std::uint64_t>(at + length, end));
        std::optional<Dimensions> found;
        if (type == "meta") {
            found = ispeSize(d, at + 12, boxEnd);  // a full box: version and flags first
        } else if (type == "iprp" || type == "ipco") {
            found = ispeSize(d, at + 8, boxEnd);
        } else if (type == "ispe" && at + 20 <= end) {
            found = Dimensions{be32(d, at + 12), be32(d, at + 16)};
        }
        // Areas are compared in 64 bits, since the product of two 32-bit sides can exceed 32.
        if (found && (!best || std::uint64_t{found->width} * found->height >
                                   std::uint64_t{best->width} * best->height)) {
            best = found;
        }
        at = boxEnd;
    }
    return best;
}

std::optional<Dimensions> avifSize(const Bytes& d) {
    avif::Decoder decoder = avif::makeDecoder();
    if (decoder && avifDecoderSetIOMemory(decoder.get(), d.data(), d.size()) == AVIF_RESULT_OK &&
        avifDecoderParse(decoder.get()) == AVIF_RESULT_OK) {
        return Dimensions{decoder->image->width, decoder->image->height};
    }
    return ispeSize(d, 0, d.size());
}

std::optional<Dimensions> sizeOf(ImageFormat format, const Bytes& d) {
    switch (format) {
        case ImageFormat::Png:
            return pngSize(d);
        case ImageFormat::Jpeg: {
            std::optional<Dimensions> size = jpegSize(d);
            // The size is reported as the image is displayed: when the orientation swaps the
            // sides, 4000 x 3000 becomes 3000 x 4000.
            if (size && codec::orientationSwapsSides(codec::jpegOrientation(d))) {
                std::swap(size->width, size->height);
            }
            return size;
        }
        case ImageFormat::Gif:
            return gifSize(d);
        case ImageFormat::WebP:
            return webpSize(d);
        case ImageFormat::Jp2:
            return jp2Size(d, 0, d.size());
        case ImageFormat::J2k:
            return j2kSize(d);
        case ImageFormat::Avif:
            return avifSize(d);
        case ImageFormat::Unknown:
            break;
    }
    return std::nullopt;
}

}  // namespace

ImageInfo readImageInfo(const std::filesystem::path& file) {
    Bytes data = readHead(file, HEAD_SIZE);
    const ImageFormat format = detectImageFormat(data);
    if (format == ImageFormat::Unknown) {
        throw std::runtime_error("cannot identify image file " + file.string());
    }
    std::optional<Dimensions> size = sizeOf(format, data);
    // A shorter head already held the whole file, so reading again could not help.
    if (!size && data.size() == HEAD_SIZE) {
        data = readHead(file, static_cast<std::size_t>(std::filesystem::file_size(file)));
        size = sizeOf(format, data);
    }
    if (!size || size->width == 0 || size->height == 0) {
        throw std::runtime_error("damaged " + formatName(format) + " header in " + file.string());
    }
    // The limit is applied to the unsigned sides, before they are narrowed to int.
    checkPixelLimit(size->width, size->height, DEFAULT_PIXEL_LIMIT);
    return ImageInfo{static_cast<int>(size->width), static_cast<int>(size->height), formatName(format),
                     size->grey};
}

}  // namespace ikm

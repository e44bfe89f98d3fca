/*
 * Tests the image encoders and decodeImage() against each other, against files built directly with
 * the format libraries, and against fixture pictures. The helpers make deterministic pages and
 * small files in forms the program only reads, such as JPEG 2000, AVIF and animated WebP. The
 * tests decode these and compare modes, sizes and pixels, exactly for lossless paths and by mean
 * difference for lossy ones. Many also write the bytes to a temporary folder to check that
 * readImageInfo() agrees with the decoder. The last group feeds in truncated, damaged and
 * oversized input, where failures must arrive as exceptions.
 */
#include <gtest/gtest.h>

#include <avif/avif.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <png.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/codec/image_info.h"
#include "image/colour.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/temp_folder.h"

namespace fs = std::filesystem;
using namespace ikm;

namespace {

using Bytes = std::vector<std::uint8_t>;

const fs::path FIXTURES = fs::path(IKM_FIXTURES_DIR) / "images";

// A deterministic page: smooth gradients plus noise, so encoders have real work.
Image testPage(int w, int h, ImageMode mode, unsigned seed = 1) {
    Image img(w, h, mode);
    // The standard fixes the sequence of mt19937, and samples are drawn row by row, so the same
    // size, mode and seed give the same page on each platform.
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < img.channels(); ++c) {
                // The value rises by 255 across the width and by 97 down the height, and each
                // channel is shifted by 60. The max() calls avoid a division by zero for pages one
                // pixel wide or high. Noise of 0 to 8 is added next and wraps: 255 + 5 becomes 4.
                const int v = (x * 255 / std::max(w - 1, 1) + y * 97 / std::max(h - 1, 1) + c * 60) % 256;
                row[x * img.channels() + c] =
                    static_cast<std::uint8_t>((v + static_cast<int>(rng() % 9)) % 256);
            }
        }
    }
    return img;
}

// Builds a palette of the given number of entries but draws with only some of them, spread evenly.
// With 15 entries and 3 used, the step is 5 and the pixels hold 0, 5 and 10. The used count must
// lie between 1 and the number of entries.
Image paletteImage(int w, int h, int entries, int used) {
    Image img(w, h, ImageMode::Palette);
    std::vector<std::uint8_t> palette;
    for (int i = 0; i < entries; ++i) {
        // The products wrap at 256. As 13 is odd, the red values of up to 256 entries all differ,
        // so no two entries share a colour.
        palette.insert(palette.end(),
                       {static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(255 - i * 7),
                        static_cast<std::uint8_t>(i * 5)});
    }
    img.setPalette(palette);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.row(y)[x] = static_cast<std::uint8_t>(((x + y) % used) * (entries / used));
        }
    }
    return img;
}

double meanAbsDifference(const Image& a, const Image& b) {
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.mode(), b.mode());
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels().size(); ++i) {
        sum += std::abs(int{a.pixels()[i]} - int{b.pixels()[i]});
    }
    // Averages over samples, not pixels, so an error in one channel of an RGB page counts a third.
    // The result is 0.0 only if every sample is equal.
    return sum / static_cast<double>(a.pixels().size());
}

// Offset of the first marker `m` in a JPEG stream.
std::size_t findMarker(const Bytes& jpeg, std::uint8_t m) {
    // Begins at 2 to step over the start-of-image marker. The result points at the 0xFF byte, so
    // the segment's length is at +2 and its payload begins at +4.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == m) {
            return i;
        }
    }
    return std::string::npos;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ----- small encoders for the formats the program only reads -----

Bytes webpLosslessRgba(const std::vector<std::uint8_t>& rgba, int w, int h) {
    std::uint8_t* out = nullptr;
    // The library allocates the output, which has to go back through WebPFree once it is copied.
    // Rows are w * 4 bytes apart, with no padding.
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    Bytes bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

// An output file in memory. The position is kept apart from the size because the JP2 writer goes
// back to fill in box lengths, and such a write must overwrite and not append.
struct OpjStreamBuffer {
    Bytes data;
    std::size_t position = 0;
};
OPJ_SIZE_T opjWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* b = static_cast<OpjStreamBuffer*>(user);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // Grows only by what reaches past the end: with 100 bytes, position 90 and 20 to write, the
    // size becomes 110.
    if (b->data.size() < b->position + n) {
        b->data.resize(b->position + n);
    }
    std::copy(p, p + n, b->data.begin() + static_cast<std::ptrdiff_t>(b->position));
    b->position += n;
    return n;
}
// Moves the position only. If that leaves a gap past the end, the next write fills it with zeros
// through resize().
OPJ_OFF_T opjSkip(OPJ_OFF_T n, void* user) {
    static_cast<OpjStreamBuffer*>(user)->position += static_cast<std::size_t>(n);
    return n;
}
OPJ_BOOL opjSeek(OPJ_OFF_T n, void* user) {
    static_cast<OpjStreamBuffer*>(user)->position = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

// A JP2 file of `comps` components at the given precision from per-component samples.
Bytes jp2File(int w, int h, int comps, int precision, const std::vector<std::vector<int>>& samples) {
    // Each component needs exactly w * h samples in row order, since they are copied straight into
    // the component's own buffer.
    std::vector<opj_image_cmptparm_t> params(static_cast<std::size_t>(comps));
    for (auto& p : params) {
        // Zeroes the fields that are not set below, among them the component's offset.
        std::memset(&p, 0, sizeof p);
        p.dx = p.dy = 1;
        p.w = static_cast<OPJ_UINT32>(w);
        p.h = static_cast<OPJ_UINT32>(h);
        p.prec = static_cast<OPJ_UINT32>(precision);
        p.sgnd = 0;
    }
    opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(comps), params.data(),
                                          comps >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
    // The image area is separate from the component sizes, and opj_image_create leaves it to the
    // caller.
    image->x1 = static_cast<OPJ_UINT32>(w);
    image->y1 = static_cast<OPJ_UINT32>(h);
    for (int c = 0; c < comps; ++c) {
        std::copy(samples[static_cast<std::size_t>(c)].begin(), samples[static_cast<std::size_t>(c)].end(),
                  image->comps[c].data);
    }
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = 0;  // lossless
    cp.cp_disto_alloc = 1;
    // One resolution means no wavelet levels. The default of six needs tiles of at least 32 pixels
    // a side, and the smallest picture here is 2 x 1.
    cp.numresolution = 1;  // tiny test images
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
    opj_setup_encoder(codec, &cp, image);
    OpjStreamBuffer buffer;
    // OPJ_FALSE makes this an output stream; the callbacks below then send its data to the buffer.
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    opj_stream_set_user_data(stream, &buffer, nullptr);
    opj_stream_set_write_function(stream, opjWrite);
    opj_stream_set_skip_function(stream, opjSkip);
    opj_stream_set_seek_function(stream, opjSeek);
    // The chain stops at the first step that fails. The result is checked only after the three
    // objects are released, so a failure does not leak them.
    const bool ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    EXPECT_TRUE(ok);
    return buffer.data;
}

// Lossless 4:4:4 AVIF of an RGB image; empty when no AV1 encoder is available.
Bytes avifFile(const Image& rgb) {
    avifImage* image = avifImageCreate(static_cast<std::uint32_t>(rgb.width()),
                                       static_cast<std::uint32_t>(rgb.height()), 8, AVIF_PIXEL_FORMAT_YUV444);
    // With the identity matrix, full range and 4:4:4, the planes hold the RGB values themselves,
    // so no rounding or subsampling comes between the page and the encoder.
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    image->yuvRange = AVIF_RANGE_FULL;
    avifRGBImage src;
    avifRGBImageSetDefaults(&src, image);
    src.format = AVIF_RGB_FORMAT_RGB;
    // The field is not const because the struct also serves for decoding; the conversion to YUV
    // only reads the pixels.
    src.pixels = const_cast<std::uint8_t*>(rgb.pixels().data());
    src.rowBytes = static_cast<std::uint32_t>(rgb.stride());
    Bytes bytes;
    if (avifImageRGBToYUV(image, &src) == AVIF_RESULT_OK) {
        avifEncoder* encoder = avifEncoderCreate();
        encoder->speed = AVIF_SPEED_FASTEST;
        encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
        avifRWData out = AVIF_DATA_EMPTY;
        // If writing fails, bytes stays empty, which the caller takes as a sign to skip its test.
        // The output and the encoder are released either way.
        if (avifEncoderWrite(encoder, image, &out) == AVIF_RESULT_OK) {
            bytes.assign(out.data, out.data + out.size);
        }
        avifRWDataFree(&out);
        avifEncoderDestroy(encoder);
    }
    avifImageDestroy(image);
    return bytes;
}

// A baseline CMYK JPEG (libjpeg adds the Adobe marker for CMYK) from stored sample values.
Bytes cmykJpeg(int w, int h, const std::uint8_t stored[4]) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager is only pointed to, so it must live as long as the compressor.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and updates both variables when
    // compression finishes. They are therefore read only after jpeg_finish_compress, and the
    // buffer is released with free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // Has to come after in_color_space is set, because the defaults depend on it. Quality has to
    // follow in turn, as the defaults would reset it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
    for (int x = 0; x < w; ++x) {
        std::memcpy(&row[static_cast<std::size_t>(x) * 4], stored, 4);
    }
    // The library advances next_scanline with each call, and the same row is sent every time, so
    // the whole picture has one colour.
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A PNG written directly through libpng, for bit depths our encoder never produces.
// `rows` holds packed rows as the format stores them.
Bytes rawPng(int w, int h, int bitDepth, int colourType, const std::vector<Bytes>& rows) {
    // There must be h rows, each filled up to a whole byte. Samples of 16 bits go in with the high
    // byte first, as libpng does not swap them here.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    // libpng hands out the file in pieces; the callback finds the vector through the io pointer
    // and appends each piece.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), bitDepth, colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (const Bytes& row : rows) {
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Lowest byte first, as RIFF wants it: 0x01020304 becomes 04 03 02 01.
void putLe32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
// WebP stores canvas and frame geometry in 24 bits, so the top byte of v is dropped.
void putLe24(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// An animation of two lossless frames on a canvas, the first frame at (x, y).
Bytes animatedWebp(int canvasW, int canvasH, int x, int y, const Bytes& frame1, int w1, int h1,
                   const Bytes& frame2) {
    // The first 12 bytes are the RIFF tag, the size and the WEBP tag. What follows can be put into
    // a frame unchanged, provided the file is a simple one without an extended header.
    const auto chunkOf = [](const Bytes& file) {
        return Bytes(file.begin() + 12, file.end());
    };                                                                                  // the VP8L chunk
    Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};  // animation flag
    // Canvas sizes are stored less one, so a width of 8 is written as 7. The same holds for the
    // frame sizes below.
    putLe24(body, static_cast<std::uint32_t>(canvasW - 1));
    putLe24(body, static_cast<std::uint32_t>(canvasH - 1));
    // Six bytes of animation settings: four for the background colour and two for the loop count,
    // where 0 means without end.
    body.insert(body.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 255, 255, 255, 255, 0, 0});
    // The second frame takes the first one's size and sits at the origin, so both frames must be
    // equally large.
    for (const auto& [file, fx, fy, fw, fh] :
         {std::tuple{frame1, x, y, w1, h1}, std::tuple{frame2, 0, 0, w1, h1}}) {
        const Bytes chunk = chunkOf(file);
        body.insert(body.end(), {'A', 'N', 'M', 'F'});
        // The frame header has 16 bytes, five 24-bit fields and one of flags, and the frame's
        // chunk is counted on top.
        putLe32(body, static_cast<std::uint32_t>(16 + chunk.size()));
        // Offsets are stored halved, so x and y must be even: 2 is written as 1.
        putLe24(body, static_cast<std::uint32_t>(fx / 2));
        putLe24(body, static_cast<std::uint32_t>(fy / 2));
        putLe24(body, static_cast<std::uint32_t>(fw - 1));
        putLe24(body, static_cast<std::uint32_t>(fh - 1));
        putLe24(body, 100);
        body.push_back(0);
        body.insert(body.end(), chunk.begin(), chunk.end());
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what comes after it, including the WEBP tag, which is why body begins
    // with that tag.
    putLe32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Highest byte first, as PNG wants it: 50000 becomes 00 00 C3 50.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

// ---------------------------------------------------------------- round trips

TEST(Codec, PngRoundTripIsExactForEveryMode) {
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB}) {
        const Image page = testPage(67, 41, mode);
        const Image back = decodeImage(encodePng(page));
        EXPECT_EQ(back.mode(), mode);
        EXPECT_EQ(back.originalMode(), mode);
        EXPECT_EQ(meanAbsDifference(back, page), 0.0);
    }
    const Image pal = paletteImage(30, 20, 16, 16);
    const Image back = decodeImage(encodePng(pal));
    // The decoder returns a palette picture as RGB and keeps its first form in originalMode(), so
    // the pixels are compared with the expanded page.
    EXPECT_EQ(back.originalMode(), ImageMode::Palette);
    EXPECT_EQ(meanAbsDifference(back, toRGB(pal)), 0.0);
}

TEST(Codec, GifRoundTripKeepsColours) {
    const Image pal = paletteImage(33, 17, 16, 5);
    const Image back = decodeImage(encodeGif(pal));
    EXPECT_EQ(back.originalMode(), ImageMode::Palette);
    EXPECT_EQ(meanAbsDifference(back, toRGB(pal)), 0.0);

    const Image grey = testPage(40, 30, ImageMode::Grey);
    // A grey page has at most 256 values, which fit into one GIF palette, so nothing may be lost.
    EXPECT_EQ(meanAbsDifference(toGrey(decodeImage(encodeGif(grey))), grey), 0.0);

    // More than 256 colours: an adaptive palette, close to the original.
    const Image rgb = testPage(64, 64, ImageMode::RGB);
    const Image reduced = decodeImage(encodeGif(rgb));
    EXPECT_LT(meanAbsDifference(reduced, rgb), 12.0);
}

TEST(Codec, JpegRoundTripIsClose) {
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB}) {
        const Image page = testPage(120, 90, mode);
        const Image back = decodeImage(encodeJpeg(page, {.quality = 95}));
        EXPECT_EQ(back.mode(), mode);
        // Colour gets the wider bound because its chroma is stored at half resolution, which
        // smooths away the noise of this page.
        EXPECT_LT(meanAbsDifference(back, page), mode == ImageMode::Grey ? 3.0 : 8.0);
    }
}

TEST(Codec, JpegGreyStaysOneComponentAndColourIs420) {
    const auto components = [](const Bytes& jpeg) {
        const std::size_t sof = findMarker(jpeg, 0xC0);  // baseline frame header
        EXPECT_NE(sof, std::string::npos);
        std::vector<int> sampling;
        // In the frame header the number of components is at +9, followed by three bytes for each:
        // identifier, sampling factors and table. The factors of component i are thus at 11 + 3 *
        // i.
        const int n = jpeg[sof + 9];
        for (int i = 0; i < n; ++i) {
            sampling.push_back(jpeg[sof + 11 + 3 * static_cast<std::size_t>(i)]);
        }
        return sampling;
    };
    EXPECT_EQ(components(encodeJpeg(testPage(32, 32, ImageMode::Grey))), (std::vector<int>{0x11}));
    // The high half of each byte is the horizontal factor and the low half the vertical one. Luma
    // at 2 x 2 against chroma at 1 x 1 is 4:2:0.
    EXPECT_EQ(components(encodeJpeg(testPage(32, 32, ImageMode::RGB))), (std::vector<int>{0x22, 0x11, 0x11}));
    // A grey palette page is written as grey.
    Image greyPalette(8, 8, ImageMode::Palette);
    // Both entries have equal red, green and blue, which is what makes this palette a grey one.
    greyPalette.setPalette({0, 0, 0, 255, 255, 255});
    EXPECT_EQ(components(encodeJpeg(greyPalette)).size(), 1u);
}

TEST(Codec, JpegOptionalDensity) {
    const Bytes plain = encodeJpeg(testPage(16, 16, ImageMode::Grey));
    const Bytes dense = encodeJpeg(testPage(16, 16, ImageMode::Grey), {.quality = 80, .dpi = 300});
    const std::size_t app0 = findMarker(dense, 0xE0);
    ASSERT_NE(app0, std::string::npos);
    // In the JFIF segment the tag takes +4 to +8 and the version +9 and +10, so the unit is at +11
    // and the horizontal density at +12. 300 is stored as 1 and 44, since 256 + 44 = 300.
    EXPECT_EQ(dense[app0 + 11], 1);  // dots per inch
    EXPECT_EQ((dense[app0 + 12] << 8) | dense[app0 + 13], 300);
    // Unit 0 means that the density fields give only an aspect ratio, so no resolution is claimed.
    EXPECT_EQ(plain[findMarker(plain, 0xE0) + 11], 0);
}

TEST(Codec, PngPaletteUsesTheSmallestBitDepth) {
    struct Case {
        int entries;
        int bitDepth;
    };
    for (const Case c :
         {Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{15, 4}, Case{16, 4}, Case{17, 8}, Case{256, 8}}) {
        // The cases lie on both sides of each limit: 2, 4 and 16 entries still fit 1, 2 and 4
        // bits. On 21 x 9 pixels x + y ends at 28, so the 256-entry case shows 29 entries, still
        // too many for four bits.
        const Image pal = paletteImage(21, 9, c.entries, c.entries);
        const Bytes png = encodePng(pal);
        // The bit depth follows 8 bytes of signature, 8 of chunk header and 8 of width and height,
        // so it is at 24, with the colour type after it.
        EXPECT_EQ(png[24], c.bitDepth) << c.entries << " entries";
        EXPECT_EQ(png[25], 3) << "palette colour type";
        EXPECT_EQ(meanAbsDifference(decodeImage(png), toRGB(pal)), 0.0) << c.entries;
    }
}

TEST(Codec, GifDropsUnusedPaletteEntries) {
    // 16 entries, of which 3 are used: the table shrinks to 4 (a power of two).
    const Image pal = paletteImage(10, 10, 15, 3);
    const Bytes gif = encodeGif(pal);
    // Byte 10 follows the six-byte signature and the two 16-bit sizes. Its top bit tells of a
    // global table and its low three bits give the size as 2 << n, so n is 1 for four colours.
    ASSERT_TRUE((gif[10] & 0x80) != 0);  // global colour table present
    EXPECT_EQ(2 << (gif[10] & 0x07), 4);
    EXPECT_EQ(meanAbsDifference(decodeImage(gif), toRGB(pal)), 0.0);

    // A single colour still needs a table of two, the smallest that GIF can express.
    const Image one = paletteImage(5, 5, 16, 1);
    EXPECT_EQ(2 << (encodeGif(one)[10] & 0x07), 2);
}

TEST(Codec, WebpWithAlphaIsFlattenedOnWhite) {
    // Opaque red, transparent black, half-transparent black.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255};
    const Image img = decodeImage(webpLosslessRgba(rgba, 2, 2));
    ASSERT_EQ(img.mode(), ImageMode::RGB);
    const std::uint8_t* p = img.pixels().data();
    // Over white, black at alpha 128 leaves 255 - 128 = 127. The fully transparent pixel becomes
    // pure white, whatever colour it carried.
    EXPECT_EQ(std::vector<int>(p, p + 12),
              (std::vector<int>{255, 0, 0, 255, 255, 255, 127, 127, 127, 10, 20, 30}));
}

TEST(Codec, PngBitDepthsAndOriginalModes) {
    // 1-bit grey: a bilevel source, decoded to 0 / 255.
    const Image bilevel = decodeImage(rawPng(10, 1, 1, PNG_COLOR_TYPE_GRAY, {{0b10110000, 0b01000000}}));
    EXPECT_EQ(bilevel.mode(), ImageMode::Grey);
    EXPECT_EQ(bilevel.originalMode(), ImageMode::Bilevel);
    // Bits are read from the highest down. The tenth pixel is the second bit of the second byte,
    // and the six bits after it are padding that must not turn into pixels.
    EXPECT_EQ(std::vector<int>(bilevel.pixels().begin(), bilevel.pixels().end()),
              (std::vector<int>{255, 0, 255, 255, 0, 0, 0, 0, 0, 255}));
    // 2-bit grey is Grey, not Bilevel.
    const Image grey2 = decodeImage(rawPng(2, 1, 2, PNG_COLOR_TYPE_GRAY, {{0b11010000}}));
    EXPECT_EQ(grey2.originalMode(), ImageMode::Grey);
    // The two samples are 3 and 1, and each step of a 2-bit scale is worth 255 / 3 = 85.
    EXPECT_EQ(std::vector<int>(grey2.pixels().begin(), grey2.pixels().end()), (std::vector<int>{255, 85}));
    // 16-bit RGB and grey + alpha are scaled to 8 bits with rounding; alpha goes onto white.
    const Image rgb16 =
        decodeImage(rawPng(1, 1, 16, PNG_COLOR_TYPE_RGB, {{0xFF, 0xFF, 0x80, 0x80, 0x00, 0x7F}}));
    // Dividing by 257 maps 16 bits to 8: 0x8080 is 32896 and gives exactly 128, while 0x007F is
    // 127 and gives 0.49, which rounds to 0.
    EXPECT_EQ(std::vector<int>(rgb16.pixels().begin(), rgb16.pixels().end()),
              (std::vector<int>{255, 128, 0}));
    const Image ga16 = decodeImage(rawPng(1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {{0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(ga16.mode(), ImageMode::Grey);
    EXPECT_EQ(ga16.row(0)[0], 255);
}

TEST(Codec, AnimatedWebpGivesItsFirstFrame) {
    // All bytes are zero at this point. The loops below make the first frame red and opaque and
    // the second blue.
    const std::vector<std::uint8_t> red(4 * 4 * 4, 0);
    std::vector<std::uint8_t> first = red;
    for (std::size_t i = 0; i < first.size(); i += 4) {
        first[i] = 200;
        first[i + 3] = 255;
    }
    std::vector<std::uint8_t> second = first;
    for (std::size_t i = 0; i < second.size(); i += 4) {
        second[i] = 0;
        second[i + 2] = 200;
    }
    const Bytes anim =
        animatedWebp(8, 6, 2, 2, webpLosslessRgba(first, 4, 4), 4, 4, webpLosslessRgba(second, 4, 4));
    const Image img = decodeImage(anim);
    // The size is that of the canvas, not of the 4 x 4 frame.
    ASSERT_EQ(img.size(), (Size{8, 6}));
    // Pixel (3, 3) lies inside both frames and (0, 0) only inside the second, so a decoder that
    // went on to the second frame would show blue at both places.
    EXPECT_EQ(std::vector<int>(img.row(3) + 3 * 3, img.row(3) + 3 * 4), (std::vector<int>{200, 0, 0}));
    EXPECT_EQ(std::vector<int>(img.row(0), img.row(0) + 3),
              (std::vector<int>{255, 255, 255}));  // outside the frame
}

TEST(Codec, Jpeg2000SixteenBitIsScaledToEightBits) {
    const std::vector<std::vector<int>> grey = {{0, 65535, 257 * 100, 32768}};
    const Image img = decodeImage(jp2File(2, 2, 1, 16, grey));
    ASSERT_EQ(img.mode(), ImageMode::Grey);
    // 16-bit samples are divided by 257 and rounded: 25700 gives 100, and 32768 gives 127.502 and
    // so 128.
    EXPECT_EQ(std::vector<int>(img.pixels().begin(), img.pixels().end()),
              (std::vector<int>{0, 255, 100, 128}));

    const std::vector<std::vector<int>> rgb = {{255, 0}, {0, 128}, {7, 255}};
    const Image colour = decodeImage(jp2File(2, 1, 3, 8, rgb));
    ASSERT_EQ(colour.mode(), ImageMode::RGB);
    // The samples go in plane by plane and come out pixel by pixel, so the first pixel takes the
    // first value of each plane.
    EXPECT_EQ(std::vector<int>(colour.pixels().begin(), colour.pixels().end()),
              (std::vector<int>{255, 0, 7, 0, 128, 255}));
}

TEST(Codec, AvifRoundTrip) {
    const Image page = testPage(24, 16, ImageMode::RGB);
    const Bytes avif = avifFile(page);
    // Whether libavif can encode depends on how it was built, so a missing encoder skips the test
    // and does not fail it.
    if (avif.empty()) {
        GTEST_SKIP() << "no AV1 encoder in this libavif";
    }
    const Image back = decodeImage(avif);
    EXPECT_EQ(back.size(), page.size());
    EXPECT_LT(meanAbsDifference(back, page), 2.0);
}

TEST(Codec, AdobeCmykJpegBecomesRgb) {
    // Adobe files store inverted ink: full magenta and yellow, no cyan or black, is red.
    const std::uint8_t red[4] = {255, 0, 0, 255};
    // A stored 255 stands for no ink, so these values mean full magenta and yellow.
    const Image img = decodeImage(cmykJpeg(16, 16, red));
    ASSERT_EQ(img.mode(), ImageMode::RGB);
    const std::uint8_t* p = img.row(8) + 8 * 3;
    EXPECT_NEAR(p[0], 255, 3);
    EXPECT_NEAR(p[1], 0, 3);
    EXPECT_NEAR(p[2], 0, 3);
}

// ---------------------------------------------------------------- real files

TEST(Codec, RealFilesDecode) {
    struct Case {
        const char* file;
        int width;
        int height;
        ImageMode mode;
        ImageMode original;
        const char* format;
    };
    // A width of 0 leaves the fixed size unchecked; the decoder and the header reader must still
    // agree on it. Files with alpha have RGB as their original mode, and only palette sources
    // report Palette.
    const Case cases[] = {
        {"mcomix/01-JPG-Indexed.jpg", 0, 0, ImageMode::Grey, ImageMode::Grey, "JPEG"},
        {"mcomix/03-PNG-RGB.png", 1, 1, ImageMode::RGB, ImageMode::RGB, "PNG"},
        {"mcomix/04-PNG-Indexed.png", 1, 1, ImageMode::RGB, ImageMode::Palette, "PNG"},
        {"mcomix/05-PNG-RGBA.png", 1, 1, ImageMode::RGB, ImageMode::RGB, "PNG"},
        {"mcomix/animated.gif", 210, 210, ImageMode::RGB, ImageMode::Palette, "GIF"},
        {"mcomix/normal.webp", 320, 214, ImageMode::RGB, ImageMode::RGB, "WEBP"},
        {"mcomix/pattern-transparent-rgba.png", 200, 100, ImageMode::RGB, ImageMode::RGB, "PNG"},
        {"mcomix/transparent-indexed.png", 200, 150, ImageMode::RGB, ImageMode::Palette, "PNG"},
        {"mcomix/transparent.png", 200, 150, ImageMode::RGB, ImageMode::RGB, "PNG"},
        {"stump/example.avif", 550, 368, ImageMode::RGB, ImageMode::RGB, "AVIF"},
        {"stump/example.jpeg", 550, 368, ImageMode::RGB, ImageMode::RGB, "JPEG"},
        {"stump/example.png", 550, 368, ImageMode::RGB, ImageMode::RGB, "PNG"},
        {"stump/example.webp", 550, 368, ImageMode::RGB, ImageMode::RGB, "WEBP"},
    };
    TempFolder tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The folders are dropped from the name, so the files in the table need distinct base
        // names: copy_file fails if the target exists.
        const fs::path copy = tmp.path() / fs::path(c.file).filename();
        fs::copy_file(FIXTURES / c.file, copy);
        const Image img = decodeImage(copy);
        const ImageInfo info = readImageInfo(copy);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(img.size(), (Size{info.width, info.height}));
        EXPECT_EQ(info.grey, img.mode() == ImageMode::Grey);
        if (c.width != 0) {
            EXPECT_EQ(img.size(), (Size{c.width, c.height}));
        }
        EXPECT_EQ(img.mode(), c.mode);
        EXPECT_EQ(img.originalMode(), c.original);
    }
}

TEST(Codec, SamePictureInEveryFormatLooksTheSame) {
    TempFolder tmp;
    const Image reference = decodeImage(FIXTURES / "stump/example.png");
    for (const char* file : {"stump/example.jpeg", "stump/example.webp", "stump/example.avif"}) {
        // The PNG serves as the reference. The bound leaves room for lossy compression but not for
        // swapped channels or a wrong colour range.
        EXPECT_LT(meanAbsDifference(decodeImage(FIXTURES / file), reference), 6.0) << file;
    }
}

TEST(Codec, RealExifOrientationsComeOutUpright) {
    const Image landscape = decodeImage(FIXTURES / "mcomix/landscape-no-exif.jpg");
    const Image portrait = decodeImage(FIXTURES / "mcomix/portrait-no-exif.jpg");
    const Image turned = decodeImage(FIXTURES / "mcomix/landscape-exif-270-rotation.jpg");
    const Image upsideDown = decodeImage(FIXTURES / "mcomix/portrait-exif-180-rotation.jpg");
    // The sizes must match before the pixels are compared, and a page left unturned would fail
    // here already.
    ASSERT_EQ(turned.size(), landscape.size());
    ASSERT_EQ(upsideDown.size(), portrait.size());
    EXPECT_LT(meanAbsDifference(turned, landscape), 8.0);
    EXPECT_LT(meanAbsDifference(upsideDown, portrait), 8.0);
    const ImageInfo info = readImageInfo(FIXTURES / "mcomix/landscape-exif-270-rotation.jpg");
    // The header reader must give the size after turning, the same as the decoder does.
    EXPECT_EQ((Size{info.width, info.height}), landscape.size());
}

// A JPEG with an APP1 EXIF block holding only the Orientation tag, right after SOI.
std::vector<std::uint8_t> withOrientation(std::vector<std::uint8_t> jpeg, int orientation, bool bigEndian) {
    const auto u16 = [&](std::vector<std::uint8_t>& out, unsigned v) {
        if (bigEndian) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        } else {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    };
    // The two letters state the byte order of all that follows, so they must match what u16
    // writes.
    std::vector<std::uint8_t> tiff{bigEndian ? std::uint8_t{'M'} : std::uint8_t{'I'},
                                   bigEndian ? std::uint8_t{'M'} : std::uint8_t{'I'}};
    u16(tiff, 42);
    u16(tiff, bigEndian ? 0 : 8);  // IFD offset 8, as two 16-bit halves in file order
    u16(tiff, bigEndian ? 8 : 0);
    u16(tiff, 1);  // one entry
    u16(tiff, 0x0112);
    u16(tiff, 3);  // SHORT
    // The count of 1 is a 32-bit number, written as two halves whose order depends on the byte
    // order, like the offset above.
    u16(tiff, bigEndian ? 0 : 1);
    u16(tiff, bigEndian ? 1 : 0);
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so
    // the padding comes after it both times.
    u16(tiff, static_cast<unsigned>(orientation));
    u16(tiff, 0);
    u16(tiff, 0);  // no next IFD
    u16(tiff, 0);
    std::vector<std::uint8_t> app1{0xFF, 0xE1};
    // The length counts its own two bytes, the six of the tag and the TIFF block of 26, which
    // makes 34, but not the marker.
    const std::size_t length = 2 + 6 + tiff.size();
    app1.push_back(static_cast<std::uint8_t>(length >> 8));
    app1.push_back(static_cast<std::uint8_t>(length));
    // The length 6 is given because a string built from the literal alone would end at the first
    // zero byte.
    for (const char c : std::string("Exif\0\0", 6)) {
        app1.push_back(static_cast<std::uint8_t>(c));
    }
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

TEST(Codec, EveryExifOrientationComesOutUpright) {
    // The upright page: 64 x 32, four blocks of different grey.
    constexpr int W = 64;
    constexpr int H = 32;
    // The four blocks have the values 40, 100, 160 and 220. As they all differ, each wrong turn or
    // mirroring puts a wrong value in at least one corner.
    const auto upright = [](int x, int y) { return 40 + 60 * (x / 32) + 120 * (y / 16); };
    // Where the stored pixel (sx, sy) shows, by the tag's definition of the 0th row and column.
    const auto shown = [](int o, int sx, int sy) -> std::pair<int, int> {
        // In orientation 6, for example, the stored pixel (0, 0) shows at (63, 0): the first
        // stored row is the right edge of the upright page.
        switch (o) {
            case 2:
                return {W - 1 - sx, sy};
            case 3:
                return {W - 1 - sx, H - 1 - sy};
            case 4:
                return {sx, H - 1 - sy};
            case 5:
                return {sy, sx};
            case 6:
                return {W - 1 - sy, sx};
            case 7:
                return {W - 1 - sy, H - 1 - sx};
            case 8:
                return {sy, H - 1 - sx};
            default:
                return {sx, sy};
        }
    };
    TempFolder tmp;
    for (int o = 1; o <= 8; ++o) {
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (bigEndian ? " MM" : " II"));
            // Orientations 5 to 8 exchange the axes, so their stored picture is 32 wide and 64
            // high.
            const bool swapped = o >= 5;
            Image stored(swapped ? H : W, swapped ? W : H, ImageMode::Grey);
            for (int sy = 0; sy < stored.height(); ++sy) {
                for (int sx = 0; sx < stored.width(); ++sx) {
                    // Fills the stored picture backwards: each stored pixel takes the value of the
                    // place where it will show once turned.
                    const auto [ux, uy] = shown(o, sx, sy);
                    stored.row(sy)[sx] = static_cast<std::uint8_t>(upright(ux, uy));
                }
            }
            const std::vector<std::uint8_t> file = withOrientation(encodeJpeg(stored), o, bigEndian);
            const Image page = decodeImage(file);
            ASSERT_EQ(page.size(), (Size{W, H}));
            // One point in each block, well away from the block borders, where JPEG would blur the
            // values.
            for (const auto& [x, y] :
                 {std::pair{8, 4}, std::pair{56, 4}, std::pair{8, 28}, std::pair{56, 28}}) {
                EXPECT_NEAR(page.row(y)[x], upright(x, y), 6) << x << "," << y;
            }
            const fs::path copy = tmp.path() / ("o" + std::to_string(o) + ".jpg");
            writeFile(copy, file);
            const ImageInfo info = readImageInfo(copy);
            EXPECT_EQ((Size{info.width, info.height}), (Size{W, H}));
        }
    }
}

TEST(Codec, TransparentAreasBecomeWhite) {
    const Image img = decodeImage(FIXTURES / "mcomix/transparent.png");
    const Bytes raw = readBytes(FIXTURES / "mcomix/transparent.png");
    // The corners of this picture are fully transparent.
    const std::uint8_t* corner = img.row(0);
    EXPECT_EQ(std::vector<int>(corner, corner + 3), (std::vector<int>{255, 255, 255}));
    // Here the transparency comes from the palette entries and not from an alpha channel, so the
    // decoder has to treat it separately.
    const Image indexed = decodeImage(FIXTURES / "mcomix/transparent-indexed.png");
    EXPECT_EQ(std::vector<int>(indexed.row(0), indexed.row(0) + 3), (std::vector<int>{255, 255, 255}));
}

// ---------------------------------------------------------------- damaged and huge files

TEST(Codec, TruncatedFilesDecodeWhatIsThere) {
    TempFolder tmp;
    const Image page = testPage(200, 160, ImageMode::RGB, 7);
    struct Case {
        const char* name;
        Bytes full;
    };
    const Case cases[] = {{"page.jpg", encodeJpeg(page, {.quality = 90})},
                          {"page.png", encodePng(page)},
                          {"page.gif", encodeGif(page)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The complete file decoded by the same decoder is the reference, so JPEG losses do not
        // disturb the exact comparison below.
        const Image complete = decodeImage(c.full);
        Bytes half(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(c.full.size() / 2));
        const fs::path file = tmp.path() / c.name;
        writeBytes(file, half);
        const Image partial = decodeImage(file);
        // The size comes from the header and must not shrink to the rows that were found.
        ASSERT_EQ(partial.size(), page.size());
        EXPECT_EQ(readImageInfo(file).width, 200);
        // The first rows are there in full; the last ones are not.
        EXPECT_EQ(std::memcmp(partial.row(0), complete.row(0), complete.stride() * 8), 0);
        // Compares rows 150 to 157 of 160 in one go, which relies on the rows lying one after
        // another in memory. Half of the file cannot reach that far.
        EXPECT_NE(std::memcmp(partial.row(150), complete.row(150), complete.stride() * 8), 0);
    }
}

TEST(Codec, HeadersOfTruncatedFilesAreRead) {
    TempFolder tmp;
    for (const char* file : {"stump/example.png", "stump/example.jpeg", "stump/example.webp",
                             "stump/example.avif", "mcomix/animated.gif"}) {
        const Bytes full = readBytes(FIXTURES / file);
        const fs::path cut = tmp.path() / fs::path(file).filename();
        writeBytes(cut, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2)));
        const ImageInfo info = readImageInfo(cut);
        const ImageInfo whole = readImageInfo(FIXTURES / file);
        // Compared with the whole file's header, so no size has to be kept here by hand.
        EXPECT_EQ(info.width, whole.width) << file;
        EXPECT_EQ(info.height, whole.height) << file;
    }
}

// The page stage budgets its memory by the header's size and channels.
TEST(Codec, HeadersTellGreyPagesFromColour) {
    TempFolder tmp;
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB}) {
        const Image page = testPage(24, 16, mode);
        for (const auto& [name, bytes] : {std::pair{"page.png", encodePng(page)},
                                          std::pair{"page.jpg", encodeJpeg(page, JpegSettings{})}}) {
            SCOPED_TRACE(name);
            writeBytes(tmp.path() / name, bytes);
            const ImageInfo info = readImageInfo(tmp.path() / name);
            // The header's answer must match the decoded mode. This 24 x 16 page takes 384 bytes
            // in grey but 1152 in RGB, so a wrong answer would set the budget wrong by a factor of
            // three.
            EXPECT_EQ(info.grey, mode == ImageMode::Grey);
            EXPECT_EQ(decodeImage(bytes).mode(), mode);
        }
    }
}

TEST(Codec, OtherTruncatedFormatsStillOpen) {
    const Bytes webp = readBytes(FIXTURES / "stump/example.webp");
    std::vector<std::vector<int>> grey = {std::vector<int>(64 * 64)};
    for (int i = 0; i < 64 * 64; ++i) {
        // As 37 is odd, every run of 256 samples holds each value once, so the picture does not
        // shrink to almost nothing when compressed.
        grey[0][static_cast<std::size_t>(i)] = (i * 37) % 256;
    }
    const Bytes jp2 = jp2File(64, 64, 1, 8, grey);
    for (const Bytes* full : {&webp, &jp2}) {
        // Multiplies before dividing, because 6 / 10 alone would be 0 in integers.
        const Bytes cut(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(full->size() * 6 / 10));
        const Image complete = decodeImage(*full);
        const Image partial = decodeImage(cut);
        // Only the size is compared, as how much of the picture survives the cut differs between
        // the two formats.
        EXPECT_EQ(partial.size(), complete.size());
    }
}

// Found by fuzzing: a tEXt chunk that claims 1.5 GB in a file of a hundred bytes made libpng
// allocate and clear that much before it saw the file end.
TEST(CodecDeathTest, HugeChunkLengthInATinyPngTakesLittleMemory) {
    Bytes png = encodePng(testPage(1, 1, ImageMode::Grey));
    // The length field is 0x5B000000, which is 1526726656 bytes, while only eight bytes of content
    // follow the type.
    const Bytes chunk{0x5B, 0x00, 0x00, 0x00, 't', 'E', 'X', 't', 'S', 'o', 'f', 't', 0, 0, 0, 0};
    // The signature takes 8 bytes and the header chunk 25: length, type, 13 bytes of data and
    // checksum.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
    // The block runs in a child process, so the peak memory of other tests cannot hide the growth.
    // The peak never falls, so its rise is what decoding added. A decoded page and an exception
    // are both accepted; only 256 MiB or more fails.
    EXPECT_EXIT(
        {
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            try {
                decodeImage(png);
            } catch (const std::runtime_error&) {
            }
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            std::exit(after.ru_maxrss - before.ru_maxrss < 256 * 1024 ? 0 : 1);  // KiB
        },
        testing::ExitedWithCode(0), "");
}

TEST(Codec, DamagedFilesFail) {
    const Bytes png = encodePng(testPage(50, 50, ImageMode::Grey));
    // Twenty bytes end after the width, inside the header chunk, so not even the size is complete.
    Bytes headerOnly(png.begin(), png.begin() + 20);
    Bytes noise(500);
    std::mt19937 rng(3);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(rng());
    }
    Bytes corrupt = png;
    // Starting at 60 keeps the headers intact. The last 20 bytes hold the final chunk of 12, the
    // data chunk's checksum of 4 and four bytes of its data, so the file keeps its structure and
    // only the pixel data is wrong.
    for (std::size_t i = 60; i < corrupt.size() - 20; ++i) {
        corrupt[i] ^= 0x5A;  // the compressed stream, not its length
    }
    for (const Bytes* bad : {&headerOnly, &noise, &corrupt}) {
        // Unlike the truncated files above, none of these gives a usable page, so a partial result
        // would be an error.
        EXPECT_THROW(decodeImage(*bad), std::runtime_error);
    }
    TempFolder tmp;
    writeBytes(tmp.path() / "x.png", noise);
    EXPECT_THROW(readImageInfo(tmp.path() / "x.png"), std::runtime_error);
    EXPECT_THROW(decodeImage(tmp.path() / "missing.png"), std::runtime_error);
}

TEST(Codec, PixelLimitRefusesHugeImagesBeforeDecoding) {
    // Forged headers: 50000 x 50000 PNG and 65535 x 65535 JPEG, no pixel data at all.
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const auto& part : {be32(50000), be32(50000)}) {
        png.insert(png.end(), part.begin(), part.end());
    }
    png.insert(png.end(), {8, 0, 0, 0, 0});  // depth, type, methods
    // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12. It has to
    // be right, or the file would be refused for its checksum and not for its size.
    const Bytes crc = be32(static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
    png.insert(png.end(), crc.begin(), crc.end());
    // 60000 x 60000: libjpeg itself stops at 65500 per side.
    Bytes jpeg = encodeJpeg(testPage(8, 8, ImageMode::Grey));
    const std::size_t sof = findMarker(jpeg, 0xC0);
    // The height is at +5 and the width at +7, both with the high byte first. 0xEA60 is 60000.
    jpeg[sof + 5] = jpeg[sof + 7] = 0xEA;
    jpeg[sof + 6] = jpeg[sof + 8] = 0x60;

    TempFolder tmp;
    // Both products are beyond a signed 32-bit integer, so they must be computed in a wider type
    // for the message to show them correctly.
    for (const auto& [name, data, pixels] : {std::tuple{"huge.png", png, std::string("2500000000")},
                                             std::tuple{"huge.jpg", jpeg, std::string("3600000000")}}) {
        SCOPED_TRACE(name);
        try {
            decodeImage(data);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(pixels), std::string::npos) << text;
            // The message must name the limit as well as the picture's own pixel count.
            EXPECT_NE(text.find("1431655764"), std::string::npos) << text;
        }
        writeBytes(tmp.path() / name, data);
        EXPECT_THROW(readImageInfo(tmp.path() / name), std::runtime_error);
    }
    // The limit is inclusive.
    const Bytes small = encodePng(testPage(10, 10, ImageMode::Grey));
    // The page has 10 x 10 = 100 pixels, so a limit of 100 just admits it and 99 does not.
    EXPECT_NO_THROW(decodeImage(small, 100));
    EXPECT_THROW(decodeImage(small, 99), std::runtime_error);
}

TEST(Codec, FilesAreWrittenAndWriteErrorsNameTheReason) {
    TempFolder tmp;
    const Bytes png = encodePng(testPage(5, 5, ImageMode::Grey));
    writeFile(tmp.path() / "a.png", png);
    EXPECT_EQ(readFile(tmp.path() / "a.png"), png);
    try {
        // The missing parent folder is not created; the write fails, and the system's reason has
        // to appear in the message.
        writeFile(tmp.path() / "no-such-folder" / "a.png", png);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

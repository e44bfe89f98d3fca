// JPEG 2000 decoding through OpenJPEG, from memory. Truncated codestreams decode as far as
// they go (non-strict mode); samples of any precision are scaled to 8 bits.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "image/codec/byte_source.h"
#include "image/codec/decode.h"
#include "image/codec/decoders.h"
#include "image/codec/openjpeg_handles.h"
#include "image/colour.h"

namespace ikm::codec {

namespace {

// OpenJPEG expects -1, not 0, as the sign that the stream has ended.
extern "C" OPJ_SIZE_T ikmOpjReadFromMemory(void* buffer, OPJ_SIZE_T length, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    if (s->remaining() == 0) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    return s->read(buffer, length);
}

// Moves by a relative amount, kept within the buffer, and returns the distance really covered. At
// position 90 of 100, a skip of 20 returns 10; a further skip cannot move and returns -1.
extern "C" OPJ_OFF_T ikmOpjSkipInMemory(OPJ_OFF_T length, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    const auto from = static_cast<OPJ_OFF_T>(s->position());
    const auto target = std::clamp<OPJ_OFF_T>(from + length, 0, static_cast<OPJ_OFF_T>(s->size()));
    s->seek(static_cast<std::size_t>(target));
    const OPJ_OFF_T moved = target - from;
    return moved == 0 && length != 0 ? -1 : moved;
}

// A negative position is refused before the cast could make it a huge unsigned one.
extern "C" OPJ_BOOL ikmOpjSeekInMemory(OPJ_OFF_T position, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    return position >= 0 && s->seek(static_cast<std::size_t>(position)) ? OPJ_TRUE : OPJ_FALSE;
}

// Keeps just the first error, without its trailing newline, for the exception text; later errors
// do not overwrite it.
extern "C" void ikmOpjKeepMessage(const char* text, void* user) {
    auto* message = static_cast<std::string*>(user);
    if (message->empty() && text != nullptr) {
        *message = text;
        while (!message->empty() && (message->back() == '\n' || message->back() == ' ')) {
            message->pop_back();
        }
    }
}

// Drops warnings and information, so they never end up in an exception's message.
extern "C" void ikmOpjIgnoreMessage(const char*, void*) {}

// Maps a component's samples to 0..255 for output pixel (x, y), nearest sample for
// subsampled components.
class Sampler {
public:
    // Signed samples are shifted up by half their range: at 12 bits the offset is 2048 and max_ is
    // 4095, so -2048 maps to 0.
    explicit Sampler(const opj_image_comp_t& c)
        : c_(c), offset_(c.sgnd != 0 ? (1LL << (precision(c) - 1)) : 0), max_((1LL << precision(c)) - 1) {}

    // Divides by the subsampling step and clamps to the last sample: with dx = 2, x = 5 reads
    // column 2. The component needs data and nonzero w and h, since w - 1 would wrap;
    // decodeJpeg2000 checks this before it builds a Sampler.
    std::uint8_t at(int x, int y) const {
        const OPJ_UINT32 cx =
            std::min<OPJ_UINT32>(static_cast<OPJ_UINT32>(x) / std::max<OPJ_UINT32>(c_.dx, 1), c_.w - 1);
        const OPJ_UINT32 cy =
            std::min<OPJ_UINT32>(static_cast<OPJ_UINT32>(y) / std::max<OPJ_UINT32>(c_.dy, 1), c_.h - 1);
        const long long v = std::clamp<long long>(
            static_cast<long long>(c_.data[std::size_t{cy} * c_.w + cx]) + offset_, 0, max_);
        if (max_ == 255) {
            return static_cast<std::uint8_t>(v);
        }
        // Half of max_ is added for rounding: 2048 of 4095 becomes (522240 + 2047) / 4095 = 128.
        return static_cast<std::uint8_t>((v * 255 + max_ / 2) / max_);
    }

private:
    // The lower bound keeps max_ at 1 or more, so it can serve as a divisor, and keeps the shift
    // in the constructor from going negative.
    static int precision(const opj_image_comp_t& c) {
        return static_cast<int>(std::clamp<OPJ_UINT32>(c.prec, 1, 31));
    }

    // Refers into the decoded image, which must outlive the sampler.
    const opj_image_comp_t& c_;
    long long offset_;
    long long max_;
};

}  // namespace

Image decodeJpeg2000(Bytes data, bool bareCodestream, std::uint64_t pixelLimit) {
    ByteSource source(data);
    openjpeg::Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    openjpeg::Codec codec(opj_create_decompress(bareCodestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!stream || !codec) {
        throw std::runtime_error("JPEG 2000 decoder: out of memory");
    }
    // The null argument is the free function: source stays on this function's stack and is not
    // OpenJPEG's to release.
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), data.size());
    opj_stream_set_read_function(stream.get(), ikmOpjReadFromMemory);
    opj_stream_set_skip_function(stream.get(), ikmOpjSkipInMemory);
    opj_stream_set_seek_function(stream.get(), ikmOpjSeekInMemory);

    std::string message;
    opj_set_error_handler(codec.get(), ikmOpjKeepMessage, &message);
    opj_set_warning_handler(codec.get(), ikmOpjIgnoreMessage, nullptr);
    opj_set_info_handler(codec.get(), ikmOpjIgnoreMessage, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) {
        throw std::runtime_error("JPEG 2000 decoder: " + message);
    }
    opj_decoder_set_strict_mode(codec.get(), OPJ_FALSE);

    opj_image_t* raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw)) {
        // raw has no owner yet on this path, so it is destroyed by hand; null is accepted.
        opj_image_destroy(raw);
        throw std::runtime_error("JPEG 2000 decoder: " +
                                 (message.empty() ? std::string("damaged header") : message));
    }
    openjpeg::ImagePtr header(raw);
    // The coordinates are unsigned, so their order is tested before the subtraction could wrap. An
    // area from x0 = 100 to x1 = 900 is 800 pixels wide.
    if (header->numcomps == 0 || header->x1 <= header->x0 || header->y1 <= header->y0) {
        throw std::runtime_error("JPEG 2000 decoder: empty image");
    }
    const OPJ_UINT32 width = header->x1 - header->x0;
    const OPJ_UINT32 height = header->y1 - header->y0;
    // Comes before opj_decode, so an oversized picture is refused before its samples are decoded.
    checkPixelLimit(width, height, pixelLimit);
    if (!opj_decode(codec.get(), stream.get(), header.get())) {
        throw std::runtime_error("JPEG 2000 decoder: " +
                                 (message.empty() ? std::string("damaged data") : message));
    }
    opj_end_decompress(codec.get(), stream.get());

    const OPJ_UINT32 comps = header->numcomps;
    // Four are enough: colour uses components 0 to 2, and alpha exists only as component 1 or 3.
    for (OPJ_UINT32 i = 0; i < std::min<OPJ_UINT32>(comps, 4); ++i) {
        if (header->comps[i].data == nullptr || header->comps[i].w == 0 || header->comps[i].h == 0) {
            throw std::runtime_error("JPEG 2000 decoder: component without data");
        }
    }
    const bool colour = comps >= 3;
    // Alpha is judged by the component count alone: two mean grey with alpha, four RGB with alpha.
    // From five on, the first three are used as RGB and the others ignored.
    const bool alpha = comps == 2 || comps == 4;
    const int colours = colour ? 3 : 1;
    Image image(static_cast<int>(width), static_cast<int>(height), colour ? ImageMode::RGB : ImageMode::Grey);
    const Sampler s0(header->comps[0]);
    // Samplers that the layout does not need are bound to component 0, which always exists, and
    // are not read.
    const Sampler s1(header->comps[colour ? 1 : 0]);
    const Sampler s2(header->comps[colour ? 2 : 0]);
    const Sampler sa(header->comps[alpha ? comps - 1 : 0]);
    const bool ycc = colour && header->color_space == OPJ_CLRSPC_SYCC;
    for (int y = 0; y < static_cast<int>(height); ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < static_cast<int>(width); ++x) {
            std::uint8_t px[4] = {s0.at(x, y), 0, 0, 0};
            if (colour) {
                px[1] = s1.at(x, y);
                px[2] = s2.at(x, y);
                // Converted before blending, because white is 255 in every channel only in RGB.
                if (ycc) {
                    const Colour c = fromYCbCr(px[0], px[1], px[2]);
                    px[0] = c.r;
                    px[1] = c.g;
                    px[2] = c.b;
                }
            }
            if (alpha) {
                // Alpha goes directly after the colours, px[1] for grey and px[3] for RGB, where
                // flattenOnWhite looks for it.
                px[colours] = sa.at(x, y);
                flattenOnWhite(px, colours + 1,
                               row + static_cast<std::size_t>(x) * static_cast<std::size_t>(colours), 1);
            } else {
                std::memcpy(row + static_cast<std::size_t>(x) * static_cast<std::size_t>(colours), px,
                            static_cast<std::size_t>(colours));
            }
        }
    }
    return image;
}

}  // namespace ikm::codec

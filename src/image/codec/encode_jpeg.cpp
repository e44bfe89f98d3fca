// JPEG encoding through libjpeg(-turbo) into memory. The function that calls into libjpeg
// sets the jump target and holds no objects with destructors.
#include <jerror.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "image/codec/byte_sink.h"
#include "image/codec/encode.h"
#include "image/codec/jpeg_handles.h"
#include "image/colour.h"

namespace ikm {

namespace {

// A destination manager writing into a ByteSink.
struct Destination {
    // Must stay the first member: libjpeg keeps only a pointer to it, and the callbacks cast that
    // pointer back to Destination.
    jpeg_destination_mgr pub;
    codec::ByteSink* sink;
};

// Called from jpeg_start_compress. It offers the sink's whole capacity as output space, and
// libjpeg then writes there directly.
extern "C" void ikmJpegInitDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    // ERREXIT does not return, so the lines after it can rely on the memory being there.
    if (!d->sink->reserve(65536)) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    d->pub.next_output_byte = d->sink->data();
    d->pub.free_in_buffer = d->sink->capacity();
}

extern "C" boolean ikmJpegEmptyOutput(j_compress_ptr info) {
    // libjpeg calls this with the whole buffer full.
    auto* d = reinterpret_cast<Destination*>(info->dest);
    // The whole capacity counts as used, as libjpeg does not keep free_in_buffer up to date for
    // this call.
    const std::size_t used = d->sink->capacity();
    if (!d->sink->reserve(used * 2)) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    // The pointer is fetched again because growing may move the buffer. With 65536 bytes full and
    // a new capacity of 131072, output goes on at offset 65536 with 65536 bytes free.
    d->pub.next_output_byte = d->sink->data() + used;
    d->pub.free_in_buffer = d->sink->capacity() - used;
    return TRUE;
}

// Called from jpeg_finish_compress. The sink learns its real length only here: a capacity of
// 131072 with 31072 bytes free gives 100000.
extern "C" void ikmJpegTermDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->sink->setSize(d->sink->capacity() - d->pub.free_in_buffer);
}

// Plain values and borrowed pointers, so compress can be left by longjmp with nothing to destroy.
// The image must outlive the job.
struct Job {
    const std::uint8_t* pixels;
    std::size_t stride;
    int width;
    int height;
    bool grey;
    int quality;
    int dpi;  // 0: none
    bool progressive;
};

bool compress(jpeg::Compressor& c, Destination* destination, const Job* job) {
    // Errors inside libjpeg come back here as a second return of setjmp. The caller then finds the
    // text in c.err.message.
    if (setjmp(c.err.jump) != 0) {
        return false;
    }
    // Set first because jpeg_create_compress can itself fail and jump, and a line after it would
    // not run.
    c.created = true;
    jpeg_create_compress(&c.info);
    destination->pub.init_destination = ikmJpegInitDestination;
    destination->pub.empty_output_buffer = ikmJpegEmptyOutput;
    destination->pub.term_destination = ikmJpegTermDestination;
    c.info.dest = &destination->pub;
    c.info.image_width = static_cast<JDIMENSION>(job->width);
    c.info.image_height = static_cast<JDIMENSION>(job->height);
    // Component count and colour space have to be set before jpeg_set_defaults, which derives the
    // file's colour space and sampling from them. Quality, progression and density come after it,
    // since it resets them.
    c.info.input_components = job->grey ? 1 : 3;
    c.info.in_color_space = job->grey ? JCS_GRAYSCALE : JCS_RGB;
    // Defaults: baseline, YCbCr with 2x2 luma sampling (4:2:0) for colour.
    jpeg_set_defaults(&c.info);
    // TRUE keeps the quantisation values within 1 to 255, as baseline files need at low quality.
    jpeg_set_quality(&c.info, job->quality, TRUE);
    c.info.optimize_coding = TRUE;
    if (job->progressive) {
        jpeg_simple_progression(&c.info);
    }
    if (job->dpi > 0) {
        c.info.density_unit = 1;
        c.info.X_density = static_cast<UINT16>(job->dpi);
        c.info.Y_density = static_cast<UINT16>(job->dpi);
    }
    jpeg_start_compress(&c.info, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own. libjpeg
    // only reads the row, which makes the const_cast harmless.
    while (c.info.next_scanline < c.info.image_height) {
        auto* row =
            const_cast<JSAMPROW>(job->pixels + static_cast<std::size_t>(c.info.next_scanline) * job->stride);
        jpeg_write_scanlines(&c.info, &row, 1);
    }
    jpeg_finish_compress(&c.info);
    return true;
}

// Looks at every palette entry, including those no pixel uses; one coloured entry is enough to
// choose RGB.
bool hasGreyPalette(const Image& image) {
    const auto& p = image.palette();
    for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
        if (p[i] != p[i + 1] || p[i] != p[i + 2]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> encodeJpeg(const Image& image, const JpegSettings& settings) {
    if (image.empty() || image.width() > 65500 || image.height() > 65500) {
        throw std::invalid_argument("JPEG holds images of 1 to 65500 pixels per side");
    }
    if (image.mode() == ImageMode::Palette) {
        return encodeJpeg(hasGreyPalette(image) ? toGrey(image) : toRGB(image), settings);
    }
    // Out-of-range settings are clamped: quality 0 becomes 1 and 250 becomes 100. A given dpi is
    // at least 1, which leaves 0 free to mean none, and at most 65535, as the density field has 16
    // bits.
    const Job job{image.pixels().data(),
                  image.stride(),
                  image.width(),
                  image.height(),
                  image.mode() == ImageMode::Grey,
                  std::clamp(settings.quality, 1, 100),
                  settings.dpi ? std::clamp(*settings.dpi, 1, 65535) : 0,
                  settings.progressive};
    jpeg::Compressor c;
    codec::ByteSink sink;
    Destination destination{{}, &sink};
    if (!compress(c, &destination, &job)) {
        throw std::runtime_error(std::string("JPEG encoder: ") + c.err.message);
    }
    return sink.bytes();
}

}  // namespace ikm

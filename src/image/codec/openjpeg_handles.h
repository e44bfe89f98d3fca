/*
 * Gives OpenJPEG codecs, streams and images back to their own destroy functions when the owning
 * unique_ptr goes away, so early returns and exceptions need no cleanup code.
 */
#pragma once
// OpenJPEG handles owned by unique_ptr.
#include <openjpeg.h>

#include <memory>

namespace ikm::openjpeg {

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using Codec = std::unique_ptr<opj_codec_t, CodecDeleter>;
using Stream = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

}  // namespace ikm::openjpeg

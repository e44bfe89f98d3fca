#pragma once
// libjpeg objects with their error manager. libjpeg reports fatal errors by calling
// error_exit, which here stores the message and longjmps to `jump`: every function that
// calls into libjpeg sets `jump` first and keeps C++ objects with destructors out of that
// frame. Warnings are counted, not fatal (a truncated file still decodes).
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace ikm::jpeg {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

extern "C" inline void ikmJpegOnError(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

extern "C" inline void ikmJpegOnMessage(j_common_ptr info, int level) {
    if (level < 0) {
        ++reinterpret_cast<ErrorManager*>(info->err)->warnings;
    }
}

inline void installErrorManager(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = ikmJpegOnError;
    err.pub.emit_message = ikmJpegOnMessage;
}

// ErrorManager starts with the library's jpeg_error_mgr, so its err pointer can be cast back.
struct Decompressor {
    ErrorManager err;
    jpeg_decompress_struct info{};
    bool created = false;
    Decompressor() {
        installErrorManager(err);
        info.err = &err.pub;
    }
    ~Decompressor() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor {
    ErrorManager err;
    jpeg_compress_struct info{};
    bool created = false;
    Compressor() {
        installErrorManager(err);
        info.err = &err.pub;
    }
    ~Compressor() {
        if (created) {
            jpeg_destroy_compress(&info);
        }
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

}  // namespace ikm::jpeg

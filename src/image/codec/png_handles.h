#pragma once
// libpng read and write structs. libpng reports fatal errors through the error callback,
// which here stores the message and longjmps to png_jmpbuf: every function that calls into
// libpng sets the jump first and keeps C++ objects with destructors out of that frame.
#include <csetjmp>
#include <cstring>

#include <png.h>

namespace ikm::png {

struct ErrorState {
    char message[256] = {};
    int warnings = 0;
};

extern "C" inline void ikmPngOnError(png_structp png, png_const_charp text) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    std::strncpy(state->message, text ? text : "libpng error", sizeof state->message - 1);
    png_longjmp(png, 1);
}

extern "C" inline void ikmPngOnWarning(png_structp png, png_const_charp) {
    ++static_cast<ErrorState*>(png_get_error_ptr(png))->warnings;
}

class Reader {
public:
    Reader() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, ikmPngOnError, ikmPngOnWarning);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
    }
    ~Reader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool valid() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    ErrorState& state() { return state_; }

private:
    ErrorState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

class Writer {
public:
    Writer() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, ikmPngOnError, ikmPngOnWarning);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
    }
    ~Writer() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool valid() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    ErrorState& state() { return state_; }

private:
    ErrorState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace ikm::png

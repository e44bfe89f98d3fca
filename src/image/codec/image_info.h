#pragma once
// Header-only look at an image file: enough to know it opens and how big it is.
#include <filesystem>
#include <string>

namespace ikm {

struct ImageInfo {
    int width = 0;
    int height = 0;
    std::string format;  // "PNG", "JPEG", "GIF", "WEBP", "JPEG2000", "AVIF"
    // Decodes to one channel: a grey PNG (also with alpha) or a one-component JPEG. Other
    // files count as colour.
    bool grey = false;
};

// Reads the header of any IMAGE_TYPES file (files whose data ends early are fine).
// Throws std::runtime_error with a readable text when the file cannot be opened as an image.
ImageInfo readImageInfo(const std::filesystem::path& file);

}  // namespace ikm

#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace ikm {

// Extensions that count as page images, lower case with the dot, in this order.
inline constexpr std::array<std::string_view, 7> IMAGE_TYPES{".png",  ".jpg", ".jpeg", ".gif",
                                                             ".webp", ".jp2", ".avif"};

// True when ext (any case, with dot) is one of IMAGE_TYPES.
bool isImageExtension(std::string_view ext);

// Splits a file name at its last dot into (stem, lower-case extension with dot).
// A name without a dot, or whose only dot is its first character, has an empty extension.
std::pair<std::string, std::string> getImageFileName(std::string_view imgfile);

}  // namespace ikm

#include "startup/shared/image_types.h"

#include <algorithm>

#include "startup/shared/ascii_case.h"

namespace ikm {

bool isImageExtension(std::string_view ext) {
    const std::string lower = asciiLower(ext);
    return std::find(IMAGE_TYPES.begin(), IMAGE_TYPES.end(), lower) != IMAGE_TYPES.end();
}

std::pair<std::string, std::string> getImageFileName(std::string_view imgfile) {
    // Only the last path component can hold the extension; its leading dots (".hidden")
    // start a name, not an extension.
    const std::size_t slash = imgfile.find_last_of('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = imgfile.rfind('.');
    if (dot == std::string_view::npos || dot < base || imgfile.find_first_not_of('.', base) > dot) {
        return {std::string(imgfile), std::string()};
    }
    return {std::string(imgfile.substr(0, dot)), asciiLower(imgfile.substr(dot))};
}

}  // namespace ikm

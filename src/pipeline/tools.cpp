/*
 * Gathers the answers of both finders into one Tools value; later queries only search its archive
 * list for an exact, case-sensitive name.
 */
#include "pipeline/tools.h"

#include <algorithm>

#include "image/mozjpeg.h"
#include "sources/comic_archive.h"

namespace ikm {

bool Tools::hasArchiveTool(const std::string& name) const {
    return std::find(archive.begin(), archive.end(), name) != archive.end();
}

Tools findTools(bool withJpegtran) {
    return Tools{available_archive_tools(), withJpegtran ? findJpegtran() : std::nullopt};
}

}  // namespace ikm

#pragma once
// CBZ books: the processed pages and the book's ComicInfo.xml in one ZIP.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "sources/metadata.h"
#include "startup/shared/reporter.h"

namespace ikm {

// The pages below a volume's images folder (chapter sub-folders included) in reading order,
// which the page names carry ("ikm-0001-ikm-x.jpg"...): file size and pixel size of each.
// A page whose header cannot be read keeps its size and an unknown pixel size.
std::vector<ComicInfoPage> comicInfoPages(const std::filesystem::path& images);

// Writes zipfilename + ".zip" (made absolute): the pages as makeZIP packs them, then the
// book's ComicInfo.xml (its Pages list made from these pages), and returns that path.
std::string buildCBZ(const std::filesystem::path& zipfilename, const std::filesystem::path& images,
                     BookComicInfo book, Reporter& reporter, std::stop_token stop = {});

}  // namespace ikm

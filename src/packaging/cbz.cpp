/*
 * Turns a folder of finished page images into a CBZ: comicInfoPages measures the pages, and
 * buildCBZ puts that list into the book's metadata before makeCBZ packs everything.
 */
#include "packaging/cbz.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "image/codec/image_info.h"
#include "packaging/zip.h"
#include "startup/shared/image_types.h"

namespace ikm {

namespace fs = std::filesystem;

std::vector<ComicInfoPage> comicInfoPages(const fs::path& images) {
    // The name stands first in the pair, so sorting uses the path only to break ties: b/0001.jpg
    // comes before a/0002.jpg.
    std::vector<std::pair<std::string, fs::path>> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(images)) {
        if (entry.is_regular_file() && isImageExtension(entry.path().extension().string())) {
            files.emplace_back(entry.path().filename().string(), entry.path());
        }
    }
    // By page name first: chapter folders do not change the reading order.
    std::sort(files.begin(), files.end());
    std::vector<ComicInfoPage> pages;
    pages.reserve(files.size());
    for (const auto& [name, path] : files) {
        ComicInfoPage page;
        std::error_code ec;
        page.size = fs::file_size(path, ec);
        try {
            const ImageInfo info = readImageInfo(path);
            page.width = info.width;
            page.height = info.height;
        } catch (const std::exception&) {
            // the page is still a page; its pixel size stays unknown
        }
        pages.push_back(page);
    }
    return pages;
}

std::string buildCBZ(const fs::path& zipfilename, const fs::path& images, BookComicInfo book,
                     Reporter& reporter, std::stop_token stop) {
    // The list must be in place before writeComicInfo reads book. As book was passed by value, the
    // caller's record keeps its own pages.
    book.pages = comicInfoPages(images);
    return makeCBZ(zipfilename, images, writeComicInfo(book), reporter, stop);
}

}  // namespace ikm

#pragma once
// PDF books: one page per processed page image, one point per pixel.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "startup/shared/reporter.h"

namespace ikm {

// What the PDF's document information says.
struct PdfBook {
    std::string title;
    std::vector<std::string> authors;  // the first one is the PDF's author
};

// Builds a PDF from the images below path/OEBPS/Images (path: a volume folder). In every
// folder the files come first, in the file browser's order, then each sub-folder's pages in
// that order. Each image becomes a page of its pixel size in points that it fills; CMYK
// images are stored as RGB. /Info gets book.title and the first of book.authors.
// Saved with Deflate, garbage collection 4 and clean content streams to output_file, which is
// replaced if it exists; without output_file the PDF goes beside the volume folder as
// <path>.pdf (or <path>_ikm<n>.pdf when that exists). Reports "MuPDF output: " + seconds +
// " sec". Returns the path written. Throws std::runtime_error naming the file when an image
// cannot be added or the PDF cannot be written, UserWarning "Conversion interrupted." when stop
// is requested before a page or the save (nothing is written then).
std::filesystem::path buildPDF(const PdfBook& book, const std::filesystem::path& path, Reporter& reporter,
                               const std::optional<std::filesystem::path>& output_file = std::nullopt,
                               std::stop_token stop = {});

}  // namespace ikm

#pragma once
// Pages of a PDF source as image files: rendered or their own embedded images taken out.
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>

#include "startup/shared/reporter.h"

namespace ikm {

// Writes p-<index>.<ext> (index from 0) for every page into output_dir, one thread per logical
// processor (workers = 0) or the given count. If any page has text, more than one image, or a
// lone image without a colour-space name or coded with CCITTFaxDecode, every page is rendered
// as PNG at target_height pixels (> 0); otherwise every page's image is taken out (JPEG bytes
// unchanged as .jpeg, anything else as .png; CMYK becomes RGB; the image of a page with a
// /Rotate is turned as viewers show it, as .png) and a page without any image
// is rendered. Lines go to reporter. A stop request ends the pages in progress and throws
// UserWarning "Conversion interrupted.".
// Throws std::runtime_error with a readable text (MuPDF's own, or for a PDF that needs a
// password, has no pages or a page without height) on failure; pages written so far remain.
void mupdf_pdf_process_pages_parallel(const std::filesystem::path& filename,
                                      const std::filesystem::path& output_dir, double target_height,
                                      Reporter& reporter, unsigned workers = 0, std::stop_token stop = {});

// Pages [first, end) that worker `index` of `workers` handles for `pages` pages: contiguous
// shares of trunc(pages / workers + 1); trailing workers may get none (first >= end).
std::pair<int, int> pageShare(int pages, int workers, int index);

// Title and author from a PDF's document information (empty when missing or unreadable).
struct PdfInfo {
    std::string title;
    std::string author;
};
PdfInfo readPdfInfo(const std::filesystem::path& filename);

// Raw byte scan for embedded JPEG streams (the legacy way), no PDF parsing.
class PdfJpgExtract {
public:
    // Candidates shorter than this are thumbnails or masks and are skipped.
    static constexpr std::size_t STRAY_IMAGE_LENGTH_THRESHOLD = 300;

    // fname: the PDF file; fullPath: the existing folder that receives the images.
    PdfJpgExtract(const std::filesystem::path& fname, const std::filesystem::path& fullPath);
    const std::filesystem::path& getPath() const { return path_; }
    // Writes jpg0.jpg, jpg1.jpg ... and returns their count. Throws std::runtime_error with
    // "Didn't find end of stream!" or "Didn't find end of JPG!" for a JPEG start without end,
    // and std::runtime_error when the file cannot be read or an image cannot be written.
    int extract();

private:
    std::filesystem::path fname_;
    std::filesystem::path path_;
};

}  // namespace ikm

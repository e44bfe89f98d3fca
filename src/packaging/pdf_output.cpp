/*
 * Gathers the page images of a volume folder into one ordered list, then feeds them one by one to
 * a MuPDF builder and saves the result. The output name is settled before the images are listed,
 * and the PDF is written by the save at the end. A stop request is looked at between pages and
 * before the save, not during either.
 */
#include "packaging/pdf_output.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "sources/mupdf/mupdf.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/natural_order.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Files of a folder first, then its sub-folders depth first, both in the file browser's order.
// Links to folders are not followed, so a loop cannot make the walk endless.
void collectPages(const fs::path& folder, std::vector<fs::path>& pages) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // is_directory follows links, so a link to a folder fails both tests and is skipped, while
        // a link to a file still counts as a page.
        if (entry.is_directory() && !entry.is_symlink()) {
            folders.push_back(name);
        } else if (!entry.is_directory()) {
            files.push_back(name);
        }
    }
    osSort(files);
    osSort(folders);
    for (const auto& name : files) {
        pages.push_back(folder / name);
    }
    for (const auto& name : folders) {
        collectPages(folder / name, pages);
    }
}

// Beside the volume folder, avoiding existing files the way output names do.
fs::path defaultOutput(const fs::path& volume) {
    fs::path base = volume;
    // A path ending in a slash has no file name: "book/" becomes "book", which gives "book.pdf"
    // and not "book/.pdf".
    if (!base.has_filename()) {
        base = base.parent_path();
    }
    const fs::path first = base.string() + ".pdf";
    if (!fs::exists(first)) {
        return first;
    }
    // With book.pdf taken, tries book_ikm0.pdf, then book_ikm1.pdf, up to the first free name.
    for (int n = 0;; ++n) {
        const fs::path candidate = base.string() + "_ikm" + std::to_string(n) + ".pdf";
        if (!fs::exists(candidate)) {
            return candidate;
        }
    }
}

}  // namespace

fs::path buildPDF(const PdfBook& book, const fs::path& path, Reporter& reporter,
                  const std::optional<fs::path>& output_file, std::stop_token stop) {
    const auto stopPoint = [&stop] {
        if (stop.stop_requested()) {
            throw UserWarning("Conversion interrupted.");
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const fs::path output = output_file ? *output_file : defaultOutput(path);

    std::vector<fs::path> pages;
    collectPages(path / "OEBPS" / "Images", pages);

    const mupdf::Context ctx;
    mupdf::PdfBuilder pdf(ctx);
    // front() on an empty list is undefined, hence the empty string for a book without authors.
    pdf.setInfo(book.title, book.authors.empty() ? std::string() : book.authors.front());
    for (const auto& page : pages) {
        stopPoint();
        try {
            pdf.addImagePage(page);
        } catch (const mupdf::MuPdfError& e) {
            throw std::runtime_error("Cannot add " + page.filename().string() + " to the PDF: " + e.what());
        }
    }
    // Catches a stop requested while the last page was added, or when there were no pages and the
    // loop never checked.
    stopPoint();
    try {
        pdf.save(output);
    } catch (const mupdf::MuPdfError& e) {
        throw std::runtime_error("Cannot write " + output.string() + ": " + e.what());
    }

    reporter.consoleLine("MuPDF output: " + secondsText(secondsSince(start)) + " sec");
    return output;
}

}  // namespace ikm

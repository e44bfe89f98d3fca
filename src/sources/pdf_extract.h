#pragma once
// Pages of a PDF source as image files: rendered or their own embedded images taken out.
#include <filesystem>
#include <string>

namespace ikm {

// Writes p-<index>.<ext> for every page into output_dir, rendering at target_height pixels
// or extracting the embedded image. Throws std::runtime_error with MuPDF's text on failure.
void mupdf_pdf_process_pages_parallel(const std::filesystem::path& filename,
                                      const std::filesystem::path& output_dir, double target_height);

// Title and author from a PDF's document information (empty when missing or unreadable).
struct PdfInfo {
    std::string title;
    std::string author;
};
PdfInfo readPdfInfo(const std::filesystem::path& filename);

// Raw byte scan for embedded JPEG streams (the legacy way).
class PdfJpgExtract {
public:
    PdfJpgExtract(const std::filesystem::path& fname, const std::filesystem::path& fullPath);
    const std::filesystem::path& getPath() const { return path_; }
    // Writes jpg0.jpg, jpg1.jpg ... and returns their count.
    int extract();

private:
    std::filesystem::path fname_;
    std::filesystem::path path_;
};

}  // namespace ikm

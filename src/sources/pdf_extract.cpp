#include "sources/pdf_extract.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "sources/mupdf/mupdf.h"
#include "startup/shared/cpu_count.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/worker_pool.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// What one worker gets: plain values only; it opens the document itself.
struct PdfTask {
    int index = 0;
    int workers = 1;
    fs::path pdf;
    fs::path outputDir;
    double targetHeight = 0;  // pixels; pages that are rendered
};

// A worker's console line, or its failure. Lines are printed by the waiting thread, so that
// workers never write to the console at the same time.
struct WorkerOutcome {
    bool failed = false;
    std::string message;
};

enum class Mode { Render, Extract };

// White space as a Unicode-aware strip() sees it.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// True when the UTF-8 text holds nothing but white space. Undecodable bytes count as text.
bool isBlank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = 1;
        char32_t c = b;
        if (b >= 0xC0 && b < 0xE0) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF8) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0x80) {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (int k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        if (!isSpace(c)) {
            return false;
        }
        i += len;
    }
    return true;
}

mupdf::Document openPdf(const mupdf::Context& ctx, const fs::path& file) {
    try {
        return mupdf::Document(ctx, file);
    } catch (const mupdf::PasswordRequired&) {
        throw std::runtime_error("The PDF file is protected by a password.");
    } catch (const mupdf::MuPdfError& e) {
        throw std::runtime_error(std::string("The PDF file cannot be opened (") + e.what() + ").");
    }
}

// The first page that has text or does not show exactly one plain image decides for rendering.
Mode decideMode(const mupdf::Document& doc, int pages) {
    for (int i = 0; i < pages; ++i) {
        const mupdf::Page page = doc.loadPage(i);
        const auto images = page.images();
        if (images.size() > 1) {
            return Mode::Render;
        }
        if (images.size() == 1 && (images[0].colorspace.empty() || images[0].filter == "CCITTFaxDecode")) {
            return Mode::Render;
        }
        if (!isBlank(page.text())) {
            return Mode::Render;
        }
    }
    return Mode::Extract;
}

fs::path pageFile(const fs::path& dir, int index, std::string_view ext) {
    return dir / ("p-" + std::to_string(index) + "." + std::string(ext));
}

void writeBytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write " + file.string() + ".");
    }
}

std::string pageNumberText(int index) { return "Page " + std::to_string(index + 1); }

// Renders page i as PNG so that it is exactly targetHeight pixels high.
void renderOne(const mupdf::Document& doc, int i, double targetHeight, const fs::path& outputDir) {
    const mupdf::Page page = doc.loadPage(i);
    const float height = page.bounds().height();
    if (!(height > 0)) {
        throw std::runtime_error(pageNumberText(i) + " has no height.");
    }
    try {
        page.renderPng(targetHeight / height, pageFile(outputDir, i, "png"));
    } catch (const mupdf::MuPdfError& e) {
        throw std::runtime_error(pageNumberText(i) + " cannot be rendered (" + e.what() + ").");
    }
}

std::string processedLine(int first, int end) {
    return "Processed page numbers " + std::to_string(first) + " through " + std::to_string(end - 1);
}

// Worker for rendering: every page of the task's share. Returns its console line; stops
// between pages once another worker has failed.
std::string render_page(const mupdf::Context& ctx, const PdfTask& task, const std::stop_token& stop) {
    const mupdf::Document doc = openPdf(ctx, task.pdf);
    const auto [first, end] = pageShare(doc.pageCount(), task.workers, task.index);
    for (int i = first; i < end && !stop.stop_requested(); ++i) {
        renderOne(doc, i, task.targetHeight, task.outputDir);
    }
    return processedLine(first, end);
}

// Worker for extraction: the first image of every page of the share. JPEG data that a reader
// shows as stored (grey or RGB) is copied unchanged; everything else is decoded to PNG, and
// CMYK or other colour spaces become RGB, so that no page comes out in a form the later
// stages cannot read. A page without any image (vector drawing only) is rendered instead of
// being lost.
std::string extract_page(const mupdf::Context& ctx, const PdfTask& task, const std::stop_token& stop) {
    const mupdf::Document doc = openPdf(ctx, task.pdf);
    const auto [first, end] = pageShare(doc.pageCount(), task.workers, task.index);
    for (int i = first; i < end && !stop.stop_requested(); ++i) {
        const mupdf::Page page = doc.loadPage(i);
        const auto images = page.images();
        // Scanners and viewers turn pages with /Rotate; the stored image is as scanned.
        const int rotation = page.rotation();
        if (images.empty()) {
            renderOne(doc, i, task.targetHeight, task.outputDir);
            continue;
        }
        try {
            const mupdf::Image image = doc.loadImage(images.front().xref);
            const mupdf::ColorKind kind = image.colorKind();
            if (rotation == 0 && image.format() == "jpeg" &&
                (kind == mupdf::ColorKind::Gray || kind == mupdf::ColorKind::RGB)) {
                const std::string bytes = image.rawBytes();
                if (!bytes.empty()) {
                    writeBytes(pageFile(task.outputDir, i, "jpeg"), bytes);
                    continue;
                }
            }
            image.savePng(pageFile(task.outputDir, i, "png"), rotation);
        } catch (const mupdf::MuPdfError& e) {
            throw std::runtime_error("The image of " + pageNumberText(i) + " cannot be extracted (" +
                                     e.what() + ").");
        }
    }
    return processedLine(first, end);
}

}  // namespace

std::pair<int, int> pageShare(int pages, int workers, int index) {
    if (workers <= 0) {
        throw std::invalid_argument("pageShare needs at least one worker");
    }
    const auto share = static_cast<long long>(static_cast<double>(pages) / workers + 1.0);
    const long long first = index * share;
    const long long end = std::min<long long>(first + share, pages);
    return {static_cast<int>(first), static_cast<int>(end)};
}

void mupdf_pdf_process_pages_parallel(const fs::path& filename, const fs::path& output_dir,
                                      double target_height, Reporter& reporter, unsigned workers,
                                      std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    const mupdf::Context base;
    Mode mode = Mode::Extract;
    {
        const mupdf::Document doc = openPdf(base, filename);
        const int pages = doc.pageCount();
        if (pages <= 0) {
            throw std::runtime_error("The PDF file has no pages.");
        }
        mode = decideMode(doc, pages);
    }
    if (!(target_height > 0)) {
        throw std::invalid_argument("rendering needs a positive target height");
    }

    const unsigned n = workers > 0 ? workers : usableCpuCount();
    reporter.consoleLine("Starting " + std::to_string(n) + " processes for '" + filename.string() + "'.");

    // One context per worker, cloned here: cloning must not race with other use of the base.
    std::vector<mupdf::Context> contexts;
    contexts.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        contexts.push_back(base.clone());
    }
    std::optional<std::string> failure;
    {
        WorkerPool<WorkerOutcome> pool(n);
        const std::stop_callback stopPool(stop, [&pool] { pool.terminate(); });
        for (unsigned i = 0; i < n; ++i) {
            const PdfTask task{static_cast<int>(i), static_cast<int>(n), filename, output_dir, target_height};
            const mupdf::Context* ctx = &contexts[i];
            pool.submit([ctx, task, mode, stop = pool.stopToken()]() -> WorkerOutcome {
                try {
                    return {false, mode == Mode::Render ? render_page(*ctx, task, stop)
                                                        : extract_page(*ctx, task, stop)};
                } catch (const std::exception& e) {
                    return {true, e.what()};
                } catch (...) {
                    return {true, "unknown error"};
                }
            });
        }
        pool.waitAll([&](WorkerOutcome& outcome) {
            if (!outcome.failed) {
                reporter.consoleLine(outcome.message);
            } else if (!failure) {
                failure = outcome.message;
                pool.terminate();
            }
        });
    }  // the pool joins its threads before their contexts go
    if (stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");
    }
    if (failure) {
        throw std::runtime_error(*failure);
    }
    reporter.consoleLine("MuPDF: " + secondsText(secondsSince(start)) + " sec");
}

PdfInfo readPdfInfo(const fs::path& filename) {
    try {
        const mupdf::Context ctx;
        const mupdf::Document doc(ctx, filename);
        const mupdf::DocumentInfo info = doc.info();
        return PdfInfo{info.title, info.author};
    } catch (const std::exception&) {
        return {};
    }
}

// ---- legacy scan ----

PdfJpgExtract::PdfJpgExtract(const fs::path& fname, const fs::path& fullPath)
    : fname_(fname), path_(fullPath) {}

int PdfJpgExtract::extract() {
    std::ifstream in(fname_, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot read " + fname_.string() + ".");
    }
    const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("Cannot read " + fname_.string() + ".");
    }
    const std::string_view data(pdf);
    constexpr std::string_view startMark("\xFF\xD8", 2);
    constexpr std::string_view endMark("\xFF\xD9", 2);
    constexpr std::size_t window = 20;

    std::size_t pos = 0;
    int count = 0;
    for (;;) {
        const std::size_t stream = data.find("stream", pos);
        if (stream == std::string_view::npos) {
            break;
        }
        const std::size_t offset = data.substr(stream, window).find(startMark);
        if (offset == std::string_view::npos) {
            pos = stream + window;
            continue;
        }
        const std::size_t jpgStart = stream + offset;
        const std::size_t endstream = data.find("endstream", jpgStart);
        if (endstream == std::string_view::npos) {
            throw std::runtime_error("Didn't find end of stream!");
        }
        // The end marker is looked for shortly before "endstream", but never before the start
        // marker: that would give an empty image and send the scan back to where it was.
        const std::size_t from =
            std::max(endstream >= window ? endstream - window : 0, jpgStart + startMark.size());
        const std::size_t jpgEndMark = data.find(endMark, from);
        if (jpgEndMark == std::string_view::npos) {
            throw std::runtime_error("Didn't find end of JPG!");
        }
        const std::size_t jpgEnd = jpgEndMark + endMark.size();
        pos = jpgEnd;
        if (jpgEnd - jpgStart < STRAY_IMAGE_LENGTH_THRESHOLD) {
            continue;
        }
        writeBytes(path_ / ("jpg" + std::to_string(count) + ".jpg"),
                   data.substr(jpgStart, jpgEnd - jpgStart));
        ++count;
    }
    return count;
}

}  // namespace ikm

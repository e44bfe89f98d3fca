#include "webtoon/split.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/codec/image_info.h"
#include "image/colour.h"
#include "image/geometry.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/image_types.h"
#include "startup/shared/trace.h"
#include "startup/shared/worker_pool.h"

namespace ikm::webtoon {

namespace {

namespace fs = std::filesystem;

constexpr Colour SLICE_FILL{0, 255, 0};
constexpr Colour SLICE_OUTLINE{0, 0, 255};
constexpr std::uint8_t SLICE_FILL_ALPHA = 128;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Creates `file` with `bytes`; fails instead of replacing a file that is already there, so a
// page can never overwrite another strip of the folder.
void writeNewFile(const fs::path& file, std::span<const std::uint8_t> bytes) {
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbx"));
    if (!out) {
        const int error = errno;
        if (error == EEXIST) {
            throw IoError("File already exists: " + file.string());
        }
        throw IoError(std::string(std::strerror(error)) + ": " + file.string());
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    const bool closed = std::fclose(out.release()) == 0;
    if (!written || !closed) {
        const int error = errno;
        std::error_code ec;
        fs::remove(file, ec);
        throw IoError(std::string(std::strerror(error)) + ": " + file.string());
    }
}

std::string pageNumber(int number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 4) {
        digits.insert(0, 4 - digits.size(), '0');
    }
    return digits;
}

Image pageImage(const Image& strip, const Page& page) {
    Image out(strip.width(), pageLength(page), ImageMode::RGB, Uninitialised{});
    int row = 0;
    for (const Panel& slice : page) {
        const std::size_t bytes = strip.stride() * static_cast<std::size_t>(slice.length());
        std::copy_n(strip.row(slice.start), bytes, out.row(row));
        row += slice.length();
    }
    return out;
}

void writePages(const Image& strip, const SplitPlan& plan, const SplitWork& work,
                const std::vector<std::pair<const Page*, fs::path>>& pages) {
    const std::string stem = getImageFileName(work.fileName).first;
    if (work.options.debug) {
        writeNewFile(work.folder / (stem + "-debug.png"), encodePng(debugPicture(strip, plan.slices)));
    }
    // Encoding dominates the time of a split; the first failure ends the item (waitAll
    // rethrows it) and the strip stays.
    WorkerPool<bool> encoders(std::max(1u, std::min(work.pageThreads, static_cast<unsigned>(pages.size()))));
    for (const auto& [page, name] : pages) {
        encoders.submit([&strip, page = page, name = name, level = work.pngLevel] {
            writeNewFile(name, encodePng(pageImage(strip, *page), level));
            return true;
        });
    }
    encoders.waitAll([](bool&) {});
}

std::vector<std::pair<const Page*, fs::path>> pageFiles(const SplitPlan& plan, const SplitWork& work) {
    const std::string stem = getImageFileName(work.fileName).first;
    std::vector<std::pair<const Page*, fs::path>> pages;
    for (const Page& page : plan.pages) {
        if (pageLength(page) > MAX_SKIPPED_PAGE_ROWS) {
            pages.emplace_back(
                &page, work.folder / (stem + "-" + pageNumber(static_cast<int>(pages.size()) + 1) + ".png"));
        }
    }
    return pages;
}

void removeJoined(const SplitWork& work, const fs::path& keep) {
    for (const fs::path& file : work.joined) {
        if (file != keep) {
            fs::remove(file);
        }
    }
}

// A strip handed over by the merge: the pages are cut from memory; the merged images go only
// once what replaces them is written.
void splitHeld(const SplitWork& work) {
    const Image& strip = *work.strip;
    const fs::path file = work.folder / work.fileName;
    const auto plan = planSplit(strip, work.options.height, work.options.width, work.pageThreads);
    if (!plan) {
        writeStripFile(strip, file);  // stays whole: the strip is the result
        removeJoined(work, file);
        return;
    }
    const auto pages = pageFiles(*plan, work);
    const bool clash = std::any_of(pages.begin(), pages.end(), [](const auto& page) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(page.second, ec));
    });
    if (clash) {
        // A page takes the name of a merged image: those go first, as on the file route.
        writeStripFile(strip, file);
        removeJoined(work, file);
        writePages(strip, *plan, work, pages);
        fs::remove(file);
        return;
    }
    writePages(strip, *plan, work, pages);
    removeJoined(work, {});
}

void split(const SplitWork& work) {
    if (work.strip) {
        splitHeld(work);
        return;
    }
    const fs::path file = work.folder / work.fileName;
    const ImageInfo info = readImageInfo(file);
    checkPixelLimit(static_cast<std::uint64_t>(info.width), static_cast<std::uint64_t>(info.height),
                    STRIP_PIXEL_LIMIT);
    if (info.height <= work.options.height || stripGeometry(info.width).step == 0) {
        return;  // decided from the header: no need to decode what stays whole
    }
    const Image strip = toRGB(decodeImage(file, STRIP_PIXEL_LIMIT));
    const auto plan = planSplit(strip, work.options.height, work.options.width, work.pageThreads);
    if (!plan) {
        return;
    }
    writePages(strip, *plan, work, pageFiles(*plan, work));
    fs::remove(file);
}

}  // namespace

std::optional<SplitPlan> planSplit(const Image& strip, int height, int width, unsigned threads) {
    const int w = strip.width();
    const int h = strip.height();
    const StripGeometry g = stripGeometry(w);
    if (h <= height || g.step == 0) {
        return std::nullopt;
    }
    SplitPlan plan;
    plan.pageHeight = pageHeight(height, width, w);
    plan.panels = scanPanels(edgeRowCounts(strip, g.hp, w - g.hp, threads), w - 2 * g.hp, g.vp);
    plan.slices = cutPanels(plan.panels, plan.pageHeight);
    plan.pages = groupPages(plan.slices, plan.pageHeight);
    return plan;
}

Image debugPicture(const Image& strip, const std::vector<Panel>& slices) {
    // The overlay is painted slice by slice, each replacing what lies under it, and laid over
    // the strip once; every row has one paint inside and one on its two outer columns.
    enum class Paint : std::uint8_t { None, Fill, Line };
    const int w = strip.width();
    const int h = strip.height();
    std::vector<Paint> inner(static_cast<std::size_t>(h), Paint::None);
    std::vector<Paint> sides(static_cast<std::size_t>(h), Paint::None);
    for (const Panel& slice : slices) {
        const int top = std::max(slice.start, 0);
        const int bottom = std::min(slice.end, h);
        for (int y = top; y < bottom; ++y) {
            inner[static_cast<std::size_t>(y)] =
                (y == slice.start || y == slice.end - 1) ? Paint::Line : Paint::Fill;
            sides[static_cast<std::size_t>(y)] = Paint::Line;
        }
    }
    Image out = toRGB(strip);
    const auto paint = [&out](Paint p, const Rect& box) {
        if (p == Paint::Fill) {
            fillRectangle(out, box, SLICE_FILL, SLICE_FILL_ALPHA);
        } else if (p == Paint::Line) {
            fillRectangle(out, box, SLICE_OUTLINE);
        }
    };
    // Runs of equal rows are painted with one rectangle each.
    for (int y = 0; y < h;) {
        int end = y + 1;
        while (end < h && inner[end] == inner[y] && sides[end] == sides[y]) {
            ++end;
        }
        const auto s = static_cast<std::size_t>(y);
        paint(sides[s], Rect{0, y, std::min(1, w), end});
        paint(inner[s], Rect{1, y, std::max(1, w - 1), end});
        if (w > 1) {
            paint(sides[s], Rect{w - 1, y, w, end});
        }
        y = end;
    }
    return out;
}

void writeStripFile(const Image& strip, const fs::path& target) {
    const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".part");
    try {
        // Read back at once by the split step or the page stage: a fast level saves most of
        // the write time.
        writeFile(partial, encodePng(strip, 1));
        fs::rename(partial, target);
    } catch (...) {
        std::error_code ec;
        fs::remove(partial, ec);
        throw;
    }
}

WorkOutput splitImage(const SplitWork& work) {
    try {
        split(work);
        return std::nullopt;
    } catch (...) {
        return failureRecordFromCurrentException();
    }
}

}  // namespace ikm::webtoon

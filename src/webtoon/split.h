#pragma once
// Cutting one tall strip into pages about one screen high at the gaps between its panels.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "webtoon/panels.h"
#include "webtoon/splitter_options.h"
#include "webtoon/work_stage.h"

namespace ikm::webtoon {

// Strips (and merged images) above this many pixels are refused.
inline constexpr std::uint64_t STRIP_PIXEL_LIMIT = 1000000000;

// Pages of this many rows or less are not written.
inline constexpr int MAX_SKIPPED_PAGE_ROWS = 15;

// One split work item; the options are the worker's own copy.
struct SplitWork {
    std::filesystem::path folder;
    std::string fileName;
    SplitterOptions options;
    // Threads that may encode this strip's pages at once: the cores the split pool leaves
    // idle when it has fewer strips than cores (a merged folder makes a single strip).
    unsigned pageThreads = 1;
    // zlib level of the page files: 9 for pages that are the result, a fast level when the
    // converter reads them back at once.
    int pngLevel = 9;
    // A strip joined by the merge and handed over in memory: split instead of the file
    // folder / fileName, which does not exist yet; `joined` are the merged images, removed once
    // the pages (or, for a strip that stays whole, the strip's file) are written.
    std::shared_ptr<const Image> strip;
    std::vector<std::filesystem::path> joined;
};

// How a strip is cut: the page height in strip rows, the panels found, the slices cut from
// them, and the slices grouped into pages.
struct SplitPlan {
    int pageHeight = 0;
    std::vector<Panel> panels;
    std::vector<Panel> slices;
    std::vector<Page> pages;
};

// The plan for a strip (Grey or RGB) on a screen of height x width (both above 0); none
// when the strip is not taller than `height`, or narrower than 80 pixels (too narrow for a
// scan window), which both stay whole. The edge scan runs on up to `threads` threads.
std::optional<SplitPlan> planSplit(const Image& strip, int height, int width, unsigned threads = 1);

// The strip with every slice laid over it as a rectangle across the full width: green at
// half opacity, outlined one pixel wide in opaque blue; later slices paint over earlier ones.
Image debugPicture(const Image& strip, const std::vector<Panel>& slices);

// Splits work.folder / work.fileName following planSplit: the pages whose slices add up to
// more than 15 rows are written as RGB PNG files named after the strip, "name-0001.png",
// "name-0002.png"... (numbers without gaps), with the debug option also "name-debug.png";
// then the strip is deleted. A strip that stays whole is not touched. An existing file is
// never overwritten by a page: that fails the item. With a strip in memory (work.strip) the
// same pages are written from it, byte for byte, and a strip that stays whole is written.
// Runs in a worker and never throws: failures (an image above STRIP_PIXEL_LIMIT pixels, an
// unreadable image, a write error) come back as a failure record.
WorkOutput splitImage(const SplitWork& work);

// Writes a joined strip as its PNG file (fast level) under a temporary name renamed into place,
// so that a failure never leaves a partial strip under an image name.
void writeStripFile(const Image& strip, const std::filesystem::path& target);

// Completion handler of the split pool (see workTick).
inline void splitImageTick(WorkOutput& output, WorkStage& stage) { workTick(output, stage); }

}  // namespace ikm::webtoon

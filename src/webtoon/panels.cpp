/*
 * Turns the pixels of a tall strip into a page layout: rows are reduced to edge counts, the counts
 * are scanned for panels, and the panels are cut into slices that are packed into pages. Each step
 * takes the previous result as plain values and keeps no state between calls. The column count
 * given to the scan must match the column range that was counted, or windows made wholly of edges
 * are missed. Cutting and grouping must use the same page height, since grouping does not shorten
 * a slice.
 */
#include "webtoon/panels.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "image/colour.h"

namespace ikm::webtoon {

namespace {

// Writes by index without resizing, so out must already hold one element per column.
void greyRow(const Image& image, int y, std::vector<std::uint8_t>& out) {
    const std::uint8_t* src = image.row(y);
    const int w = image.width();
    if (image.mode() == ImageMode::RGB) {
        for (int x = 0; x < w; ++x) {
            out[x] = greyValue(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
        }
    } else {
        std::copy(src, src + w, out.begin());
    }
}

}  // namespace

StripGeometry stripGeometry(int width) {
    StripGeometry g;
    g.hp = width / 20;
    g.vp = width / 80;
    // An even window makes two steps equal one window: width 240 gives 3, raised to 4, with a step
    // of 2.
    if (g.vp % 2 == 1) {
        g.vp += 1;
    }
    g.step = g.vp / 2;
    return g;
}

namespace {

// edgeRowCounts for the rows [first, last) of the strip, into counts.
void edgeRows(const Image& strip, int left, int right, int first, int last,
              std::vector<std::uint32_t>& counts) {
    const int w = strip.width();
    const int h = strip.height();
    const auto width = static_cast<std::size_t>(w);
    std::vector<std::uint8_t> above(width), here(width), below(width);
    // The row above may belong to another band; reading it from the image keeps the counts
    // independent of where bands meet.
    if (first > 0) {
        greyRow(strip, first - 1, above);
    }
    greyRow(strip, first, here);
    for (int y = first; y < last; ++y) {
        if (y + 1 < h) {
            greyRow(strip, y + 1, below);
        }
        std::uint32_t count = 0;
        const bool borderRow = y == 0 || y == h - 1;
        for (int x = left; x < right; ++x) {
            int value = here[x];
            if (!borderRow && x > 0 && x + 1 < w) {
                const int ring = above[x - 1] + above[x] + above[x + 1] + here[x - 1] + here[x + 1] +
                                 below[x - 1] + below[x] + below[x + 1];
                // A flat area gives 0. A pixel of 101 among eight of 100 gives 808 - 800 = 8,
                // already an edge; a pixel darker than its surroundings goes negative and clamps
                // to 0.
                value = std::clamp(8 * here[x] - ring, 0, 255);
            }
            count += value > EDGE_LEVEL ? 1u : 0u;
        }
        counts[static_cast<std::size_t>(y)] = count;
        // Rotates the three buffers without copying: here becomes above, below becomes here, and
        // the oldest row is left to be overwritten.
        std::swap(above, here);
        std::swap(here, below);
    }
}

}  // namespace

std::vector<std::uint32_t> edgeRowCounts(const Image& strip, int left, int right, unsigned threads) {
    if (strip.mode() != ImageMode::Grey && strip.mode() != ImageMode::RGB) {
        throw std::invalid_argument("edgeRowCounts needs a Grey or RGB image");
    }
    const int w = strip.width();
    const int h = strip.height();
    // Clamping right against left turns a reversed range into an empty one, which counts 0 in
    // every row.
    left = std::clamp(left, 0, w);
    right = std::clamp(right, left, w);
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(h), 0);
    if (w == 0 || h == 0) {
        return counts;
    }
    // Rows are independent: bands of at least 1024 rows run side by side.
    const int bands = static_cast<int>(std::clamp<long long>(std::min<long long>(threads, h / 1024), 1, 256));
    if (bands == 1) {
        edgeRows(strip, left, right, 0, h, counts);
        return counts;
    }
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
    for (int band = 0; band < bands; ++band) {
        // A band ends where the next begins: 10000 rows in 3 bands split at 3333 and 6666. Each
        // band writes only its own elements of counts, so no lock is needed.
        const int first = static_cast<int>(static_cast<long long>(h) * band / bands);
        const int last = static_cast<int>(static_cast<long long>(h) * (band + 1) / bands);
        workers.emplace_back([&, first, last, band] {
            try {
                edgeRows(strip, left, right, first, last, counts);
            } catch (...) {
                // An exception leaving a thread would end the process, so it is parked here and
                // rethrown once all bands are joined.
                errors[static_cast<std::size_t>(band)] = std::current_exception();
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return counts;
}

bool detectSolid(std::uint64_t edges, std::uint64_t pixels) { return edges == 0 || edges == pixels; }

std::vector<Panel> scanPanels(const std::vector<std::uint32_t>& rowEdges, int columns, int vp) {
    const int step = vp / 2;
    if (step <= 0) {
        throw std::invalid_argument("scanPanels needs a window of at least 2 rows");
    }
    const int h = static_cast<int>(rowEdges.size());
    // Prefix sums give every window's edge count at once.
    std::vector<std::uint64_t> before(rowEdges.size() + 1, 0);
    for (std::size_t y = 0; y < rowEdges.size(); ++y) {
        before[y + 1] = before[y] + rowEdges[y];
    }
    // The full window size is used even where the strip's end clips a window, so a clipped one is
    // solid only when it has no edges.
    const std::uint64_t windowPixels = static_cast<std::uint64_t>(vp) * static_cast<std::uint64_t>(columns);

    std::vector<Panel> panels;
    bool open = false;
    int start = 0;
    for (int y = 0; y < h; y += step) {
        const int windowEnd = std::min(h, y + vp);
        const bool solid = detectSolid(before[windowEnd] - before[y], windowPixels);
        if (!solid && !open) {
            open = true;
            start = y;
        }
        // True only at the last window, after which no gap can close the panel, so it runs to the
        // strip's end and skips the short-panel test below.
        if (h - y <= step && !solid && open) {
            panels.push_back({start, h});
            open = false;
        }
        if (solid && open) {
            open = false;
            const Panel panel{start, y};
            // Both conditions must hold: with vp 10, rows 0 to 15 are dropped, while 0 to 20 and
            // 20 to 30 stay.
            if (!(panel.start < 2 * vp && panel.length() < 2 * vp)) {
                panels.push_back(panel);
            }
        }
    }
    return panels;
}

int pageHeight(int height, int width, int stripWidth) {
    const int vw = std::min({MAX_VIEW_WIDTH, width, stripWidth});
    // A 1680 x 1264 screen and a strip 800 wide give 1680 / 1072 x 800, cut to 1253.
    const double scale = width > MAX_VIEW_WIDTH ? static_cast<double>(height) / MAX_VIEW_WIDTH
                                                : static_cast<double>(height) / width;
    return std::max(MIN_PAGE_HEIGHT, static_cast<int>(scale * vw));
}

std::vector<Panel> cutPanels(const std::vector<Panel>& panels, int pageRows) {
    if (pageRows <= 0) {
        throw std::invalid_argument("cutPanels needs a page height above 0");
    }
    std::vector<Panel> slices;
    for (const Panel& panel : panels) {
        const long long length = panel.length();
        const long long p = pageRows;
        // Compares with 1.5 pages in integers: at 1000 rows a page, 1500 stays whole and 1501 is
        // cut.
        if (2 * length <= 3 * p) {
            slices.push_back(panel);
        } else if (length <= 2 * p) {
            // A panel of 1600 rows gives 0 to 1000 and 600 to 1600; the shared 400 rows appear in
            // both slices.
            slices.push_back({panel.start, panel.start + pageRows});
            slices.push_back({panel.end - pageRows, panel.end});
        } else {
            const long long k = (length + p - 1) / p;
            // A panel of 2500 rows gives k = 3 and spacing 833: slices start at 0, 833 and,
            // counted back from the end, 1500.
            const long long spacing = length / k;
            slices.push_back({panel.start, panel.start + pageRows});
            for (long long x = 1; x <= k - 2; ++x) {
                const int from = panel.start + static_cast<int>(x * spacing);
                slices.push_back({from, from + pageRows});
            }
            slices.push_back({panel.end - pageRows, panel.end});
        }
    }
    return slices;
}

std::vector<Page> groupPages(const std::vector<Panel>& slices, int pageRows) {
    std::vector<Page> pages;
    Page current;
    long long room = pageRows;
    for (const Panel& slice : slices) {
        // A slice that would fill the page exactly starts a new one: 400, 500 and 100 rows at 1000
        // a page give two pages.
        if (room - slice.length() > 0) {
            current.push_back(slice);
            room -= slice.length();
        } else {
            if (!current.empty()) {
                pages.push_back(std::move(current));
            }
            current = Page{slice};
            // Room is zero or negative after a slice of a full page or more, which therefore stays
            // alone on its page.
            room = static_cast<long long>(pageRows) - slice.length();
        }
    }
    if (!current.empty()) {
        pages.push_back(std::move(current));
    }
    return pages;
}

int pageLength(const Page& page) {
    int rows = 0;
    for (const Panel& slice : page) {
        rows += slice.length();
    }
    return rows;
}

}  // namespace ikm::webtoon

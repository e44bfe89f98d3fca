#pragma once
// Panel detection and page layout of a webtoon strip: pure functions over row data, so that
// every rule can be checked without files.
//
// A strip is scanned for blank horizontal bands on a bilevel edge map: a window of rows is
// solid (a gap) when it holds no edge pixel or nothing but edge pixels. The runs between gaps
// are panels; long panels are cut into overlapping slices one page high, and slices are
// grouped into pages of at most one page height.
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace ikm::webtoon {

// Rows [start, end) of the strip.
struct Panel {
    int start = 0;
    int end = 0;
    int length() const { return end - start; }
    friend bool operator==(const Panel&, const Panel&) = default;
};

// Slices of the strip stacked without gaps, in strip order.
using Page = std::vector<Panel>;

// Scan geometry of a strip `width` pixels wide: hp columns are ignored at each side, the
// window is vp rows high (trunc(width / 80), made even) and advances by step = vp / 2.
// Strips narrower than 80 pixels get vp = step = 0: they cannot be scanned.
struct StripGeometry {
    int hp = 0;
    int vp = 0;
    int step = 0;
};
StripGeometry stripGeometry(int width);

// A filtered grey value above this is an edge pixel.
inline constexpr int EDGE_LEVEL = 6;

// Number of edge pixels in each row of the strip (Grey or RGB), counting only the columns
// [left, right). The edge map is the grey image (BT.601) filtered with the 3 x 3 kernel
// (8 at the centre, -1 around, clamped to 0..255), with the outermost rows and columns left
// unfiltered at their grey values; a pixel is an edge where that value exceeds EDGE_LEVEL.
// Computed row by row without a full-size intermediate image, in bands of rows on up to
// `threads` threads (the counts do not depend on it).
std::vector<std::uint32_t> edgeRowCounts(const Image& strip, int left, int right, unsigned threads = 1);

// A window of the edge map holding `edges` edge pixels out of `pixels` is solid when it
// holds none or nothing but edge pixels.
bool detectSolid(std::uint64_t edges, std::uint64_t pixels);

// The panels of a strip whose edge map has rowEdges[y] edge pixels in row y, out of
// `columns` scanned columns, with windows of vp rows (rows below the strip count as no
// edge) advancing by vp / 2. A panel that starts within the first 2 vp rows and is shorter
// than 2 vp is dropped (the unfiltered top row of a light strip counts as edges).
// Throws std::invalid_argument when vp / 2 is 0.
std::vector<Panel> scanPanels(const std::vector<std::uint32_t>& rowEdges, int columns, int vp);

// The smallest page height used: pages of 15 rows or less are never written, so a smaller
// page height would drop the whole strip.
inline constexpr int MIN_PAGE_HEIGHT = 16;
inline constexpr int MAX_VIEW_WIDTH = 1072;

// Page height in strip pixels for a screen of height x width (both above 0) and a strip
// stripWidth pixels wide: with vw = min(1072, width, stripWidth), trunc(height / 1072 x vw)
// when width exceeds 1072, else trunc(height / width x vw); at least MIN_PAGE_HEIGHT.
int pageHeight(int height, int width, int stripWidth);

// Cuts panels longer than 1.5 x pageRows into slices of exactly pageRows rows: up to
// 2 x pageRows two slices (from the start and to the end), beyond that k = ceil(length /
// pageRows) slices spaced floor(length / k) apart, the last ending at the panel's end.
// Shorter panels stay whole. pageRows must be above 0.
std::vector<Panel> cutPanels(const std::vector<Panel>& panels, int pageRows);

// Groups slices in order: a slice joins the current page while room - length stays above 0
// (room starts at pageRows), otherwise it starts a new page.
std::vector<Page> groupPages(const std::vector<Panel>& slices, int pageRows);

// Total rows of a page.
int pageLength(const Page& page);

}  // namespace ikm::webtoon

// The webtoon panel scan and page layout on small arbitrary images: byte 0 gives the width
// (80..335, so that the strip can be scanned), byte 1 the page height, byte 2 the mode; the
// rest are the pixels, row by row (missing ones white).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webtoon/panels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const int width = 80 + data[0];
    const int pageRows = ikm::webtoon::MIN_PAGE_HEIGHT + data[1];
    const bool rgb = (data[2] & 1) != 0;
    const std::size_t channels = rgb ? 3 : 1;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    const int height = static_cast<int>(std::min<std::size_t>((size - 3) / rowBytes + 1, 4096));
    ikm::Image strip(width, height, rgb ? ikm::ImageMode::RGB : ikm::ImageMode::Grey);
    std::size_t at = 3;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = strip.row(y);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            row[i] = at < size ? data[at++] : 255;
        }
    }
    const ikm::webtoon::StripGeometry g = ikm::webtoon::stripGeometry(width);
    const std::vector<std::uint32_t> counts = ikm::webtoon::edgeRowCounts(strip, g.hp, width - g.hp);
    const auto panels = ikm::webtoon::scanPanels(counts, width - 2 * g.hp, g.vp);
    for (const auto& panel : panels) {
        if (panel.start < 0 || panel.end > height || panel.length() <= 0) {
            __builtin_trap();
        }
    }
    const auto slices = ikm::webtoon::cutPanels(panels, pageRows);
    for (const auto& page : ikm::webtoon::groupPages(slices, pageRows)) {
        if (ikm::webtoon::pageLength(page) <= 0) {
            __builtin_trap();
        }
    }
    return 0;
}

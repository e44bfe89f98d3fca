/*
 * Cuts most of each blank band out of a page. The ink mask is made once from the untouched page,
 * empty_sections() turns it into row or column indices, and removeRows() and removeColumns() apply
 * them in that order. Removing rows leaves the width alone, so column indices from the same mask
 * stay valid.
 */
#include "image/inter_panel_crop.h"

#include <cstdint>

#include "image/common_crop.h"
#include "image/filter.h"
#include "image/geometry.h"

namespace ikm {

namespace {

// Bands that reach into the outer 1 % of the page are margins, not gutters.
constexpr double BORDER_SHARE = 0.01;

}  // namespace

std::vector<int> empty_sections(const Image& mask, double keep, bool horizontal) {
    const std::vector<std::uint8_t> maxima = horizontal ? rowMaxima(mask) : columnMaxima(mask);
    const double length = static_cast<double>(maxima.size());
    std::vector<int> blank;
    for (std::size_t i = 0; i < maxima.size(); ++i) {
        if (maxima[i] == 0) {
            blank.push_back(static_cast<int>(i));
        }
    }
    std::vector<int> removed;
    for (const auto& [a, b] : group_close_values(blank, 1)) {
        // A wholly blank page forms one band that starts at 0, so it is kept whole.
        if (!(b < (1.0 - BORDER_SHARE) * length && a > BORDER_SHARE * length)) {
            continue;
        }
        // For a band from 400 to 500 in a page of 1000 rows, keep = 0.04 gives a margin of 2, and
        // rows 402 to 497 are removed. With keep at 1 or more, `from` reaches `to` and nothing
        // goes.
        const double margin = keep / 2.0 * (b - a);
        const int from = static_cast<int>(a + margin);
        const int to = static_cast<int>(b - margin);
        for (int i = from; i < to; ++i) {
            removed.push_back(i);
        }
    }
    return removed;
}

Image crop_empty_inter_panel(const Image& img, PanelDirection direction, double keep,
                             std::string_view background_color) {
    const Image mask = inkMask(processedGreyForCrop(img, background_color), threshold_from_power(1.0));
    Image result = img;
    if (direction != PanelDirection::vertical) {
        if (const auto rows = empty_sections(mask, keep, true); !rows.empty()) {
            result = removeRows(result, rows);
        }
    }
    if (direction != PanelDirection::horizontal) {
        if (const auto columns = empty_sections(mask, keep, false); !columns.empty()) {
            result = removeColumns(result, columns);
        }
    }
    return result;
}

}  // namespace ikm

#pragma once
// Removal of blank bands between panels (gutters inside the page, not margins).
#include <string_view>
#include <vector>

#include "image/image.h"

namespace ikm {

// "horizontal" removes blank rows, "vertical" blank columns, "both" both.
enum class PanelDirection { horizontal, vertical, both };

// The page without most of each blank band inside it: a band touching the outer 1 % of the page
// stays whole, any other keeps `keep` of its length (half at each end). Ink is searched as for
// margin cropping with power 1 and without the edge-speck clean-up. The result keeps the page's
// pixel format; with nothing to remove it equals the page.
Image crop_empty_inter_panel(const Image& img, PanelDirection direction, double keep = 0.04,
                             std::string_view background_color = "white");

// Ascending row indices (columns when `horizontal` is false) to remove, computed on an 8-bit
// ink mask (non-zero = ink).
std::vector<int> empty_sections(const Image& mask, double keep, bool horizontal = true);

}  // namespace ikm

#include "image/colour.h"

#include <stdexcept>
#include <string>

namespace ikm {

YCbCr toYCbCr(std::uint8_t, std::uint8_t, std::uint8_t) { throw std::logic_error("not implemented yet"); }
Colour fromYCbCr(std::uint8_t, std::uint8_t, std::uint8_t) { throw std::logic_error("not implemented yet"); }
Image toGrey(const Image&) { throw std::logic_error("not implemented yet"); }
Image toGrey(Image&&) { throw std::logic_error("not implemented yet"); }
Image toRGB(const Image&) { throw std::logic_error("not implemented yet"); }
Image toRGB(Image&&) { throw std::logic_error("not implemented yet"); }
YCbCrPlanes splitYCbCr(const Image&) { throw std::logic_error("not implemented yet"); }
Image mergeYCbCr(const YCbCrPlanes&) { throw std::logic_error("not implemented yet"); }
std::vector<Histogram> histograms(const Image&) { throw std::logic_error("not implemented yet"); }
Histogram greyHistogram(const Image&) { throw std::logic_error("not implemented yet"); }
YCbCrHistograms ycbcrHistograms(const Image&) { throw std::logic_error("not implemented yet"); }
Histogram cutHistogram(const Histogram&, double) { throw std::logic_error("not implemented yet"); }
std::optional<std::pair<int, int>> histogramRange(const Histogram&) { throw std::logic_error("not implemented yet"); }
std::vector<std::pair<std::uint8_t, std::uint8_t>> extrema(const Image&) { throw std::logic_error("not implemented yet"); }
std::pair<std::uint8_t, std::uint8_t> greyExtrema(const Image&) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

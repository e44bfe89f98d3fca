#include "image/dither.h"

#include <stdexcept>
#include <string>

namespace ikm {

Image quantizeFloydSteinberg(const Image&, const std::vector<std::uint8_t>&) { throw std::logic_error("not implemented yet"); }
Image quantizeNearest(const Image&, const std::vector<std::uint8_t>&) { throw std::logic_error("not implemented yet"); }
Image quantizeAdaptive(const Image&, int) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

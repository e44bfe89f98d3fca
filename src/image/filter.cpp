#include "image/filter.h"

#include <stdexcept>
#include <string>

namespace ikm {

Image boxBlur3(const Image&) { throw std::logic_error("not implemented yet"); }
Image edgeFilter(const Image&) { throw std::logic_error("not implemented yet"); }
Lut identityLut() { throw std::logic_error("not implemented yet"); }
Lut invertLut() { throw std::logic_error("not implemented yet"); }
Lut atMostLut(int) { throw std::logic_error("not implemented yet"); }
Lut atLeastLut(int) { throw std::logic_error("not implemented yet"); }
Lut stretchLut(int, int) { throw std::logic_error("not implemented yet"); }
void applyLut(Image&, const Lut&) { throw std::logic_error("not implemented yet"); }
Image mapped(const Image&, const Lut&) { throw std::logic_error("not implemented yet"); }
std::vector<std::uint8_t> rowMaxima(const Image&) { throw std::logic_error("not implemented yet"); }
std::vector<std::uint8_t> columnMaxima(const Image&) { throw std::logic_error("not implemented yet"); }
std::uint64_t countAtLeast(const Image&, int) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

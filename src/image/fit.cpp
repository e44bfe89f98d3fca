#include "image/fit.h"

#include <stdexcept>
#include <string>

namespace ikm {

Size containSize(Size, Size) { throw std::logic_error("not implemented yet"); }
Image contain(const Image&, Size, ResampleFilter) { throw std::logic_error("not implemented yet"); }
Image fit(const Image&, Size, ResampleFilter) { throw std::logic_error("not implemented yet"); }
Image pad(const Image&, Size, Colour, ResampleFilter) { throw std::logic_error("not implemented yet"); }
Size thumbnailSize(Size, Size) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

#include "image/resample.h"

#include <stdexcept>
#include <string>

namespace ikm {

Image resize(const Image&, int, int, ResampleFilter) { throw std::logic_error("not implemented yet"); }
Image resize(const Image&, int, int, ResampleFilter, const SourceBox&) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

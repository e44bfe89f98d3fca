#include "image/geometry.h"

#include <stdexcept>
#include <string>

namespace ikm {

std::optional<Rect> boundingBox(const Image&) { throw std::logic_error("not implemented yet"); }
std::optional<Rect> boundingBoxOf(const Image&, std::uint8_t) { throw std::logic_error("not implemented yet"); }
Image crop(const Image&, const Rect&) { throw std::logic_error("not implemented yet"); }
void paste(Image&, const Image&, int, int) { throw std::logic_error("not implemented yet"); }
Image rotate(const Image&, QuarterTurn) { throw std::logic_error("not implemented yet"); }
Image flipHorizontal(const Image&) { throw std::logic_error("not implemented yet"); }
Image flipVertical(const Image&) { throw std::logic_error("not implemented yet"); }
Image placeOnCanvas(const Image&, int, int, int, int, Colour) { throw std::logic_error("not implemented yet"); }
Image expand(const Image&, int, int, int, int, Colour) { throw std::logic_error("not implemented yet"); }
Image removeRows(const Image&, const std::vector<int>&) { throw std::logic_error("not implemented yet"); }
Image removeColumns(const Image&, const std::vector<int>&) { throw std::logic_error("not implemented yet"); }
void fillRectangle(Image&, const Rect&, Colour, std::uint8_t) { throw std::logic_error("not implemented yet"); }
void drawRectangleOutline(Image&, const Rect&, Colour, int) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm

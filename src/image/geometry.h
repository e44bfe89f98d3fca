#pragma once
// Geometry of whole images: bounding boxes, crop, paste, quarter turns, flips, padding,
// row/column removal and rectangles. Every operation works on Grey, RGB and Palette images
// (a Palette result keeps the palette) unless it says otherwise.
#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"

namespace ikm {

// A pixel rectangle; right and bottom are exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Smallest rectangle holding every pixel with a non-zero value in any channel; none when
// every pixel is zero (or the image is empty). Palette images test the index.
std::optional<Rect> boundingBox(const Image& image);
// Smallest rectangle holding every pixel whose value is `value` (Grey and Palette only;
// throws std::invalid_argument for RGB).
std::optional<Rect> boundingBoxOf(const Image& image, std::uint8_t value);

// The part of the image inside `box`; parts of the box outside the image are zero (black,
// index 0). Throws std::invalid_argument for a box with negative width or height.
Image crop(const Image& image, const Rect& box);

// Copies `source` into `target` with its top left corner at (x, y), clipped to the target.
// A Grey source goes into an RGB target as grey; otherwise the modes must match
// (std::invalid_argument).
void paste(Image& target, const Image& source, int x, int y);

enum class QuarterTurn { CounterClockwise, Clockwise, Half };
// Exact rotation; a quarter turn swaps width and height.
Image rotate(const Image& image, QuarterTurn turn);
Image flipHorizontal(const Image& image);  // mirror left-right
Image flipVertical(const Image& image);    // mirror top-bottom

// A width x height canvas of `background` with the image pasted at (x, y) (clipped).
// Not for Palette images.
Image placeOnCanvas(const Image& image, int width, int height, int x, int y, Colour background);
// Adds borders of the given widths (each >= 0) in `background`. Not for Palette images.
Image expand(const Image& image, int left, int top, int right, int bottom, Colour background);

// Removes the listed rows (or columns), given in ascending order without repeats; indices
// outside the image are ignored. One pass over the pixels.
Image removeRows(const Image& image, const std::vector<int>& rows);
Image removeColumns(const Image& image, const std::vector<int>& columns);

// Fills the rectangle (clipped to the image) with `colour` laid over the pixels at opacity
// alpha / 255 (255: opaque); result = (colour x alpha + pixel x (255 - alpha)) / 255,
// rounded. Not for Palette images.
void fillRectangle(Image& image, const Rect& box, Colour colour, std::uint8_t alpha = 255);
// Draws the outline of the rectangle, `width` pixels wide inside its edges, opaque.
void drawRectangleOutline(Image& image, const Rect& box, Colour colour, int width = 1);

}  // namespace ikm

#pragma once
// The EXIF orientation of a JPEG file: phone cameras and scanners store pages as the sensor
// saw them and record in the tag how to show them.
#include <cstdint>
#include <span>

#include "image/image.h"

namespace ikm::codec {

// The Orientation tag (1..8) of the first EXIF block among the marker segments before the
// scan; 1 (as stored) when there is none or it is damaged or out of range.
int jpegOrientation(std::span<const std::uint8_t> jpeg);

// True for the orientations that swap width and height (5..8).
inline bool orientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The stored image turned and mirrored so that it shows as the orientation says.
Image applyOrientation(Image image, int orientation);

}  // namespace ikm::codec

#pragma once
// Fitting a page into a box: contain, fit (cut to the ratio, then resize) and pad. Each takes
// an image or a part of one (read in place, see ImagePart) and gives what it would give for
// that part cut out and mapped.
#include "image/image.h"
#include "image/resample.h"

namespace ikm {

// The largest size with the page's aspect ratio that fits in box (may enlarge): a page
// relatively wider than the box gets the box width and height x W / width; a relatively
// taller one gets width x H / height and the box height; equal ratios give the box. The
// computed side is rounded to the nearest whole number, halves to even, and is at least 1.
Size containSize(Size page, Size box);
Image contain(const ImagePart& source, Size box, ResampleFilter filter);

// Cuts the page to the box's ratio around its centre (in fractions of a pixel), then
// resizes the cut to exactly the box.
Image fit(const ImagePart& source, Size box, ResampleFilter filter);

// contain, then centred on a box-sized canvas of `background` when it falls short; the
// offset (W - w) / 2 or (H - h) / 2 is rounded halves to even. The resize writes straight
// into the canvas.
Image pad(const ImagePart& source, Size box, Colour background, ResampleFilter filter);

// Shrink-only fit within box keeping the aspect ratio: the side that is not pinned to the
// box is the floor or the ceiling of its exact value, whichever keeps the ratio closer,
// and at least 1. A page that fits already keeps its size.
Size thumbnailSize(Size page, Size box);

}  // namespace ikm

/*
 * Makes the cover picture of a book, writes it as JPEG files and finally turns it into a Kindle
 * thumbnail. Both constructors decode the picture and run process() once, which stretches
 * contrast, settles grey or colour, cuts out the front and shrinks to the screen. save_to_epub
 * leaves the object unchanged, so it can serve one volume after another, while saveToKindle
 * overwrites the shared picture and therefore comes last. The free functions work out the column
 * range, the target box and the device paths.
 */
#include "image/cover.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/filter.h"
#include "image/fit.h"
#include "image/font.h"
#include "image/resample.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"

namespace ikm {

namespace {

namespace fs = std::filesystem;

// The volume label: baseline at this share of the height, size h / LABEL_SIZE_DIVISOR.
constexpr double LABEL_BASELINE = 0.85;
constexpr int LABEL_SIZE_DIVISOR = 7;
constexpr int LABEL_OUTLINE_WIDTH = 25;
// Ink 255 with outline 0: white on black on a grey cover, red on black on a colour one.
constexpr Colour LABEL_INK_COLOUR{255, 0, 0};

// Relies on the default rounding mode, in which 2.5 gives 2 and 3.5 gives 4.
int roundHalfEven(double value) { return static_cast<int>(std::nearbyint(value)); }

std::vector<std::uint8_t> encodeCover(const Image& image, const Options& opt) {
    JpegSettings settings;
    settings.quality = opt.jpegquality.value_or(85);
    return encodeJpeg(image, settings);
}

// A warning when there is no font: a missing label costs less than a failed book.
std::optional<std::string> drawVolumeLabel(Image& image, const std::string& label) {
    const int size = image.height() / LABEL_SIZE_DIVISOR;
    // A cover less than 7 pixels high gives a font size of 0; it stays unlabelled and no warning
    // is returned.
    if (size < 1) {
        return std::nullopt;
    }
    const auto fontFile = findSansSerifFont();
    if (!fontFile) {
        return "Warning: no sans-serif font found; the cover is written without the volume label " + label +
               ".";
    }
    const Font font(*fontFile, size);
    const Colour ink = image.mode() == ImageMode::Grey ? WHITE : LABEL_INK_COLOUR;
    // A cover 1000 pixels high gets its baseline at row 850 and a font size of 142.
    const int baseline = static_cast<int>(std::lround(image.height() * LABEL_BASELINE));
    drawOutlinedText(image, font, label, image.width() / 2.0, baseline, ink, BLACK, LABEL_OUTLINE_WIDTH);
    return std::nullopt;
}

}  // namespace

Rect mainCoverColumns(Size size, bool righttoleft) {
    // The 64-bit copies keep the products in the ratio tests below from overflowing int.
    const std::int64_t w = size.width;
    const std::int64_t h = size.height;
    const double wd = static_cast<double>(w);
    Rect keep{0, 0, size.width, size.height};
    // The wider case must be tested first, since a ratio above 2 also passes the second test. A
    // 2000 x 900 page keeps columns 333 to 960 right to left, and 1040 to 1667 otherwise.
    if (w > 2 * h) {
        keep.left = righttoleft ? roundHalfEven(wd / 6) : roundHalfEven(wd / 2 + wd * 0.02);
        keep.right = righttoleft ? roundHalfEven(wd / 2 - wd * 0.02) : roundHalfEven(wd * 5 / 6);
    } else if (100 * w > 134 * h) {
        keep.left = righttoleft ? 0 : roundHalfEven(wd / 2 + wd * 0.03);
        keep.right = righttoleft ? roundHalfEven(wd / 2 - wd * 0.03) : size.width;
    }
    // A strip only a few pixels wide could round to nothing; keep at least one column.
    keep.right = std::clamp(keep.right, 1, std::max(1, size.width));
    // The right edge is settled first because it bounds the left one; being at least 1, it leaves
    // this clamp a valid range.
    keep.left = std::clamp(keep.left, 0, keep.right - 1);
    return keep;
}

Size coverTargetSize(const Options& opt) {
    Size target{opt.profileData.width, opt.profileData.height};
    if (opt.kindle_scribe_azw3) {
        target.width = std::min(target.width, SCRIBE_COVER_LIMIT);
        target.height = std::min(target.height, SCRIBE_COVER_LIMIT);
    }
    return target;
}

fs::path kindleThumbnailFolder(const fs::path& kindle) {
    fs::path root = kindle;
    // A path ending in a separator has an empty file name, so without this step "documents/" would
    // not be recognised below. A bare root has no relative part and stays as it is.
    if (!root.has_filename() && root.has_relative_path()) {
        root = root.parent_path();  // a trailing separator
    }
    if (root.filename() == "documents") {
        root = root.parent_path();
    }
    return root / "system" / "thumbnails";
}

fs::path kindleThumbnailPath(const fs::path& kindle, const std::string& asin) {
    return kindleThumbnailFolder(kindle) / ("thumbnail_" + asin + "_EBOK_portrait.jpg");
}

Cover::Cover(fs::path source, const Options& opt) : options_(opt), source_(std::move(source)) {
    // Reads the member, because the parameter has already been moved from.
    image_ = decodeImage(source_);
    process();
}

Cover::Cover(fs::path source, std::span<const std::uint8_t> data, const Options& opt)
    : options_(opt), source_(std::move(source)) {
    // The pixels come from `data` alone; the path is only kept for source().
    image_ = decodeImage(data);
    process();
}

void Cover::process() {
    // A grey page stays one channel: stretching three equal channels and taking their grey
    // value gives the same levels.
    if (options_.forcecolor || image_.mode() != ImageMode::Grey) {
        image_ = toRGB(std::move(image_));
    }
    // The range is measured on grey levels and one table then serves all channels, so colours are
    // not stretched against each other. A picture of a single level skips the stretch.
    const auto range = histogramRange(greyHistogram(image_));
    if (range && range->second > range->first) {
        applyLut(image_, stretchLut(range->first, range->second));
    }
    if (!options_.forcecolor) {
        image_ = toGrey(std::move(image_));
    }
    // Cropping comes before the size is worked out, so the front alone is fitted to the screen;
    // the other way round, the columns cut off would have used up part of the width.
    crop_main_cover();
    const Size target = coverTargetSize(options_);
    if (target.width < 1 || target.height < 1) {
        return;  // no screen known: keep the size
    }
    const Size size = thumbnailSize(image_.size(), target);
    if (size != image_.size()) {
        image_ = resize(image_, size.width, size.height, ResampleFilter::Lanczos);
    }
}

void Cover::crop_main_cover() {
    const Rect keep = mainCoverColumns(image_.size(), options_.righttoleft);
    if (keep != Rect{0, 0, image_.width(), image_.height()}) {
        image_ = crop(image_, keep);
    }
}

std::optional<std::string> Cover::save_to_epub(const fs::path& target, int tomeid, int volumeCount) const {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> warning;
    if (tomeid == 0) {
        bytes = encodeCover(image_, options_);
    } else {
        // The label goes onto a copy, or the next volume would carry this one's number as well.
        Image labelled = image_;
        warning = drawVolumeLabel(labelled, std::to_string(tomeid) + "/" + std::to_string(volumeCount));
        bytes = encodeCover(labelled, options_);
    }
    // Encoding is done before this block, so an encoder error keeps its own type and message; only
    // a failed write becomes the UserWarning.
    try {
        writeFile(target, bytes);
    } catch (const std::exception&) {
        throw UserWarning("Failed to save cover.");
    }
    return warning;
}

void Cover::saveToKindle(const fs::path& kindle, const std::string& asin) {
    // The identifier becomes part of a file name, where a separator would point to another folder.
    // Checking first means a rejected name leaves the picture untouched.
    if (asin.empty() || asin.find_first_of("/\\") != std::string::npos) {
        throw std::invalid_argument("a thumbnail identifier must be a plain name: " + asin);
    }
    // From here on the full-size cover is gone, even if the write below fails.
    image_ = contain(image_, KINDLE_THUMBNAIL_BOX, ResampleFilter::Lanczos);
    const auto bytes = encodeCover(image_, options_);
    try {
        writeFile(kindleThumbnailPath(kindle, asin), bytes);
    } catch (const std::exception&) {
        throw UserWarning("Failed to upload cover.");
    }
}

}  // namespace ikm

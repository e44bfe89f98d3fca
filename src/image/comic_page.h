#pragma once
// One page on its way from the parsed source image to the page file in the book. The page
// stage calls the operations in a fixed order: crops, gamma, contrast, resize, rainbow
// eraser, grey or palette reduction, save.
//
// Page files are written in the folder of the source, named
//   source name without extension + marker + Scribe part + extension
// marker: "-ikm-x" ordinary page, "-ikm-b"/"-ikm-c" first/second half of a split spread,
// "-ikm-a"/"-ikm-d" whole spread before/after its halves (rotatefirst decides); Scribe part
// (kindle_scribe_azw3 only): "-above" + "-below" for a page taller than 1920 rows, else
// "-whole"; extension ".jpg", ".png" with forcepng, ".gif" with forcepng on a Kindle job whose
// format holds "MOBI" or "EPUB" or is "AZW3". Sorted as text, the letters keep the pages of one source in
// book order.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/colour.h"
#include "image/comic_page_parser.h"
#include "image/common_crop.h"
#include "image/filter.h"
#include "image/image.h"
#include "image/inter_panel_crop.h"
#include "image/page_settings.h"
#include "image/resample.h"

namespace ikm {

// Largest difference of height/width ratios (page against screen) for which a page is fitted
// by cutting a sliver instead of leaving borders.
inline constexpr double AUTO_CROP_THRESHOLD = 0.015;

// Rows of the upper file when a Kindle Scribe page is cut in two.
inline constexpr int SCRIBE_SPLIT_ROWS = 1920;

// What the page stage records per page: the file name (no folder) of the first file written
// and the flags "Rotated" and/or "BlackBackground", in that order.
struct PageResult {
    std::string fileName;
    std::vector<std::string> flags;
    friend bool operator==(const PageResult&, const PageResult&) = default;
};

class ComicPage {
public:
    // mode: the kind from the parser; path: the source; fill: "white" or "black"; grey: the
    // grey conversion of a colour image when the caller has it (the crop analysis and the
    // contrast test then start from it instead of converting again), else empty.
    ComicPage(const PageSettings& options, PageKind mode, SourceFile path, Image image, std::string fill,
              Image grey = {});

    // The colour decision: computed on first use, on the page as it is then, and kept.
    bool color();

    // Margin crop (power: cropping power; minimum: smallest kept share of the page area).
    void cropMargin(double power, double minimum);
    // Margin crop that also leaves out a lone page number below the content.
    void cropPageNumber(double power, double minimum);
    // Gives back preservemargin % of each cut margin, then crops to box unless it keeps less
    // than `minimum` of the page area.
    void maybeCrop(const RealBox& box, double minimum);
    void cropInterPanelEmptySections(PanelDirection direction);

    void gammaCorrectImage();
    // Contrast stretch with preserved tone (autolevelImage first with autolevel); skipped in
    // webtoon mode, with noautocontrast, for colour pages without colorautocontrast, and for
    // pages whose grey range is under 159 levels.
    void autocontrastImage();
    // Sets the most common dark level (0..63) as black point.
    void autolevelImage();
    void resizeImage();
    // Bicubic for a page smaller than the target in both dimensions, else Lanczos.
    ResampleFilter resize_method() const;
    void optimizeForDisplay(bool eraserainbow, bool is_color);
    void convertToGrayscale();
    void quantizeImage();

    // Writes the page file(s), deletes the source file if it is still there and returns the
    // page result. Throws std::runtime_error "Cannot save image. " + reason on a write failure.
    PageResult saveToDir();
    // Writes image to targetPath + extension (see the naming rule above) and returns that path.
    std::filesystem::path save_with_codec(const Image& image, const std::filesystem::path& targetPath) const;

    const PageSettings& opt() const { return opt_; }
    // The target screen (with hq enlarged by 1.5, truncated).
    Size size() const { return size_; }
    // The page's pixels as they are (a crop or contrast table still pending is applied first).
    const Image& image();
    const std::string& fill() const { return fill_; }
    bool rotated() const { return rotated_; }
    ImageMode original_color_mode() const { return originalColorMode_; }
    const std::filesystem::path& orgPath() const { return orgPath_; }
    const std::filesystem::path& targetPathStart() const { return targetPathStart_; }
    const std::string& targetPathOrder() const { return targetPathOrder_; }

private:
    const Image* knownGrey() const;
    // The page as it is, read in place: image_ with the pending crop and table.
    ImagePart current() const;
    Size currentSize() const;
    // calculate_color of the page as it is, read in place: a cropped page need not be cut out
    // for it.
    bool colourInPlace() const;
    // Applies the pending crop and table to the pixels, for a step that reads them itself.
    void settle();
    // A new picture of the page, nothing pending.
    void replaceImage(Image image);
    void cropToContent(const std::optional<Rect>& box, double minimum);

    PageSettings opt_;
    Size size_;
    std::vector<std::uint8_t> palette_;
    double gamma_ = 1.0;
    ImageMode originalColorMode_ = ImageMode::RGB;
    // RGB, except that a grey source stays Grey: its three channels would be equal, and every
    // step gives the same result on one channel.
    Image image_;
    // The grey conversion of an RGB image_ while it is known: kept through crops, dropped by
    // every other change of the page and after the contrast step, its last reader.
    Image grey_;
    // The grey histogram of the page as it is, while known: from the crop analysis, kept through
    // its crop, dropped with grey_ (the contrast step is its reader).
    std::optional<Histogram> levels_;
    // A crop not applied yet to image_ and grey_, which still hold the pixels around it, and the
    // contrast table not applied yet to image_ (after the crop): the resize reads both in place,
    // and every other step settles them first.
    std::optional<Rect> pendingCrop_;
    std::optional<Lut> pendingLut_;
    std::string fill_;
    bool rotated_ = false;
    std::filesystem::path orgPath_;
    std::filesystem::path targetPathStart_;
    std::string targetPathOrder_;
    std::optional<bool> color_;
};

// One pass of the colour decision on the Cb and Cr histograms: cut `cutoff` % from both ends
// of each, then true (colour), false (grey) or none (undecided) with distance `distance`.
std::optional<bool> color_precision(const Histogram& cb, const Histogram& cr, double cutoff, int distance,
                                    bool forcecolor);
// The three passes (0 %, 22), (0.2 %, 10), (3 %, 4) on an RGB or Grey page; undecided is grey.
bool calculate_color(const Image& image, bool forcecolor);
// trunc(255 x (v / 255)^gamma) for every level.
Lut gammaLut(double gamma);

}  // namespace ikm

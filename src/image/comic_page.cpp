/*
 * Carries one decoded page through cropping, tone correction, scaling and saving for a reader's
 * screen. A crop box and a level table are held back in pendingCrop_ and pendingLut_, so that the
 * colour scan and the scaling can read image_ through them in place; settle() applies them for
 * steps that need finished pixels. grey_ and levels_ describe image_, so a step that changes its
 * pixels otherwise drops them. The colour decision is made once, from chroma histograms, and then
 * steers gamma, contrast and autolevel. saveToDir() comes last: it encodes the result and removes
 * the source file.
 */
#include "image/comic_page.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "image/codec/encode.h"
#include "image/dither.h"
#include "image/fit.h"
#include "image/geometry.h"
#include "image/mozjpeg.h"
#include "image/page_number_crop.h"
#include "image/rainbow_eraser.h"
#include "startup/shared/file_bytes.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Level passes of the colour decision: cut-off in percent and distance from neutral.
struct ColourPass {
    double cutoff;
    int distance;
};
// As the cut-off grows the distance shrinks: a few stray pixels count only when far from neutral,
// a broad share already when close. Of 1,000,000 pixels the passes drop 0, 2,000 and 30,000 at
// each end, then look for chroma at or beyond 106/150, 118/138 and 124/132.
constexpr std::array<ColourPass, 3> COLOUR_PASSES{{{0.0, 22}, {0.2, 10}, {3.0, 4}}};

// Grey value range under which a page is not contrast-stretched.
constexpr int MIN_CONTRAST_RANGE = 159;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The letters set the name order of pages from one source: a rotated page sorts before the S1 and
// S2 pages as "a", after them as "d". resizeImage() recognises spreads by these same strings, so
// both places must change together.
std::string markerOf(PageKind kind, bool rotatefirst) {
    switch (kind) {
        case PageKind::N:
            return "-ikm-x";
        case PageKind::R:
            return rotatefirst ? "-ikm-a" : "-ikm-d";
        case PageKind::S1:
            return "-ikm-b";
        case PageKind::S2:
            return "-ikm-c";
    }
    // A kind without a case of its own is named like N.
    return "-ikm-x";
}

// Appends with +=, since / would start a new path component: "vol/p1" and "-ikm-b" give
// "vol/p1-ikm-b".
fs::path withSuffix(const fs::path& start, const std::string& suffix) {
    fs::path p = start;
    p += suffix;
    return p;
}

}  // namespace

// One pass with three outcomes: true for colour, false for grey, and nullopt when the next pass
// has to decide.
std::optional<bool> color_precision(const Histogram& cb, const Histogram& cr, double cutoff, int distance,
                                    bool forcecolor) {
    const Histogram cbCut = cutoff == 0.0 ? cb : cutHistogram(cb, cutoff);
    const Histogram crCut = cutoff == 0.0 ? cr : cutHistogram(cr, cutoff);
    const auto cbRange = histogramRange(cbCut);
    const auto crRange = histogramRange(crCut);
    // No pixels counted, so there is no chroma to find.
    if (!cbRange || !crRange) {
        return false;
    }
    const auto [cbLo, cbHi] = *cbRange;
    const auto [crLo, crHi] = *crRange;
    if (forcecolor) {
        // All chroma on one side of neutral: a tinted page.
        if (cbLo > 128 || crLo > 128 || cbHi < 128 || crHi < 128) {
            return true;
        }
    } else if (cbHi - cbLo < 7 && crHi - crLo < 7) {
        // Tested before the distance, so an even tint counts as grey however strong it is: Cb
        // 100..105 with Cr 128..130 has spreads of 5 and 2 and ends here, though 100 is 28 from
        // neutral. With forcecolor the same page is colour.
        return false;
    }
    // The bounds are inclusive: at distance 22, a single bin at 106 or 150 is enough.
    if (cbLo <= 128 - distance || crLo <= 128 - distance || cbHi >= 128 + distance ||
        crHi >= 128 + distance) {
        return true;
    }
    return std::nullopt;
}

namespace {

// The first pass of the colour decision needs only the ranges, which can only grow as rows are
// added: once a value lies as far from neutral as its distance and (without forcecolor) a
// spread of 7 rules out the grey test, the first pass decides for colour whatever the other
// rows hold. So rows that settle it settle the decision for any page that holds them.
bool settlesColour(const ChromaRange& r, bool forcecolor) {
    // Must mirror the first pass of color_precision(), and holds only while that pass has a
    // cut-off of 0: with a cut-off, later rows could cause an extreme value seen here to be
    // trimmed away again.
    const int distance = COLOUR_PASSES[0].distance;
    const bool far = r.cbLo <= 128 - distance || r.crLo <= 128 - distance || r.cbHi >= 128 + distance ||
                     r.crHi >= 128 + distance;
    return far && (forcecolor || r.cbHi - r.cbLo >= 7 || r.crHi - r.crLo >= 7);
}

// The passes on the complete histograms; undecided is grey.
bool colourByPasses(const Histogram& cb, const Histogram& cr, bool forcecolor) {
    for (const ColourPass& pass : COLOUR_PASSES) {
        if (const auto decided = color_precision(cb, cr, pass.cutoff, pass.distance, forcecolor)) {
            return *decided;
        }
    }
    return false;
}

}  // namespace

bool calculate_color(const Image& image, bool forcecolor) {
    const ChromaHistograms h =
        chromaHistograms(image, [&](const ChromaRange& r) { return settlesColour(r, forcecolor); });
    // An incomplete scan means settlesColour() returned true, so the page is colour and the
    // partial histograms are not consulted.
    return !h.complete || colourByPasses(h.cb, h.cr, forcecolor);
}

// Fractions are cut off, not rounded: with gamma 2, level 128 gives 64.25 and becomes 64. A gamma
// above 1 darkens the middle levels, one below 1 lightens them; for a positive gamma 0 and 255
// stay put.
Lut gammaLut(double gamma) {
    Lut lut{};
    for (int v = 0; v < 256; ++v) {
        const double mapped = std::trunc(255.0 * std::pow(v / 255.0, gamma));
        lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::clamp(mapped, 0.0, 255.0));
    }
    return lut;
}

ComicPage::ComicPage(const PageSettings& options, PageKind mode, SourceFile path, Image image,
                     std::string fill, Image grey)
    : opt_(options),
      size_{options.profileData.width, options.profileData.height},
      palette_(options.profileData.palette),
      gamma_(options.profileData.gamma),
      fill_(std::move(fill)) {
    if (opt_.hq) {
        // Fractions are dropped: a width of 1265 becomes 1897.
        size_ = {static_cast<int>(size_.width * 1.5), static_cast<int>(size_.height * 1.5)};
    }
    // The modes are read before image is moved from. From here on image_ is either Grey or RGB,
    // and only originalColorMode_ remembers a bilevel or palette source.
    if (image.mode() == ImageMode::Grey) {
        originalColorMode_ =
            image.originalMode() == ImageMode::Bilevel ? ImageMode::Bilevel : ImageMode::Grey;
        image_ = std::move(image);
    } else {
        originalColorMode_ = image.mode();
        image_ = toRGB(std::move(image));
        // A prepared grey copy is adopted only if it matches pixel for pixel in size, because crop
        // boxes and histograms found on it are applied to image_.
        if (grey.mode() == ImageMode::Grey && grey.size() == image_.size()) {
            grey_ = std::move(grey);
        }
    }
    rotated_ = mode == PageKind::R && !opt_.norotate;
    targetPathOrder_ = markerOf(mode, opt_.rotatefirst);
    orgPath_ = path.path();
    // stem() drops the last extension only; the order marker and the new extension are appended
    // when saving.
    targetPathStart_ = path.folder / fs::path(path.name).stem();
}

const Image& ComicPage::image() {
    settle();
    return image_;
}

// The view points into pendingLut_, so it must not be used after settle() or replaceImage() has
// reset the table.
ImagePart ComicPage::current() const {
    return ImagePart(image_, pendingCrop_.value_or(Rect{0, 0, image_.width(), image_.height()}),
                     pendingLut_ ? &*pendingLut_ : nullptr);
}

Size ComicPage::currentSize() const { return current().size(); }

bool ComicPage::colourInPlace() const {
    const ImagePart page = current();
    const ChromaHistograms h = chromaHistograms(
        image_, page.rect, page.lut, [&](const ChromaRange& r) { return settlesColour(r, opt_.forcecolor); });
    return !h.complete || colourByPasses(h.cb, h.cr, opt_.forcecolor);
}

// The crop goes first, so that the table is applied only to pixels that stay. grey_ is cropped
// along but not mapped: autocontrastImage(), which sets the table, has emptied grey_ by then.
// levels_ needs no change, as maybeCrop() already narrowed it to the box.
void ComicPage::settle() {
    if (pendingCrop_) {
        const Rect& r = *pendingCrop_;
        image_.keepPart(r.left, r.top, r.width(), r.height());
        if (!grey_.empty()) {
            grey_.keepPart(r.left, r.top, r.width(), r.height());
        }
        pendingCrop_.reset();
    }
    if (pendingLut_) {
        applyLut(image_, *pendingLut_);
        pendingLut_.reset();
    }
}

// For an image already made through the pending crop and table; leaving them set would apply them
// a second time.
void ComicPage::replaceImage(Image image) {
    image_ = std::move(image);
    pendingCrop_.reset();
    pendingLut_.reset();
}

// The first call decides from the pixels as they are then, and later steps do not reopen the
// question. Grey and bilevel sources are ruled out before the webtoon shortcut, so a grey webtoon
// page still counts as not coloured.
bool ComicPage::color() {
    if (!color_) {
        if (originalColorMode_ == ImageMode::Grey || originalColorMode_ == ImageMode::Bilevel) {
            color_ = false;
        } else if (opt_.webtoon) {
            color_ = true;
        } else if (pendingCrop_ || pendingLut_) {
            color_ = colourInPlace();
        } else {
            color_ = calculate_color(image_, opt_.forcecolor);
        }
    }
    return *color_;
}

void ComicPage::cropToContent(const std::optional<Rect>& box, double minimum) {
    if (!box) {
        return;
    }
    // The box is measured against image_ itself, not currentSize(), so an earlier crop has to be
    // settled before the box is found, as both callers below do.
    maybeCrop(limitCropToTenth(*box, image_.width(), image_.height()), minimum);
}

void ComicPage::cropMargin(double power, double minimum) {
    settle();
    Histogram levels{};
    const std::optional<Rect> box = get_bbox_crop_margin(image_, power, fill_, knownGrey(), &levels);
    // Stored before cropping, because maybeCrop() cuts these counts down to the kept part and
    // autocontrastImage() can then skip its own count.
    levels_ = levels;
    cropToContent(box, minimum);
}

void ComicPage::cropPageNumber(double power, double minimum) {
    settle();
    Histogram levels{};
    const std::optional<Rect> box =
        get_bbox_crop_margin_page_number(image_, power, fill_, knownGrey(), &levels);
    levels_ = levels;
    cropToContent(box, minimum);
}

const Image* ComicPage::knownGrey() const { return grey_.empty() ? nullptr : &grey_; }

void ComicPage::maybeCrop(const RealBox& box, double minimum) {
    settle();
    const int w = image_.width();
    const int h = image_.height();
    const RealBox kept = preserveMargin(box, w, h, opt_.preservemargin);
    // Without a resulting box the page, and the levels_ that describe it, stay as they are.
    if (const auto rect = keptCropBox(kept, w, h, minimum)) {
        if (levels_) {
            levels_ = greyHistogramOfPart(*levels_, grey_.empty() ? image_ : grey_, *rect);
        }
        // The box lies inside the page. The pixels stay where they are until a step reads
        // them: the resize reads the box in place.
        pendingCrop_ = *rect;
    }
}

void ComicPage::cropInterPanelEmptySections(PanelDirection direction) {
    settle();
    // The levels and the grey copy belong to the uncut page and would no longer match the new
    // image.
    grey_ = Image{};
    levels_.reset();
    image_ = crop_empty_inter_panel(image_, direction, 0.04, fill_);
}

void ComicPage::gammaCorrectImage() {
    double g = opt_.gamma;
    // A setting below 0.1 selects the profile's gamma, which is withheld from colour pages; a
    // larger setting applies to colour pages too. color() is asked only when the profile's gamma
    // would change something.
    if (g < 0.1) {
        g = gamma_;
        if (g != 1.0 && color()) {
            g = 1.0;
        }
    }
    // Returning here keeps grey_ and levels_ usable for the contrast step.
    if (g == 1.0) {
        return;
    }
    settle();
    grey_ = Image{};
    levels_.reset();
    applyLut(image_, gammaLut(g));
}

void ComicPage::autocontrastImage() {
    if (pendingLut_) {
        settle();  // a second stretch starts from the first one's levels
    }
    const Image grey = std::move(grey_);  // the last step that reads them
    grey_ = Image{};
    // Taken out before the early returns, so no path leaves old counts behind.
    const std::optional<Histogram> levels = std::exchange(levels_, std::nullopt);
    if (opt_.webtoon || opt_.noautocontrast) {
        return;
    }
    if (color() && !opt_.colorautocontrast) {
        return;
    }
    // One histogram gives the range test and, unless autolevel changes the page, the stretch.
    const auto count = [&](const Image& pixels) {
        // While a crop is pending, image_ and grey both still have the uncropped size, so the same
        // box fits either.
        return pendingCrop_ ? greyHistogram(pixels, *pendingCrop_) : greyHistogram(pixels);
    };
    auto range = histogramRange(levels ? *levels : count(grey.empty() ? image_ : grey));
    // Levels 40..198 span 158 and are left alone; 40..199 span 159 and are stretched.
    if (!range || range->second - range->first < MIN_CONTRAST_RANGE) {
        return;
    }
    if (opt_.autolevel) {
        settle();
        autolevelImage();
        // Counted again because autolevel has raised the darkest levels, which moves the lower end
        // of the range.
        range = histogramRange(greyHistogram(image_));
    }
    if (!range || range->second <= range->first) {
        return;
    }
    // Applied where the resize reads the page, or by the next step that reads the pixels; a page
    // that spans every level already (as most scans do) keeps them all.
    const Lut stretch = stretchLut(range->first, range->second);
    if (stretch != identityLut()) {
        pendingLut_ = stretch;
    }
}

// Finds the most frequent level among 0..63 and lifts everything darker to it. With the peak at
// 12, levels 0..12 all become 12 and 13 stays, so a grey page's range then starts at 12. If no
// pixel is below 64, the search yields 0 and the table changes nothing.
void ComicPage::autolevelImage() {
    settle();
    levels_.reset();
    const auto blackPoint = [](const Image& grey) {
        const Histogram h = histograms(grey).front();
        const auto most = std::max_element(h.begin(), h.begin() + 64);  // first of the largest
        const int b = static_cast<int>(most - h.begin());
        Lut lut = identityLut();
        for (int v = 0; v <= b; ++v) {
            lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(b);
        }
        return lut;
    };
    if (color()) {
        // Only the luma plane is mapped; Cb and Cr go back unchanged, which keeps the hue
        // information.
        YCbCrPlanes planes = splitYCbCr(image_);
        applyLut(planes.y, blackPoint(planes.y));
        image_ = mergeYCbCr(planes);
    } else {
        // A page judged not coloured leaves here as a Grey image, even if it came in as RGB.
        Image grey = toGrey(std::move(image_));
        applyLut(grey, blackPoint(grey));
        image_ = std::move(grey);
    }
}

// Bicubic needs both sides strictly smaller than the screen: an 800 x 1500 page on a 1000 x 1500
// screen gets Lanczos. resizeImage() also reads Bicubic as "smaller than the screen".
ResampleFilter ComicPage::resize_method() const {
    const Size page = currentSize();
    const bool smaller = page.width < size_.width && page.height < size_.height;
    return smaller ? ResampleFilter::Bicubic : ResampleFilter::Lanczos;
}

void ComicPage::resizeImage() {
    grey_ = Image{};
    levels_.reset();
    const Size page = currentSize();
    // An empty page has no ratio; going on would divide by its zero width.
    if (page.width == 0 || page.height == 0) {
        settle();
        return;
    }
    const int W = size_.width;
    const int H = size_.height;
    if (W <= 0 || H <= 0) {
        throw std::invalid_argument("The device profile has no screen size (" + std::to_string(W) + " x " +
                                    std::to_string(H) + "): set a custom width and height.");
    }
    const int w = page.width;
    const int h = page.height;
    // The resizes read the page in place, through the pending crop and table.
    const ImagePart source = current();

    // An unturned spread keeps its landscape shape; it is only kept within bounds.
    const bool spread = targetPathOrder_ == "-ikm-a" || targetPathOrder_ == "-ikm-d";
    if (opt_.norotate && spread && !opt_.kindle_scribe_azw3) {
        // A page within 1920 on both sides still goes through the screen bounds below, where a
        // spread may be two screens wide.
        if (opt_.kindle_azw3 && (w > 1920 || h > 1920)) {
            replaceImage(contain(source, Size{1920, 1920}, ResampleFilter::Lanczos));
        } else if (w > 2 * W || h > H) {
            replaceImage(contain(source, Size{2 * W, H}, ResampleFilter::Lanczos));
        } else {
            settle();
        }
        return;
    }

    const ResampleFilter filter = resize_method();
    if (opt_.stretch) {
        // The new image is complete before replaceImage() resets the table that source points to.
        replaceImage(resize(source, W, H, filter));
        return;
    }
    // A page smaller than the screen both ways keeps its size unless upscaling is asked for.
    if (filter == ResampleFilter::Bicubic && !opt_.upscale) {
        settle();
        return;
    }
    // Height over width: a 1000 x 1400 page gives 1.4, a 1000 x 1500 screen 1.5, and their gap of
    // 0.1 is what the threshold is compared with.
    const double pageRatio = static_cast<double>(h) / w;
    const double screenRatio = static_cast<double>(H) / W;
    if (std::abs(pageRatio - screenRatio) < AUTO_CROP_THRESHOLD) {
        replaceImage(fit(source, Size{W, H}, filter));
    } else if ((opt_.format == "CBZ" || opt_.format == "PDF" || opt_.kfx) && !opt_.white_borders) {
        // Any fill other than "white" gives black bars, in step with the BlackBackground flag in
        // saveToDir().
        replaceImage(pad(source, Size{W, H}, fill_ == "white" ? WHITE : BLACK, filter));
    } else {
        replaceImage(contain(source, Size{W, H}, filter));
    }
}

void ComicPage::optimizeForDisplay(bool eraserainbow, bool is_color) {
    settle();
    grey_ = Image{};
    levels_.reset();
    if (eraserainbow && image_.width() > 1 && image_.height() > 1) {
        image_ = erase_rainbow_artifacts(image_, is_color);
    }
}

void ComicPage::convertToGrayscale() {
    settle();
    grey_ = Image{};
    levels_.reset();
    image_ = toGrey(std::move(image_));
}

// Belongs after scaling, since resampling would blend palette levels into ones the palette lacks.
void ComicPage::quantizeImage() {
    settle();
    grey_ = Image{};
    levels_.reset();
    image_ = quantizeFloydSteinberg(image_, palette_);
}

PageResult ComicPage::saveToDir() {
    settle();
    PageResult result;
    if (rotated_) {
        result.flags.emplace_back("Rotated");
    }
    if (fill_ != "white") {
        result.flags.emplace_back("BlackBackground");
    }

    const fs::path start = withSuffix(targetPathStart_, targetPathOrder_);
    fs::path first;
    // A page of exactly SCRIBE_SPLIT_ROWS rows stays whole. The lower part starts at the row where
    // the upper one ends, so no row is lost or doubled; the result names only the upper file.
    if (opt_.kindle_scribe_azw3 && image_.height() > SCRIBE_SPLIT_ROWS) {
        const int w = image_.width();
        const int h = image_.height();
        first = save_with_codec(crop(image_, Rect{0, 0, w, SCRIBE_SPLIT_ROWS}), withSuffix(start, "-above"));
        save_with_codec(crop(image_, Rect{0, SCRIBE_SPLIT_ROWS, w, h}), withSuffix(start, "-below"));
    } else if (opt_.kindle_scribe_azw3) {
        first = save_with_codec(image_, withSuffix(start, "-whole"));
    } else {
        first = save_with_codec(image_, start);
    }

    // The later pages of a split source find it gone already.
    std::error_code ec;
    // Reached only once the saves have succeeded, as they throw on failure; a page that could not
    // be written keeps its source.
    fs::remove(orgPath_, ec);

    result.fileName = first.filename().string();
    return result;
}

fs::path ComicPage::save_with_codec(const Image& image, const fs::path& targetPath) const {
    fs::path target = targetPath;
    std::vector<std::uint8_t> bytes;
    if (opt_.forcepng) {
        // The image type holds no transparency, so there is none to drop.
        if (opt_.iskindle &&
            (contains(opt_.format, "MOBI") || contains(opt_.format, "EPUB") || opt_.format == "AZW3")) {
            // Appended rather than set with replace_extension(), which would cut a name such as
            // "ch1.5-ikm-x" at its dot.
            target += ".gif";
            bytes = encodeGif(image);
        } else {
            target += ".png";
            bytes = encodePng(image);
        }
    } else {
        target += ".jpg";
        JpegSettings settings;
        settings.quality = opt_.jpegquality.value_or(85);
        bytes = encodeJpeg(image, settings);
        if (opt_.mozjpeg) {
            if (!opt_.jpegtran) {
                // Thrown before anything is written, so no unoptimised file is left in place of
                // the requested one.
                throw std::runtime_error(JPEGTRAN_NOT_FOUND);
            }
            bytes = mozjpegOptimize(bytes, JpegMarkerCopy::None, *opt_.jpegtran);
        }
    }
    // A link left at the target name (from a hostile archive) is replaced, never written through.
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::remove(target, ec);
    }
    try {
        writeFile(target, bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot save image. ") + e.what());
    }
    return target;
}

}  // namespace ikm

/*
 * Builds the XHTML document for one page of a volume and writes it into a Text folder tree that
 * mirrors the image folders. buildHTML is the entry point: it takes the chapter folders from the
 * path, gathers flags and image sizes into a PageLayout, has pageDocument render that to a string
 * and writes the result. For Kindle output with panelview, pageDocument also calls
 * appendPanelView, which adds tap regions linked by id to magnified copies of the page.
 */
#include "packaging/epub_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "image/codec/image_info.h"
#include "startup/shared/decimal_text.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/xml_text.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

enum class Region { TL, TR, BL, BR, T, B, L, R };

std::string regionName(Region region) {
    switch (region) {
        case Region::TL:
            return "PV-TL";
        case Region::TR:
            return "PV-TR";
        case Region::BL:
            return "PV-BL";
        case Region::BR:
            return "PV-BR";
        case Region::T:
            return "PV-T";
        case Region::B:
            return "PV-B";
        case Region::L:
            return "PV-L";
        case Region::R:
            return "PV-R";
    }
    return {};
}

// Corner regions are pinned to two edges of the screen. The others are pinned to one edge and
// placed along the other axis by a percentage, x for top and bottom, y for left and right.
std::string regionStyle(Region region, const std::string& x, const std::string& y) {
    switch (region) {
        case Region::TL:
            return "position:absolute;left:0;top:0;";
        case Region::TR:
            return "position:absolute;right:0;top:0;";
        case Region::BL:
            return "position:absolute;left:0;bottom:0;";
        case Region::BR:
            return "position:absolute;right:0;bottom:0;";
        case Region::T:
            return "position:absolute;top:0;left:" + x + "%;";
        case Region::B:
            return "position:absolute;bottom:0;left:" + x + "%;";
        case Region::L:
            return "position:absolute;left:0;top:" + y + "%;";
        case Region::R:
            return "position:absolute;right:0;top:" + y + "%;";
    }
    return {};
}

struct Tap {
    Region region;
    int ordinal;
};

// Regions in document order with their reading order. Columns of the ordinal tables:
// left-to-right, right-to-left, rotated left-to-right, rotated right-to-left.
std::vector<Tap> panelRegions(bool horizontal, bool vertical, bool righttoleft, bool rotated) {
    const std::size_t column = (rotated ? 2 : 0) + (righttoleft ? 1 : 0);
    std::vector<Region> regions;
    std::array<std::array<int, 4>, 4> ordinals{};
    if (horizontal && vertical) {
        regions = {Region::TL, Region::TR, Region::BL, Region::BR};
        // Each inner group is one reading mode, its numbers matching regions by position.
        // Unrotated right-to-left uses {2, 1, 4, 3}: TR comes first, then TL, BR and BL.
        ordinals = {{{1, 2, 3, 4}, {2, 1, 4, 3}, {2, 4, 1, 3}, {1, 3, 2, 4}}};
    } else if (vertical) {
        regions = {Region::T, Region::B};
        ordinals = {{{1, 2}, {1, 2}, {2, 1}, {1, 2}}};
    } else if (horizontal) {
        regions = {Region::L, Region::R};
        ordinals = {{{1, 2}, {2, 1}, {1, 2}, {1, 2}}};
    }
    std::vector<Tap> taps;
    // Bounded by regions, since unused ordinals are zero. A page that overflows in neither
    // direction has no regions and yields no taps.
    for (std::size_t i = 0; i < regions.size(); ++i) {
        taps.push_back({regions[i], ordinals[column][i]});
    }
    return taps;
}

void appendPanelView(std::string& doc, const Options& options, const PageLayout& page,
                     const std::string& imageSrc, const std::string& extraStyle) {
    const Size device{options.profileData.width, options.profileData.height};
    const Size image = page.image.size;
    // With autoscale the copy is exactly as wide as the device, so horizontal is false and at most
    // the T and B regions remain.
    const Size magnified = options.autoscale ? getPanelViewResolution(image, device) : image;
    // Compared as floating numbers: a page exactly one percent larger already counts as larger.
    const bool horizontal = !(magnified.width - device.width < 0.01 * device.width);
    // On a device 1000 pixels tall, a page of 1009 gets no vertical regions and one of 1010 does.
    const bool vertical = !(magnified.height - device.height < 0.01 * device.height);
    const auto [x, y] = getPanelViewSize(device, magnified);
    const std::vector<Tap> taps = panelRegions(horizontal, vertical, options.righttoleft, page.rotated);

    doc += "<div id=\"PV\">\n";
    for (const Tap& tap : taps) {
        const std::string name = regionName(tap.region);
        doc += "<div id=\"" + name + "\">\n";
        // The attribute is in single quotes because its JSON value contains double quotes.
        // targetId must equal the id the second loop gives the magnified copy, the region name
        // plus "-P".
        doc +=
            "<a style=\"display:inline-block;width:100%;height:100%;\" class=\"app-amzn-magnify\" "
            "data-app-amzn-magnify='{\"targetId\":\"" +
            name + "-P\", \"ordinal\":" + std::to_string(tap.ordinal) + "}'></a>\n";
        doc += "</div>\n";
    }
    doc += "</div>\n";
    for (const Tap& tap : taps) {
        const std::string name = regionName(tap.region);
        doc += "<div class=\"PV-P\" id=\"" + name + "-P\" style=\"" + extraStyle + "\">\n";
        doc += "<img style=\"" + regionStyle(tap.region, x, y) + "\" src=\"" + imageSrc + "\" width=\"" +
               std::to_string(magnified.width) + "\" height=\"" + std::to_string(magnified.height) + "\"/>\n";
        doc += "</div>\n";
    }
}

// The image's place relative to OEBPS, seen from a page document depth folders below it.
std::string imageSource(const PageLayout& page, const std::string& file) {
    // One step up for each chapter folder and one more to leave Text: from Text/ch1 the result is
    // "../../Images/ch1/" plus the file. The whole path is escaped once on return, so callers
    // insert it as it is.
    std::string src = repeat("../", page.folders.size() + 1) + "Images/";
    for (const std::string& folder : page.folders) {
        src += folder + "/";
    }
    return xmlText(src + file);
}

std::string imgLine(const PageImage& image, const std::string& src) {
    return "<img width=\"" + std::to_string(image.size.width) + "\" height=\"" +
           std::to_string(image.size.height) + "\" src=\"" + src + "\"/>\n";
}

}  // namespace

std::string getTopMargin(Size deviceres, Size size) {
    // A frame of 949 on a device height of 1000 leaves 51, halved to 25, which is 2.5 percent. A
    // frame taller than the device gives a negative margin.
    const int offset = (deviceres.height - size.height) / 2;  // truncates towards zero
    const double percent = static_cast<double>(offset) / deviceres.height * 100.0;
    return fixedText(percent, 1);
}

Size getPanelViewResolution(Size imagesize, Size deviceres) {
    // Fits the width and lets the height follow: 800 x 1200 on a device 1200 wide scales by 1.5 to
    // 1200 x 1800. The image width must not be zero.
    const double scale = static_cast<double>(deviceres.width) / imagesize.width;
    return {deviceres.width, static_cast<int>(std::trunc(scale * imagesize.height))};
}

std::pair<std::string, std::string> getPanelViewSize(Size deviceres, Size size) {
    const auto offset = [](int device, int page) {
        // A page of 1800 on a device of 1200 gives 600 - 900 = -300 pixels, or "-25". At 1010 on
        // 1000 the -0.5 percent is cut to zero, and the integer conversion makes it "0" rather
        // than a negative zero.
        const double pixels = std::trunc(device / 2.0 - page / 2.0);
        return std::to_string(static_cast<long long>(std::trunc(pixels / device * 100.0)));
    };
    return {offset(deviceres.width, size.width), offset(deviceres.height, size.height)};
}

std::string pageDocument(const Options& options, const PageLayout& page) {
    const Size device{options.profileData.width, options.profileData.height};
    const Size lower = page.lower ? page.lower->size : Size{};
    // The halves of a tall page are stacked, so their heights add up while the width comes from
    // the upper one.
    Size frame{page.image.size.width, page.image.size.height + lower.height};
    if (options.hq) {
        // 1800 x 2400 becomes 1200 x 1600. Only the viewport and the top margin use this reduced
        // frame; the img tags keep the pixel sizes of the files.
        frame = {static_cast<int>(std::floor(frame.width / 1.5)),
                 static_cast<int>(std::floor(frame.height / 1.5))};
    }
    const std::string extraStyle = page.blackBackground ? "background-color:#000000;" : "";
    const std::string title = fs::path(page.image.file).stem().string();
    const std::string src = imageSource(page, page.image.file);

    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc += "<!DOCTYPE html>\n";
    doc += std::string("<html xmlns=\"") + XHTML_NAMESPACE + "\" xmlns:epub=\"" + OPS_NAMESPACE + "\">\n";
    doc += "<head>\n";
    doc += "<title>" + xmlText(title) + "</title>\n";
    // style.css lies in Text itself, so the link climbs one step fewer than imageSource does.
    doc += "<link href=\"" + repeat("../", page.folders.size()) +
           "style.css\" type=\"text/css\" rel=\"stylesheet\"/>\n";
    doc += "<meta name=\"viewport\" content=\"width=" + std::to_string(frame.width) +
           ", height=" + std::to_string(frame.height) + "\"/>\n";
    doc += "</head>\n";
    doc += "<body style=\"" + extraStyle + "\">\n";
    doc += "<div style=\"text-align:center;top:" + getTopMargin(device, frame) + "%;\">\n";
    if (options.iskindle) {
        doc += "<div style=\"display:none;\">.</div>\n";
    }
    doc += imgLine(page.image, src);
    if (page.lower) {
        doc += imgLine(*page.lower, imageSource(page, page.lower->file));
    }
    doc += "</div>\n";
    if (options.iskindle && options.panelview) {
        appendPanelView(doc, options, page, src, extraStyle);
    }
    doc += "</body>\n";
    doc += "</html>\n";
    return doc;
}

PageRecord buildHTML(const Options& options, const PageFlags& pageFlags, const fs::path& path,
                     const std::string& imgfile, const fs::path& imgfilepath,
                     const std::optional<std::string>& imgfile2) {
    // Find the volume's OEBPS/Images folder above path; the folders below it are chapters.
    std::vector<std::string> components;
    for (const fs::path& part : path.lexically_normal()) {
        if (!part.empty()) {
            components.push_back(part.string());
        }
    }
    // Searches from the end, so the innermost OEBPS/Images pair counts. For OEBPS/Images/ch1 below
    // a root and one folder there are five components; the search stops at 4, the index of "ch1",
    // where the chapter folders begin. Without a match it stops at 1.
    std::size_t images = components.size();
    while (images > 1 && !(components[images - 1] == "Images" && components[images - 2] == "OEBPS")) {
        --images;
    }
    if (images <= 1) {
        throw std::invalid_argument("Page folder outside OEBPS/Images: " + path.string());
    }
    PageLayout page;
    page.folders.assign(components.begin() + static_cast<std::ptrdiff_t>(images), components.end());

    fs::path textFolder = path.lexically_normal();
    if (textFolder.filename().empty()) {
        textFolder = textFolder.parent_path();
    }
    // The <= adds one step beyond the chapter folders, to leave Images as well and arrive in
    // OEBPS.
    for (std::size_t i = 0; i <= page.folders.size(); ++i) {
        textFolder = textFolder.parent_path();
    }
    textFolder /= "Text";
    for (const std::string& folder : page.folders) {
        textFolder /= folder;
    }

    // Flags are looked up by bare file name, without the folder. Unprocessed pages need no entry,
    // but for processed ones a missing entry is an error rather than a page with no flags.
    if (!options.noprocessing) {
        const std::string key = imgfilepath.filename().string();
        const auto flags = pageFlags.find(key);
        if (flags == pageFlags.end()) {
            throw std::runtime_error("No page flags recorded for " + key);
        }
        page.rotated = hasFlag(flags->second, "Rotated");
        page.blackBackground = hasFlag(flags->second, "BlackBackground");
    }
    const ImageInfo first = readImageInfo(imgfilepath);
    page.image = {imgfile, {first.width, first.height}};
    if (imgfile2) {
        const ImageInfo second = readImageInfo(path / *imgfile2);
        page.lower = PageImage{*imgfile2, {second.width, second.height}};
    }

    // Sizes are read and the text is finished before any folder is created, so an unreadable image
    // leaves no output for this page.
    const std::string doc = pageDocument(options, page);
    fs::create_directories(textFolder);
    // opfDocument and chapterLinks rebuild this name from the image stem, so a change here has to
    // be made there too.
    const fs::path target = textFolder / (fs::path(imgfile).stem().string() + ".xhtml");
    writeText(target, doc);
    // The record keeps the image folder, not the Text folder, and names only the first image;
    // opfDocument derives the page path and the lower half from it.
    return {path, imgfile};
}

}  // namespace ikm

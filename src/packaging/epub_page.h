#pragma once
// Fixed-layout page documents: one XHTML file per page image that shows the image centred on
// the device screen, with Kindle Panel View (region magnification) markup when asked.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "options/job_state.h"
#include "options/options.h"

namespace ikm {

inline constexpr const char* XHTML_NAMESPACE = "http://www.w3.org/1999/xhtml";
inline constexpr const char* OPS_NAMESPACE = "http://www.idpf.org/2007/ops";  // the "epub" prefix

// One entry of a book's file list: the page image's folder and file name, as given to buildHTML.
struct PageRecord {
    std::filesystem::path folder;
    std::string file;
    friend bool operator==(const PageRecord&, const PageRecord&) = default;
};

// Vertical offset of content of height size.height centred on a screen deviceres.height high,
// in percent of the screen height with one decimal ("0.0", "12.5", "-0.1"; ties to even).
std::string getTopMargin(Size deviceres, Size size);

// Two-panel mode: the image scaled to the screen width (height truncated).
Size getPanelViewResolution(Size imagesize, Size deviceres);

// Offsets (X, Y) in whole percent of the screen that centre a magnified page of size on the
// screen; negative when the page is larger than the screen.
std::pair<std::string, std::string> getPanelViewSize(Size deviceres, Size size);

struct PageImage {
    std::string file;  // file name, no folder
    Size size;         // pixels
};

// Everything a page document depends on besides the options.
struct PageLayout {
    std::vector<std::string> folders;  // chapter folders below Images, outermost first
    PageImage image;
    std::optional<PageImage> lower;  // shown directly below image (lower half of a tall page)
    bool rotated = false;            // a spread turned a quarter turn
    bool blackBackground = false;
};

// The page document's text. Reads profileData, iskindle, panelview, hq, autoscale and
// righttoleft from options.
std::string pageDocument(const Options& options, const PageLayout& page);

// Writes the document of the image imgfile in the folder path (OEBPS/Images or a chapter folder
// below it) to the mirrored place below OEBPS/Text, named after the image with ".xhtml", and
// returns the page record (path, imgfile). imgfilepath's file name is the key into
// pageFlags (consulted only when processing is on; a missing entry is a fault).
// imgfile2: a second image in the same folder shown below the first. Throws
// std::invalid_argument when path has no OEBPS/Images ancestor, and the reader's error when an
// image cannot be opened.
PageRecord buildHTML(const Options& options, const PageFlags& pageFlags, const std::filesystem::path& path,
                     const std::string& imgfile, const std::filesystem::path& imgfilepath,
                     const std::optional<std::string>& imgfile2 = std::nullopt);

}  // namespace ikm

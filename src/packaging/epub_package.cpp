/*
 * Renders the navigation and package files of one unpacked EPUB volume as strings and writes them
 * under the volume folder. The build functions derive the OEBPS path, call the matching document
 * function and pass its text to writeText. Both navigation documents take their chapters from
 * chapterLinks, so their labels and targets agree. opfDocument lists the page records in the
 * manifest and then in the spine, with sides that pageSpreads works out over the whole list. Ids
 * and hrefs are derived afresh from folder and file names, so they have to follow the naming that
 * buildHTML uses when it writes the pages.
 */
#include "packaging/epub_package.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <set>
#include <span>
#include <stdexcept>

#include "startup/shared/ascii_case.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/xml_text.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr const char* NCX_NAMESPACE = "http://www.daisy.org/z3986/2005/ncx/";
constexpr const char* OPF_NAMESPACE = "http://www.idpf.org/2007/opf";
constexpr const char* DC_NAMESPACE = "http://purl.org/dc/elements/1.1/";

std::string replaceAll(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// Slashes are not allowed in an XML id, so "Images/ch1/001" becomes "Images_ch1_001". Other
// characters stay as they are, and two different paths can end up equal.
std::string idText(const std::string& text) { return replaceAll(replaceAll(text, '/', '_'), '\\', '_'); }

std::string stemOf(const std::string& file) { return fs::path(file).stem().string(); }

std::string lowerExtension(const std::string& file) {
    return asciiLower(fs::path(file).extension().string());
}

// lexically_normal keeps a trailing slash, which leaves "Text/ch1/" with an empty filename. Taking
// the parent then gives "Text/ch1", so chapterLabels can read the folder's name and relativeFolder
// compares paths without an extra empty component.
fs::path withoutTrailingSeparator(const fs::path& p) {
    fs::path normal = p.lexically_normal();
    return normal.filename().empty() ? normal.parent_path() : normal;
}

// "Images", "Images/chapter-01", "Text/chapter-01": a folder relative to OEBPS.
std::string relativeFolder(const fs::path& folder, const fs::path& oebps) {
    // Works on the path text alone and resolves no symbolic links. generic_string gives the
    // forward slashes that hrefs need and textFolder tests for.
    return withoutTrailingSeparator(folder)
        .lexically_relative(withoutTrailingSeparator(oebps))
        .generic_string();
}

// Folder relative to OEBPS with its first component Images turned into Text.
std::string textFolder(const std::string& imagesFolder) {
    if (imagesFolder == "Images") {
        return "Text";
    }
    if (imagesFolder.starts_with("Images/")) {
        // Position 6 is the slash after "Images", so "Images/ch1" becomes "Text/ch1". The result
        // has to mirror the folder buildHTML writes to, or the manifest would name a document that
        // is not there.
        return "Text" + imagesFolder.substr(6);
    }
    return imagesFolder;
}

std::string mediaType(const std::string& file) {
    const std::string ext = lowerExtension(file);
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".gif") {
        return "image/gif";
    }
    return "image/jpeg";
}

// The name of the lower half of a tall page: its last "above" becomes "below".
std::string lowerHalfName(const std::string& file) {
    std::string below = file;
    // The caller must have checked that "above" occurs, since with npos from rfind replace throws
    // std::out_of_range. Searching from the end spares an earlier match: "above-1-above.png"
    // becomes "above-1-below.png".
    below.replace(below.rfind("above"), 5, "below");
    return below;
}

std::string other(const std::string& side) { return side == "left" ? "right" : "left"; }

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills the local tm instead of the static buffer gmtime shares between calls, so
    // threads do not disturb each other.
    gmtime_r(&t, &utc);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}

struct ChapterLink {
    std::string id;
    std::string target;  // relative to OEBPS, without ".xhtml"
    std::string label;
};

// Chapter folders already lie in Text, so they need no textFolder mapping, unlike the page records
// in opfDocument. With bookmarks several chapters can share one folder, so the page stem joins the
// id; without them the folder alone names the chapter.
std::vector<ChapterLink> chapterLinks(const fs::path& oebps, const JobState& book,
                                      const std::vector<ChapterEntry>& chapters,
                                      const ChapterNames& chapternames) {
    const bool bookmarks = !book.comicinfo_chapters.empty();
    const std::vector<std::string> labels = chapterLabels(book.title, chapters, chapternames, bookmarks);
    std::vector<ChapterLink> links;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const std::string folder = relativeFolder(chapters[i].folder, oebps);
        const std::string stem = stemOf(chapters[i].file);
        const std::string base = idText(bookmarks ? folder + "/" + stem : folder);
        // Folders "a/b" and "a_b" map to the same id; ids must stay unique in the document.
        std::string id = base;
        // insert reports whether the id was new. Three chapters with the base "Text_a_b" get
        // "Text_a_b", "Text_a_b-2" and "Text_a_b-3", because each try starts again from base.
        for (int n = 2; !ids.insert(id).second; ++n) {
            id = base + "-" + std::to_string(n);
        }
        links.push_back({id, replaceAll(folder + "/" + stem, '\\', '/'), labels[i]});
    }
    return links;
}

}  // namespace

std::vector<std::string> chapterLabels(const std::string& title, const std::vector<ChapterEntry>& chapters,
                                       const ChapterNames& chapternames, bool bookmarks) {
    std::vector<std::string> labels;
    // Carried from one chapter to the next. With the title "Book", no map entries and the folders
    // Text, Text/ch1 and Text, the labels are "Book", "ch1" and "ch1".
    std::string current = title;
    for (const ChapterEntry& chapter : chapters) {
        // Without bookmarks the lookup is skipped, so a page file name that happens to be a key
        // cannot supply a label.
        const auto bookmark = bookmarks ? chapternames.find(chapter.file) : chapternames.end();
        const std::string folder = withoutTrailingSeparator(chapter.folder).filename().string();
        if (bookmark != chapternames.end()) {
            current = bookmark->second;
        } else if (folder != "Text") {
            const auto name = chapternames.find(folder);
            current = name != chapternames.end() ? name->second : folder;
        }
        labels.push_back(current);
    }
    return labels;
}

std::vector<std::string> pageSpreads(const std::vector<std::string>& stems, bool righttoleft, bool pdfSource,
                                     bool spreadshift) {
    const std::string home = righttoleft ? "right" : "left";
    std::string next = home;
    if (pdfSource) {
        next = other(next);
    }
    // The two switches cancel out: a left-to-right PDF source with spreadshift starts on the left
    // again.
    if (spreadshift) {
        next = other(next);
    }
    std::vector<std::string> sides;
    for (const std::string& stem : stems) {
        if (stem.find("-ikm-a") != std::string::npos || stem.find("-ikm-d") != std::string::npos) {
            sides.push_back("center");
            // The page after a whole spread opens a new pair, so alternation restarts at home
            // whatever side was due before.
            next = home;
        } else if (stem.find("-ikm-b") != std::string::npos) {
            sides.push_back(home);
            next = home;
        } else if (stem.find("-ikm-c") != std::string::npos) {
            sides.push_back(other(home));
            next = home;
        } else {
            sides.push_back(next);
            next = other(next);
        }
    }
    // Backwards: each run of ordinary pages ends on the side just before the next spread.
    bool special = false;
    std::string side;
    // Left to right, the stems x, x, x, b, c first get left, right, left, left, right; this pass
    // turns them into right, left, right, left, right. A leading run therefore loses its starting
    // side once a spread follows. Ordinary pages after the last spread keep their forward sides,
    // because special is still false when they are visited.
    for (std::size_t i = stems.size(); i-- > 0;) {
        // A page with no marker at all also lands here: it keeps its own side and restarts the
        // backward count for the run before it.
        if (stems[i].find("-ikm-x") == std::string::npos) {
            special = true;
            side = other(home);
        } else if (special) {
            sides[i] = side;
            side = other(side);
        }
    }
    return sides;
}

std::string pageSpreadProperty(bool iskindle, const std::string& side) {
    if (iskindle) {
        return "linear=\"yes\" properties=\"page-spread-" + side + "\"";
    }
    return "properties=\"rendition:page-spread-" + side + "\"";
}

std::string ncxDocument(const fs::path& oebps, const JobState& book,
                        const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames) {
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc += std::string("<ncx version=\"2005-1\" xml:lang=\"en-US\" xmlns=\"") + NCX_NAMESPACE + "\">\n";
    doc += "<head>\n";
    // Must stay the same text as dc:identifier in opfDocument, since readers match the two files
    // by it.
    doc += "<meta name=\"dtb:uid\" content=\"urn:uuid:" + xmlText(book.uuid) + "\"/>\n";
    doc += "<meta name=\"dtb:depth\" content=\"1\"/>\n";
    doc += "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n";
    doc += "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n";
    doc += "<meta name=\"generated\" content=\"true\"/>\n";
    doc += "</head>\n";
    doc += "<docTitle><text>" + xmlText(book.title) + "</text></docTitle>\n";
    doc += "<navMap>\n";
    for (const ChapterLink& link : chapterLinks(oebps, book, chapters, chapternames)) {
        doc += "<navPoint id=\"" + xmlText(link.id) + "\"><navLabel><text>" + xmlText(link.label) +
               "</text></navLabel><content src=\"" + xmlText(link.target) + ".xhtml\"/></navPoint>\n";
    }
    doc += "</navMap>\n";
    doc += "</ncx>";
    return doc;
}

std::string navDocument(const fs::path& oebps, const JobState& book,
                        const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames) {
    // Built once because both lists below repeat the same items. nav.xhtml lies directly in OEBPS,
    // so targets relative to OEBPS serve as hrefs unchanged.
    std::string items;
    for (const ChapterLink& link : chapterLinks(oebps, book, chapters, chapternames)) {
        items += "<li><a href=\"" + xmlText(link.target) + ".xhtml\">" + xmlText(link.label) + "</a></li>\n";
    }
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    doc += "<!DOCTYPE html>\n";
    doc += std::string("<html xmlns=\"") + XHTML_NAMESPACE + "\" xmlns:epub=\"" + OPS_NAMESPACE + "\">\n";
    doc += "<head>\n";
    doc += "<title>" + xmlText(book.title) + "</title>\n";
    doc += "<meta charset=\"utf-8\"/>\n";
    doc += "</head>\n";
    doc += "<body>\n";
    doc += std::string("<nav xmlns:epub=\"") + OPS_NAMESPACE + "\" epub:type=\"toc\" id=\"toc\">\n";
    doc += "<ol>\n" + items + "</ol>\n";
    doc += "</nav>\n";
    doc += "<nav epub:type=\"page-list\">\n";
    doc += "<ol>\n" + items + "</ol>\n";
    doc += "</nav>\n";
    doc += "</body>\n";
    doc += "</html>";
    return doc;
}

std::string opfDocument(const fs::path& oebps, const Options& options, const JobState& book,
                        const std::vector<PageRecord>& filelist, const fs::path& originalpath, bool hasCover,
                        std::chrono::system_clock::time_point modified) {
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc += std::string("<package version=\"3.0\" unique-identifier=\"BookID\" xmlns=\"") + OPF_NAMESPACE +
           "\">\n";
    doc += std::string("<metadata xmlns:opf=\"") + OPF_NAMESPACE + "\" xmlns:dc=\"" + DC_NAMESPACE + "\">\n";
    doc += "<dc:title>" + xmlText(book.title) + "</dc:title>\n";
    doc += "<dc:language>en-US</dc:language>\n";
    // The package element's unique-identifier attribute refers to the id BookID, so the two can
    // only be renamed together.
    doc += "<dc:identifier id=\"BookID\">urn:uuid:" + xmlText(book.uuid) + "</dc:identifier>\n";
    doc += "<dc:contributor id=\"contributor\">Inkmason-" IKM_VERSION "</dc:contributor>\n";
    if (!book.summary.empty()) {
        doc += "<dc:description>" + xmlText(book.summary) + "</dc:description>\n";
    }
    for (const std::string& author : book.authors) {
        doc += "<dc:creator>" + xmlText(author) + "</dc:creator>\n";
    }
    doc += "<meta property=\"dcterms:modified\">" + utcTimestamp(modified) + "</meta>\n";
    // The content value is the id of the cover item in the manifest, which is added under the same
    // hasCover flag. One without the other would leave a dangling reference.
    if (hasCover) {
        doc += "<meta name=\"cover\" content=\"cover\"/>\n";
    }
    // A Kindle job with the "Custom" profile gets none of these entries, including the resolution
    // taken from the profile data.
    if (options.iskindle && options.profile != "Custom") {
        doc += "<meta name=\"fixed-layout\" content=\"true\"/>\n";
        doc += "<meta name=\"original-resolution\" content=\"" + std::to_string(options.profileData.width) +
               "x" + std::to_string(options.profileData.height) + "\"/>\n";
        doc += "<meta name=\"book-type\" content=\"comic\"/>\n";
        doc += std::string("<meta name=\"primary-writing-mode\" content=\"") +
               (options.righttoleft ? "horizontal-rl" : "horizontal-lr") + "\"/>\n";
        doc += "<meta name=\"zero-gutter\" content=\"true\"/>\n";
        doc += "<meta name=\"zero-margin\" content=\"true\"/>\n";
        doc += "<meta name=\"ke-border-color\" content=\"#FFFFFF\"/>\n";
        doc += "<meta name=\"ke-border-width\" content=\"0\"/>\n";
        doc += "<meta name=\"orientation-lock\" content=\"none\"/>\n";
        doc +=
            std::string("<meta name=\"region-mag\" content=\"") + (options.kfx ? "false" : "true") + "\"/>\n";
    }
    doc += "<meta property=\"rendition:spread\">landscape</meta>\n";
    doc += "<meta property=\"rendition:layout\">pre-paginated</meta>\n";
    doc += "</metadata>\n";
    doc += "<manifest>\n";
    doc += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
    doc += "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/>\n";
    if (hasCover) {
        doc +=
            "<item id=\"cover\" href=\"Images/cover.jpg\" media-type=\"image/jpeg\" "
            "properties=\"cover-image\"/>\n";
    }
    // Both lists gain one entry per record in filelist order, which lets the spine loop pair
    // pageIds[i] with sides[i].
    std::vector<std::string> pageIds;
    std::vector<std::string> stems;
    for (const PageRecord& record : filelist) {
        const std::string folder = relativeFolder(record.folder, oebps);
        const std::string stem = stemOf(record.file);
        const std::string id = idText(folder + "/" + stem);
        const std::string type = mediaType(record.file);
        // For 001.png in Images/ch1 the page item is page_Images_ch1_001 with the href
        // Text/ch1/001.xhtml, and the image item is img_Images_ch1_001 with the href
        // Images/ch1/001.png. The prefixes keep the two ids apart.
        doc += "<item id=\"page_" + xmlText(id) + "\" href=\"" + xmlText(textFolder(folder) + "/" + stem) +
               ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
        doc += "<item id=\"img_" + xmlText(id) + "\" href=\"" + xmlText(folder + "/" + record.file) +
               "\" media-type=\"" + type + "\"/>\n";
        // A tall page has one record, named after its upper half, and one page document. The lower
        // image still needs its own item, because an EPUB manifest has to list the files its
        // documents use. Its media type is taken from the upper half, so both must share a format.
        if (record.file.find("above") != std::string::npos) {
            const std::string below = lowerHalfName(record.file);
            doc += "<item id=\"img_" + xmlText(idText(folder + "/" + stemOf(below))) + "\" href=\"" +
                   xmlText(folder + "/" + below) + "\" media-type=\"" + type + "\"/>\n";
        }
        pageIds.push_back(id);
        stems.push_back(stem);
    }
    doc += "<item id=\"css\" href=\"Text/style.css\" media-type=\"text/css\"/>\n";
    doc += "</manifest>\n";
    doc += std::string("<spine page-progression-direction=\"") + (options.righttoleft ? "rtl" : "ltr") +
           "\" toc=\"ncx\">\n";
    // A page's side can depend on spreads that come later, so this has to wait until the loop
    // above has collected every stem.
    const std::vector<std::string> sides = pageSpreads(
        stems, options.righttoleft, endsWithNoCase(originalpath.string(), ".pdf"), options.spreadshift);
    for (std::size_t i = 0; i < pageIds.size(); ++i) {
        doc += "<itemref idref=\"page_" + xmlText(pageIds[i]) + "\" " +
               pageSpreadProperty(options.iskindle, sides[i]) + "/>\n";
    }
    doc += "</spine>\n";
    doc += "</package>\n";
    return doc;
}

std::string containerDocument() {
    // full-path counts from the root of the EPUB, not from META-INF, and must name the place where
    // buildOPF writes the package document.
    return "<?xml version=\"1.0\"?>\n"
           "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
           "<rootfiles>\n"
           "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
           "</rootfiles>\n"
           "</container>";
}

void buildNCX(const fs::path& dstdir, const JobState& book, const std::vector<ChapterEntry>& chapters,
              const ChapterNames& chapternames) {
    const fs::path oebps = dstdir / "OEBPS";
    writeText(oebps / "toc.ncx", ncxDocument(oebps, book, chapters, chapternames));
}

void buildNAV(const fs::path& dstdir, const JobState& book, const std::vector<ChapterEntry>& chapters,
              const ChapterNames& chapternames) {
    const fs::path oebps = dstdir / "OEBPS";
    writeText(oebps / "nav.xhtml", navDocument(oebps, book, chapters, chapternames));
}

void buildOPF(const fs::path& dstdir, const Options& options, const JobState& book,
              const std::vector<PageRecord>& filelist, const fs::path& originalpath, bool hasCover) {
    const fs::path oebps = dstdir / "OEBPS";
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    writeText(oebps / "content.opf",
              opfDocument(oebps, options, book, filelist, originalpath, hasCover, now));
    const fs::path metaInf = dstdir / "META-INF";
    // create_directory returns false for an existing folder instead of throwing, hence the
    // explicit check. content.opf has been written by then and stays behind when this fails.
    if (!fs::create_directory(metaInf)) {
        throw std::runtime_error("Folder exists already: " + metaInf.string());
    }
    writeText(metaInf / "container.xml", containerDocument());
}

}  // namespace ikm

/*
 * Turns an unpacked EPUB folder into one KF8 book file. writeAZW3 runs the steps in a fixed order:
 * readPackage parses the package document, readSpine loads the pages, and buildTextFlow rewrites
 * their links through an Assembly, which collects images and style sheets as links name them.
 * Resource and flow numbers are therefore complete only after the rewriting, and the RESC,
 * thumbnail and record list depend on them. buildRecords leaves record 0 empty and puts record
 * numbers into a Kf8Header; describeBook adds the metadata, and the finished header becomes record
 * 0 before writeBook stores the file.
 */
#include "packaging/kf8/azw3.h"

#include <fcntl.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/cover.h"
#include "image/fit.h"
#include "packaging/kf8/bytes.h"
#include "packaging/kf8/index.h"
#include "packaging/kf8/mobi_header.h"
#include "packaging/kf8/palm_database.h"
#include "packaging/kf8/palmdoc.h"
#include "packaging/kf8/resc.h"
#include "packaging/kf8/vwi.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/html_stripper.h"
#include "startup/shared/removed_file.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace fs = std::filesystem;
using namespace kf8;

namespace {

// EXTH record types.
constexpr std::uint32_t EXTH_AUTHOR = 100;
constexpr std::uint32_t EXTH_ASIN = 113;
constexpr std::uint32_t EXTH_FIXED_LAYOUT = 122;
constexpr std::uint32_t EXTH_BOOK_TYPE = 123;
constexpr std::uint32_t EXTH_ORIENTATION_LOCK = 124;
constexpr std::uint32_t EXTH_RESOURCE_COUNT = 125;
constexpr std::uint32_t EXTH_ORIGINAL_RESOLUTION = 126;
constexpr std::uint32_t EXTH_ZERO_GUTTER = 127;
constexpr std::uint32_t EXTH_ZERO_MARGIN = 128;
// Embed links count resources from 1 while the cover offset counts from 0, so the same cover is 1
// in this record and 0 in the other.
constexpr std::uint32_t EXTH_COVER_URI = 129;
// The value counts from the first resource record, not from record 0; the cover and thumbnail
// offsets below count the same way.
constexpr std::uint32_t EXTH_RESC_OFFSET = 131;
constexpr std::uint32_t EXTH_REGION_MAGNIFICATION = 132;
constexpr std::uint32_t EXTH_COVER_OFFSET = 201;
constexpr std::uint32_t EXTH_THUMBNAIL_OFFSET = 202;
constexpr std::uint32_t EXTH_HAS_FAKE_COVER = 203;
constexpr std::uint32_t EXTH_CREATOR_SOFTWARE = 204;
constexpr std::uint32_t EXTH_CREATOR_MAJOR = 205;
constexpr std::uint32_t EXTH_CREATOR_MINOR = 206;
constexpr std::uint32_t EXTH_CREATOR_BUILD = 207;
constexpr std::uint32_t EXTH_CREATOR_BUILD_TAG = 535;
constexpr std::uint32_t EXTH_DOCUMENT_TYPE = 501;
constexpr std::uint32_t EXTH_TITLE = 503;
constexpr std::uint32_t EXTH_LANGUAGE = 524;
constexpr std::uint32_t EXTH_WRITING_MODE = 525;
constexpr std::uint32_t EXTH_PAGE_PROGRESSION = 527;

// A Palm database offset is 32 bits; keep well below it.
constexpr std::uintmax_t MAX_BOOK_BYTES = 0xF0000000;
// A Palm database numbers its records in 16 bits.
constexpr std::size_t MAX_RECORDS = 0xFFFF;
// Shared by two limits in buildRecords: the string records of an index and the records of the
// whole book.
constexpr const char* TOO_MANY_PAGES = "The book has too many pages for a Kindle book.";

// One manifest entry, kept in Package::manifest under its id. The path is already resolved against
// the package's folder, so it can be compared directly with link targets and spine files.
struct ManifestItem {
    fs::path path;
    std::string mediaType;
    std::string properties;
};

// A table of contents entry. The target has lost its fragment, so it names a whole page file and
// matches the keys of Assembly's page map.
struct NavPoint {
    std::string label;
    fs::path target;
};

struct Package {
    fs::path folder;  // the package's folder: hrefs are relative to it
    std::string title;
    std::vector<std::string> authors;
    std::string language;
    std::string identifier;
    // Lookup by name: a repeated name keeps its last content here, while metaElements below keeps
    // both elements for the RESC.
    std::map<std::string, std::string> metas;  // <meta name=… content=…>
    std::vector<RescMeta> metaElements;        // every <meta>, in order
    RescSpine spineElements;                   // the attributes of <spine> and its <itemref>s
    std::map<std::string, ManifestItem> manifest;
    std::vector<fs::path> spine;
    bool rightToLeft = false;
    std::optional<fs::path> cover;
    std::vector<NavPoint> toc;
};

// Drops a namespace prefix, so that "opf:item" and "item" compare equal whatever prefix the
// package chose.
std::string localName(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// The file is opened at its end, so the first position read is its size. A failed open gives -1,
// which skips the read and throws; an empty file gives an empty string.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
    if (size < 0 || !in.seekg(0) || !in.read(text.data(), size)) {
        throw std::runtime_error("Cannot read " + file.string());
    }
    return text;
}

// A parse failure becomes an exception naming the file, so callers can use the document without
// checking it.
pugi::xml_document parseXml(const fs::path& file) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
    if (!parsed) {
        throw std::runtime_error("Cannot parse " + file.string() + ": " + parsed.description());
    }
    return doc;
}

// Children of node (at any depth) with the local name.
std::vector<pugi::xml_node> descendants(pugi::xml_node node, const std::string& name) {
    std::vector<pugi::xml_node> out;
    for (const pugi::xpath_node& x : node.select_nodes(".//*")) {
        const pugi::xml_node n = x.node();
        if (localName(n.name()) == name) {
            out.push_back(n);
        }
    }
    return out;
}

// Turns %XX into the byte it stands for, so "a%20b.jpg" becomes "a b.jpg". A '%' without two hex
// digits after it is kept as it is.
std::string percentDecoded(const std::string& href) {
    std::string out;
    for (std::size_t i = 0; i < href.size(); ++i) {
        if (href[i] == '%' && i + 2 < href.size() && std::isxdigit(static_cast<unsigned char>(href[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(href[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(href[i]);
        }
    }
    return out;
}

// The fragment is cut off before decoding, so an encoded '#' in a file name survives:
// "a%231.png#x" gives "a#1.png". Normalising folds "..": "../Images/1.jpg" seen from OEBPS/Text
// becomes OEBPS/Images/1.jpg. The maps keyed by path depend on this, as one file reached from two
// folders must give one key.
fs::path resolve(const fs::path& folder, const std::string& href) {
    return (folder / percentDecoded(href.substr(0, href.find('#')))).lexically_normal();
}

// Nested navPoints come out as one flat list, because the search goes to any depth. Label and
// target are taken from a point's direct children, so a nested point cannot overwrite those of its
// parent. A point without a target is dropped.
std::vector<NavPoint> readToc(const fs::path& ncx) {
    const pugi::xml_document doc = parseXml(ncx);
    std::vector<NavPoint> toc;
    for (pugi::xml_node point : descendants(doc, "navPoint")) {
        std::string label;
        std::string src;
        for (pugi::xml_node child : point.children()) {
            const std::string name = localName(child.name());
            if (name == "navLabel") {
                for (pugi::xml_node text : descendants(child, "text")) {
                    label = text.text().get();
                    break;
                }
            } else if (name == "content") {
                src = child.attribute("src").value();
            }
        }
        if (!src.empty()) {
            // The src is relative to the NCX file's own folder, which need not be the package's.
            toc.push_back({label, resolve(ncx.parent_path(), src)});
        }
    }
    return toc;
}

XmlAttributes attributesOf(pugi::xml_node node) {
    XmlAttributes out;
    for (pugi::xml_attribute a : node.attributes()) {
        out.emplace_back(a.name(), a.value());
    }
    return out;
}

// The first rootfile with a non-empty full-path wins. Without a container file, or without such an
// entry in it, the usual OEBPS/content.opf is assumed.
fs::path packagePath(const fs::path& volume) {
    const fs::path container = volume / "META-INF" / "container.xml";
    if (fs::exists(container)) {
        const pugi::xml_document doc = parseXml(container);
        for (pugi::xml_node rootfile : descendants(doc, "rootfile")) {
            const std::string path = rootfile.attribute("full-path").value();
            if (!path.empty()) {
                return resolve(volume, path);
            }
        }
    }
    return volume / "OEBPS" / "content.opf";
}

// One pass over the elements gathers the fields, and ids are resolved to files afterwards. For
// title, language and identifier the first non-empty text wins; creators are all kept, in order.
Package readPackage(const fs::path& volume) {
    const fs::path opf = packagePath(volume);
    const pugi::xml_document doc = parseXml(opf);
    Package p;
    p.folder = opf.parent_path();
    std::string coverId;
    std::string tocId;
    for (const pugi::xpath_node& x : doc.select_nodes("//*")) {
        const pugi::xml_node n = x.node();
        const std::string name = localName(n.name());
        if (name == "title" && p.title.empty()) {
            p.title = n.text().get();
        } else if (name == "creator") {
            p.authors.emplace_back(n.text().get());
        } else if (name == "language" && p.language.empty()) {
            p.language = n.text().get();
        } else if (name == "identifier" && p.identifier.empty()) {
            p.identifier = n.text().get();
        } else if (name == "meta") {
            // Metas without a name, such as those with a property attribute, go to metaElements
            // alone, since there is nothing to look them up by.
            if (n.attribute("name")) {
                p.metas[n.attribute("name").value()] = n.attribute("content").value();
            }
            p.metaElements.push_back({attributesOf(n), n.text().get()});
        } else if (name == "item") {
            ManifestItem item{resolve(p.folder, n.attribute("href").value()),
                              n.attribute("media-type").value(), n.attribute("properties").value()};
            if (item.properties.find("cover-image") != std::string::npos) {
                coverId = n.attribute("id").value();
            }
            p.manifest[n.attribute("id").value()] = item;
        } else if (name == "spine") {
            p.rightToLeft = std::string(n.attribute("page-progression-direction").value()) == "rtl";
            tocId = n.attribute("toc").value();
            p.spineElements.attributes = attributesOf(n);
        } else if (name == "itemref") {
            // The lookup works during the pass because the manifest comes before the spine in a
            // package. An idref with no item stops the conversion, as a skipped page would shift
            // the numbers of those after it.
            const auto item = p.manifest.find(n.attribute("idref").value());
            if (item == p.manifest.end()) {
                throw std::runtime_error(std::string("Spine entry without a manifest item: ") +
                                         n.attribute("idref").value());
            }
            p.spine.push_back(item->second.path);
            p.spineElements.items.push_back(attributesOf(n));
        }
    }
    // A cover marked by an item's properties takes precedence over the older cover meta. If the id
    // found matches no item, the book simply has no cover.
    if (coverId.empty() && p.metas.contains("cover")) {
        coverId = p.metas["cover"];
    }
    if (const auto cover = p.manifest.find(coverId); cover != p.manifest.end()) {
        p.cover = cover->second.path;
    }
    std::optional<fs::path> ncx;
    if (const auto item = p.manifest.find(tocId); item != p.manifest.end()) {
        ncx = item->second.path;
    }
    // Used when the spine names no known toc item. The map is sorted by id, so with several NCX
    // items the one with the lowest id is taken.
    for (const auto& [id, item] : p.manifest) {
        if (!ncx && item.mediaType == "application/x-dtbncx+xml") {
            ncx = item.path;
        }
    }
    // A missing NCX file is no error: the toc stays empty and the book gets no chapter index.
    if (ncx && fs::exists(*ncx)) {
        p.toc = readToc(*ncx);
    }
    return p;
}

// Works in a single pass from left to right and does not look again at what it has written, so
// "&amp;lt;" becomes "&lt;" and not "<". Entities outside the table are copied unchanged.
std::string htmlUnescaped(const std::string& text) {
    static const std::vector<std::pair<std::string, std::string>> ENTITIES = {
        {"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""}, {"&apos;", "'"},
        {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, ch] : ENTITIES) {
                if (text.compare(i, entity.size(), entity) == 0) {
                    out += ch;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Index just past the '>' closing the tag that starts at open (quoted values may hold '>').
std::size_t tagEnd(const std::string& doc, std::size_t open) {
    const std::size_t end = startTagEnd(doc, open);
    if (end == std::string::npos) {
        throw std::runtime_error("Unclosed tag in a page document");
    }
    return end;
}

// True for a start tag only: an end tag, comment, doctype or processing instruction has no letter
// after '<'. An index equal to the length is allowed, since a const string reads as a null
// character there.
bool startsElement(const std::string& doc, std::size_t i) {
    return doc[i] == '<' && i + 1 < doc.size() && std::isalpha(static_cast<unsigned char>(doc[i + 1]));
}

// The tag text [open, end) with aid="id" added before its closing '>' or '/>'.
std::string withAid(const std::string& tag, const std::string& aid) {
    // The tag must end in '>'. For "<img/>" the last index is 5 and a '/' stands at 4, so the
    // attribute goes in at 4 and the result still closes itself.
    std::size_t at = tag.size() - 1;
    if (at > 0 && tag[at - 1] == '/') {
        --at;
    }
    return tag.substr(0, at) + " aid=\"" + aid + "\"" + tag.substr(at);
}

// Goes by the file extension, in any case. An empty result means that the format cannot be
// embedded, and both resource and link test for that.
std::string imageMime(const fs::path& file) {
    const std::string ext = asciiLower(file.extension().string());
    if (ext == ".jpg" || ext == ".jpeg") {
        return "image/jpeg";
    }
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".gif") {
        return "image/gif";
    }
    return "";
}

// One rewritten page cut in three around its body's content. Head and tail together form the
// skeleton into which a reader inserts the body.
struct PagePart {
    std::string head;        // up to and including the body's start tag
    std::string body;        // the body's content: the fragment
    std::string tail;        // from the body's end tag
    std::size_t target = 0;  // offset in body of its first element
};

// Resources, flows and the places of pages, filled while the documents are rewritten.
class Assembly {
public:
    // The cover is added before any page is rewritten so that it becomes resource 0; describeBook
    // writes that number as a constant. A file listed twice in the spine keeps its first page
    // number, since emplace does not replace an entry.
    explicit Assembly(const Package& package) {
        for (std::size_t i = 0; i < package.spine.size(); ++i) {
            pages_.emplace(package.spine[i], i);
        }
        if (package.cover) {
            resource(*package.cover);
        }
    }

    // Resource number (0-based) of an image, added at its first use.
    std::size_t resource(const fs::path& image) {
        const auto known = resourceIndex_.find(image);
        if (known != resourceIndex_.end()) {
            return known->second;
        }
        // The format is tested before the file's existence, so an unsupported image gives the user
        // a readable warning. Nothing is recorded until both tests pass.
        if (imageMime(image).empty()) {
            throw UserWarning("A Kindle book cannot hold the image " + image.filename().string() + ".");
        }
        if (!fs::is_regular_file(image)) {
            throw std::runtime_error("Missing image " + image.string());
        }
        resources_.push_back(image);
        resourceIndex_.emplace(image, resources_.size() - 1);
        return resources_.size() - 1;
    }

    // Flow number (1-based: flow 0 is the text) of a style sheet.
    std::size_t flow(const fs::path& sheet) {
        const auto known = flowIndex_.find(sheet);
        if (known != flowIndex_.end()) {
            return known->second;
        }
        // The size after the push is the flow number, so the first sheet is flow 1. buildRecords
        // appends the sheets in this same order, which keeps the numbers valid.
        flows_.push_back(readText(sheet));
        flowIndex_.emplace(sheet, flows_.size());
        return flows_.size();
    }

    // The link value for href seen from folder, or none to keep it.
    std::optional<std::string> link(const fs::path& folder, const std::string& raw) {
        // Attribute values are escaped in the document, so they are unescaped before being used as
        // a path: "a&amp;b.jpg" names the file a&b.jpg.
        const std::string href = htmlUnescaped(raw);
        const std::size_t colon = href.find(':');
        if (href.empty() || href[0] == '#' || (colon != std::string::npos && colon < href.find('/'))) {
            return std::nullopt;
        }
        const fs::path target = resolve(folder, href);
        const std::string ext = asciiLower(target.extension().string());
        // The extra extensions are image formats that imageMime does not accept. Sending them to
        // resource raises its warning instead of leaving a link the book cannot follow.
        if (!imageMime(target).empty() || ext == ".webp" || ext == ".bmp" || ext == ".tif" ||
            ext == ".tiff") {
            const std::size_t n = resource(target);
            // Embed numbers start at 1, so resource 0 is written as 1.
            return "kindle:embed:" + toBase32(n + 1, 4) + "?mime=" + imageMime(target);
        }
        if (ext == ".css") {
            return "kindle:flow:" + toBase32(flow(target), 4) + "?mime=text/css";
        }
        // The page's spine index doubles as its fragment number, as buildTextFlow makes one
        // fragment per page. A link leads to the page's first body element whatever anchor it
        // named. setTargets must have run, otherwise at() throws.
        if (const auto page = pages_.find(target); page != pages_.end()) {
            return "kindle:pos:fid:" + toBase32(page->second, 4) +
                   ":off:" + toBase32(targets_.at(page->second), 10);
        }
        return std::nullopt;
    }

    // Rewrites the link attributes of every tag of doc (a document in folder).
    std::string rewrite(const std::string& doc, const fs::path& folder) {
        std::string out;
        out.reserve(doc.size() + 256);
        std::size_t i = 0;
        while (i < doc.size()) {
            const std::size_t open = doc.find('<', i);
            if (open == std::string::npos) {
                out.append(doc, i);
                break;
            }
            out.append(doc, i, open - i);
            if (!startsElement(doc, open)) {
                // Comments, end tags and declarations are copied untouched, so a link inside a
                // comment adds no resource. For a comment the copy stops within its "-->", and the
                // remaining characters follow as plain text on the next turn. Without a terminator
                // the rest of the document is copied.
                const std::size_t end =
                    doc.compare(open, 4, "<!--") == 0 ? doc.find("-->", open) : doc.find('>', open);
                const std::size_t stop = end == std::string::npos ? doc.size() : end + 1;
                out.append(doc, open, stop - open);
                i = stop;
                continue;
            }
            const std::size_t end = tagEnd(doc, open);
            out += rewriteTag(doc.substr(open, end - open), folder);
            i = end;
        }
        return out;
    }

    // Must be called before rewrite, with one offset per spine entry, as links between pages are
    // written from these values.
    void setTargets(std::vector<std::size_t> targets) { targets_ = std::move(targets); }
    const std::vector<fs::path>& resources() const { return resources_; }
    const std::vector<std::string>& flows() const { return flows_; }
    // Gives no value for a file outside the spine, which lets buildChapterIndex skip toc entries
    // that lead elsewhere.
    std::optional<std::size_t> page(const fs::path& file) const {
        const auto found = pages_.find(file);
        return found == pages_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    // Copies the tag piece by piece and changes nothing but the values that link replaces. Each
    // turn takes the blanks before an attribute along with it, so the original spacing survives.
    std::string rewriteTag(const std::string& tag, const fs::path& folder) {
        std::string out;
        std::size_t i = 1;
        while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' &&
               tag[i] != '/') {
            ++i;
        }
        out.append(tag, 0, i);
        while (i < tag.size()) {
            const std::size_t nameStart = i;
            while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) != 0)) {
                ++i;
            }
            const std::size_t name = i;
            while (i < tag.size() && tag[i] != '=' && tag[i] != '>' && tag[i] != '/' &&
                   !std::isspace(static_cast<unsigned char>(tag[i]))) {
                ++i;
            }
            const std::string attribute = tag.substr(name, i - name);
            if (i + 1 < tag.size() && tag[i] == '=' && (tag[i + 1] == '"' || tag[i + 1] == '\'')) {
                const char quote = tag[i + 1];
                const std::size_t valueStart = i + 2;
                const std::size_t valueEnd = tag.find(quote, valueStart);
                if (valueEnd == std::string::npos) {
                    out.append(tag, nameStart);
                    break;
                }
                std::optional<std::string> replaced;
                // The element's name plays no part: images, SVG images, style sheet links and
                // anchors all go through link, which decides by the target.
                if (attribute == "src" || attribute == "href" || attribute == "xlink:href") {
                    replaced = link(folder, tag.substr(valueStart, valueEnd - valueStart));
                }
                if (replaced) {
                    out.append(tag, nameStart, valueStart - nameStart);
                    out += *replaced;
                    // The original quote character is put back, so a value in single quotes stays
                    // in single quotes.
                    out.push_back(quote);
                } else {
                    out.append(tag, nameStart, valueEnd + 1 - nameStart);
                }
                i = valueEnd + 1;
            } else {
                // Nothing was consumed, so the scan stands at '>', '/' or an '=' without a quoted
                // value. Copying the rest and leaving keeps the loop from standing still. A blank
                // before "/>" is copied on one turn and the "/>" itself on the next.
                if (i == nameStart) {
                    out.append(tag, i);
                    break;
                }
                out.append(tag, nameStart, i - nameStart);
            }
        }
        return out;
    }

    // Spine file to page number. The keys are normalised paths, like those that link looks up.
    std::map<fs::path, std::size_t> pages_;
    // Indexed by page number and empty until setTargets is called.
    std::vector<std::size_t> targets_;
    std::vector<fs::path> resources_;
    std::map<fs::path, std::size_t> resourceIndex_;
    std::vector<std::string> flows_;
    std::map<fs::path, std::size_t> flowIndex_;
};

// Offsets of the body in one document. All count from the document's start except firstTag, which
// counts from openEnd so that it can be used within the cut-out body.
struct BodyBounds {
    std::size_t open = 0;      // '<' of <body
    std::size_t openEnd = 0;   // past its '>'
    std::size_t close = 0;     // '<' of </body>
    std::size_t firstTag = 0;  // first element inside, relative to openEnd
};

BodyBounds findBody(const std::string& doc, const fs::path& file) {
    BodyBounds b;
    std::size_t at = 0;
    while ((at = doc.find("<body", at)) != std::string::npos) {
        // The character after "<body" must end the name, so that a longer element name beginning
        // the same way is passed over.
        const char next = at + 5 < doc.size() ? doc[at + 5] : '\0';
        if (next == '>' || std::isspace(static_cast<unsigned char>(next)) != 0) {
            break;
        }
        at += 5;
    }
    b.close = doc.rfind("</body>");
    if (at == std::string::npos || b.close == std::string::npos || b.close < at) {
        throw std::runtime_error("Page document without a body: " + file.string());
    }
    b.open = at;
    b.openEnd = tagEnd(doc, at);
    std::size_t first = b.openEnd;
    while (first < b.close && !startsElement(doc, first)) {
        ++first;
    }
    // Zero also stands for a body without elements, so splitPage tests the character there before
    // adding an aid.
    b.firstTag = first < b.close ? first - b.openEnd : 0;
    return b;
}

// aid values: unique in the book, two per page (its body and its first element).
std::string aidOf(std::size_t page, int which) {
    // Page 3 gets the numbers 6 and 7, page 4 gets 8 and 9, so no two elements share a value.
    return toBase32(2 * page + static_cast<std::size_t>(which), 1);
}

// Expects the document after its links were rewritten, because the sizes of the parts go straight
// into the indexes. The body's start tag gets the aid that the page's fragment selector looks for.
PagePart splitPage(const std::string& doc, std::size_t page, const fs::path& file) {
    const BodyBounds b = findBody(doc, file);
    PagePart part;
    part.head = doc.substr(0, b.open) + withAid(doc.substr(b.open, b.openEnd - b.open), aidOf(page, 0));
    part.body = doc.substr(b.openEnd, b.close - b.openEnd);
    part.tail = doc.substr(b.close);
    part.target = b.firstTag;
    if (startsElement(part.body, part.target)) {
        const std::size_t end = tagEnd(part.body, part.target);
        // The aid goes in behind the tag's '<', so the element's own offset, and with it
        // part.target, stays valid.
        part.body = part.body.substr(0, part.target) +
                    withAid(part.body.substr(part.target, end - part.target), aidOf(page, 1)) +
                    part.body.substr(end);
    }
    return part;
}

// Pads to ten digits so that keys sort as text in the order of their numbers: 42 gives
// "0000000042".
std::string decimal10(std::size_t value) {
    std::string text = std::to_string(value);
    return std::string(text.size() < 10 ? 10 - text.size() : 0, '0') + text;
}

// At least two digits: 0 gives "00", 10 gives "0A", 26 gives "1A" and 256 gives "100". The do loop
// makes zero yield a digit.
std::string hexLabel(std::size_t value) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[value % 16]);
        value /= 16;
    } while (value != 0);
    return out.size() < 2 ? "0" + out : out;
}

// Each flow is a start and an end, the end being exclusive. A text of 1000 bytes with one sheet of
// 50 gives (0, 1000) and (1000, 1050).
Bytes fdstRecord(const std::vector<std::pair<std::size_t, std::size_t>>& flows) {
    Bytes out;
    putText(out, "FDST");
    putU32(out, 12);
    putU32(out, static_cast<std::uint32_t>(flows.size()));
    for (const auto& [start, end] : flows) {
        putU32(out, static_cast<std::uint32_t>(start));
        putU32(out, static_cast<std::uint32_t>(end));
    }
    return out;
}

Bytes flisRecord() {
    Bytes out;
    putText(out, "FLIS");
    putU32(out, 8);
    putU16(out, 0x41);
    putU16(out, 0);
    putU32(out, 0);
    putU32(out, 0xFFFFFFFF);
    putU16(out, 1);
    putU16(out, 3);
    putU32(out, 3);
    putU32(out, 1);
    putU32(out, 0xFFFFFFFF);
    return out;
}

// The text length is the one value that differs between books, and it must equal the header's
// textLength.
Bytes fcisRecord(std::uint32_t textLength) {
    Bytes out;
    putText(out, "FCIS");
    for (const std::uint32_t v : {0x14u, 0x10u, 2u, 0u, textLength, 0u, 0x28u, 0u, 0x28u, 8u}) {
        putU32(out, v);
    }
    putU16(out, 1);
    putU16(out, 1);
    putU32(out, 0);
    return out;
}

// Interruption works by exception: called between pages and handed to the database writer, it
// unwinds through whatever is open at the time.
void stopPoint(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");
    }
}

// The same text gives the same id on every run. The multiplication wraps modulo 2 to the 32, as
// the hash intends, and the cast to unsigned char keeps bytes above 0x7F from being sign-extended.
// An empty text gives the starting value.
std::uint32_t stableId(const std::string& text) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h;
}

// Flow 0: every page's skeleton (head and tail) followed by its body, with the indexes that
// tell a reader where each page's parts are.
struct TextFlow {
    std::string text;
    std::vector<IndexEntry> skeletons;
    std::vector<IndexEntry> fragments;
    StringTable selectors;
    std::vector<std::size_t> insertPositions;  // per page: where its body goes into its skeleton
    std::vector<std::size_t> targets;          // per page: its body's first element, in the body
    bool panelView = false;                    // a page has magnification regions
};

// The spine's documents, and the offset of each body's first element in its document.
struct SpineDocuments {
    std::vector<std::string> docs;
    std::vector<std::size_t> targets;
};

// Loads all pages before any is rewritten, because a link on the first page may point to the last
// and needs that page's target offset.
SpineDocuments readSpine(const Package& package, const std::stop_token& stop) {
    SpineDocuments spine;
    for (const fs::path& file : package.spine) {
        stopPoint(stop);
        spine.docs.push_back(readText(file));
        spine.targets.push_back(findBody(spine.docs.back(), file).firstTag);
    }
    return spine;
}

TextFlow buildTextFlow(const Package& package, Assembly& assembly, SpineDocuments spine) {
    TextFlow flow;
    const std::vector<std::string> docs = std::move(spine.docs);
    flow.targets = std::move(spine.targets);
    // The offset of each body's first element is known before any link points to it.
    assembly.setTargets(flow.targets);

    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Rewriting changes tag lengths but copies the text ahead of the body's first element as
        // it is, so the offsets measured on the original documents still hold afterwards.
        const std::string rewritten = assembly.rewrite(docs[i], package.spine[i].parent_path());
        flow.panelView = flow.panelView || rewritten.find("app-amzn-magnify") != std::string::npos;
        const PagePart part = splitPage(rewritten, i, package.spine[i]);
        // With a start of 1000, a head of 200 bytes, a tail of 20 and a body of 500, the skeleton
        // is 1000 to 1220, the body is stored from 1220 to 1720 and the next page starts at 1720.
        const std::size_t start = flow.text.size();
        const std::size_t skeletonLength = part.head.size() + part.tail.size();
        flow.text += part.head;
        flow.text += part.tail;
        flow.text += part.body;
        // The position counts as if the body already stood between head and tail. In the example
        // above it is 1200, although the body's bytes are stored from 1220.
        const std::size_t insert = start + part.head.size();
        flow.insertPositions.push_back(insert);
        flow.skeletons.push_back(
            {"SKEL" + decimal10(i), {{1, {1, 1}}, {6, {start, skeletonLength, start, skeletonLength}}}});
        // Page, skeleton and fragment all share the number i, since each page has exactly one of
        // each. The selector names the body's aid, the element that receives the fragment.
        flow.fragments.push_back({decimal10(insert),
                                  {{2, {flow.selectors.add("P-//*[@aid='" + aidOf(i, 0) + "']")}},
                                   {3, {i}},
                                   {4, {i}},
                                   {6, {0, part.body.size()}}}});
    }
    return flow;
}

// The chapter index and the trailing bytes that place chapters in text records.
struct ChapterIndex {
    std::vector<IndexEntry> entries;
    std::vector<TbsEntry> tbs;
    StringTable labels;
};

// Chapters: flat, in reading order, each running to the next one.
ChapterIndex buildChapterIndex(const Package& package, const Assembly& assembly, const TextFlow& flow) {
    struct Chapter {
        std::string label;
        std::size_t page;
        std::size_t offset;
    };
    std::vector<Chapter> chapters;
    for (const NavPoint& point : package.toc) {
        if (const auto page = assembly.page(point.target)) {
            // The offset is that of the page's first body element in the assembled text, the same
            // place that links to the page lead to.
            chapters.push_back({point.label, *page, flow.insertPositions[*page] + flow.targets[*page]});
        }
    }
    // Length is computed from the next chapter's offset, so the list must be sorted or the
    // subtraction would go below zero. Entries for the same page keep their toc order, and all but
    // the last of them get length 0.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return a.offset < b.offset; });
    ChapterIndex index;
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        const Chapter& c = chapters[k];
        // The last chapter runs to the end of flow 0, without the style sheets. Offsets 100 and
        // 400 in a text of 1000 bytes give lengths 300 and 600.
        const std::size_t end = k + 1 < chapters.size() ? chapters[k + 1].offset : flow.text.size();
        index.entries.push_back({hexLabel(k),
                                 {{1, {c.offset}},
                                  {2, {end - c.offset}},
                                  {3, {index.labels.add(c.label.substr(0, 500))}},
                                  {4, {0}},
                                  {6, {c.page, flow.targets[c.page]}}}});
        index.tbs.push_back({c.offset, end - c.offset});
    }
    return index;
}

// All records of the book in their order: the text, its indexes, the images (as files, copied
// when the book is written), trailing (the RESC and the thumbnail), the flow table and the end
// records. Record 0 (the header) is left empty for the caller, and header gets every record
// number and length but no metadata.
std::vector<PalmRecord> buildRecords(const Assembly& assembly, const TextFlow& flow,
                                     const ChapterIndex& chapters, std::vector<Bytes> trailing,
                                     Kf8Header& header) {
    // Every page has a selector and every chapter a label in its index's strings.
    if (flow.selectors.records().size() > MAX_STRING_RECORDS ||
        chapters.labels.records().size() > MAX_STRING_RECORDS) {
        throw UserWarning(TOO_MANY_PAGES);
    }
    std::vector<std::pair<std::size_t, std::size_t>> flowBounds{{0, flow.text.size()}};
    std::string text = flow.text;
    // The style sheets follow the pages in one continuous text, and their bounds are noted in the
    // order of their flow numbers. The index in flowBounds is therefore the number used in links.
    for (const std::string& sheet : assembly.flows()) {
        flowBounds.emplace_back(text.size(), text.size() + sheet.size());
        text += sheet;
    }
    const bool withNcx = !chapters.entries.empty();
    // Record 0 exists from the start, so the numbers that append returns are already final.
    std::vector<PalmRecord> records(1);
    // Adds the records and returns the number of the first one, which is what the header stores
    // for each part.
    const auto append = [&records](std::vector<Bytes> more) {
        const auto first = static_cast<std::uint32_t>(records.size());
        for (Bytes& r : more) {
            records.push_back(PalmRecord::of(std::move(r)));
        }
        return first;
    };
    append(textRecords(viewOf(text), withNcx, chapters.tbs));

    header.textLength = static_cast<std::uint32_t>(text.size());
    // Record 0 is subtracted, as it holds no text.
    header.textRecords = static_cast<std::uint32_t>(records.size() - 1);
    header.firstNonText = static_cast<std::uint32_t>(records.size());
    // The flags must agree with the trailing bytes that textRecords adds, and both follow from
    // withNcx; changing one without the other would make a reader misjudge where a record's text
    // ends.
    header.extraFlags = withNcx ? 3 : 1;
    header.fragments = append(buildIndex({{2, 1, 0x01}, {3, 1, 0x02}, {4, 1, 0x04}, {6, 2, 0x08}},
                                         flow.fragments, flow.selectors.records()));
    header.skeletons = append(buildIndex({{1, 1, 0x03}, {6, 2, 0x0C}}, flow.skeletons, {}));
    // Without chapters no index is written and header.ncx keeps its default.
    if (withNcx) {
        header.ncx = append(buildIndex({{1, 1, 0x01},
                                        {2, 1, 0x02},
                                        {3, 1, 0x04},
                                        {4, 1, 0x08},
                                        {21, 1, 0x10},
                                        {22, 1, 0x20},
                                        {23, 1, 0x40},
                                        {6, 2, 0x80}},
                                       chapters.entries, chapters.labels.records()));
    }
    // Images must come first from here on, followed directly by the trailing records, because link
    // numbers and ResourcePlaces both count from this record.
    header.firstResource = static_cast<std::uint32_t>(records.size());
    std::uintmax_t total = text.size();
    for (const fs::path& image : assembly.resources()) {
        const std::uintmax_t size = fs::file_size(image);
        total += size;
        // Tested before each image is added. The limit lies 256 MiB under 4 GiB, which leaves room
        // for the indexes, the RESC and the thumbnail, none of which are counted in total.
        if (total > MAX_BOOK_BYTES) {
            throw UserWarning("The book is too large for a Kindle book.");
        }
        records.push_back(PalmRecord::ofFile(image, size));
    }
    append(std::move(trailing));
    header.fdst = append({fdstRecord(flowBounds)});
    header.flowCount = static_cast<std::uint32_t>(flowBounds.size());
    header.flis = append({flisRecord()});
    header.fcis = append({fcisRecord(header.textLength)});
    append({Bytes{0xE9, 0x8E, 0x0D, 0x0A}});
    // Tested once everything is added, so that index, image and closing records all count, record
    // 0 included.
    if (records.size() > MAX_RECORDS) {
        throw UserWarning(TOO_MANY_PAGES);
    }
    return records;
}

// The fixed-layout metas a Kindle reads (EXTH 122-128, 525): the package's, and for a package
// made for another reader or a custom screen, which carries none, those of a Kindle comic on
// the job's screen. Every book of ours is a fixed-layout comic.
std::vector<std::pair<std::string, std::string>> kindleLayout(const Package& package,
                                                              const Azw3Settings& settings) {
    std::string resolution;
    // Without a usable screen the resolution stays empty, and the loop below then leaves the entry
    // out unless the package has its own. A screen of 1264 by 1680 gives "1264x1680".
    if (settings.screen && settings.screen->width > 0 && settings.screen->height > 0) {
        resolution = std::to_string(settings.screen->width) + "x" + std::to_string(settings.screen->height);
    }
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"fixed-layout", "true"},
        {"original-resolution", resolution},
        {"book-type", "comic"},
        {"primary-writing-mode", package.rightToLeft ? "horizontal-rl" : "horizontal-lr"},
        {"zero-gutter", "true"},
        {"zero-margin", "true"},
        {"orientation-lock", "none"},
    };
    std::vector<std::pair<std::string, std::string>> layout;
    for (const auto& [name, fallback] : defaults) {
        const auto found = package.metas.find(name);
        // A meta that is present but empty counts as missing, and bookResc applies the same test
        // so that RESC and header agree.
        const std::string value =
            found != package.metas.end() && !found->second.empty() ? found->second : fallback;
        if (!value.empty()) {
            layout.emplace_back(name, value);
        }
    }
    return layout;
}

// The RESC of the book: the package's metas, with the layout ones it lacks, and its spine, each
// page side in the form Kindles read ("page-spread-left", not "rendition:page-spread-left").
Bytes bookResc(const Package& package, const std::vector<std::pair<std::string, std::string>>& layout) {
    std::vector<RescMeta> metas = package.metaElements;
    // What the package already says is left in place, and a layout value is added only for a name
    // it lacks or leaves empty.
    for (const auto& [name, value] : layout) {
        if (!package.metas.contains(name) || package.metas.at(name).empty()) {
            metas.push_back({{{"name", name}, {"content", value}}, ""});
        }
    }
    RescSpine spine = package.spineElements;
    for (XmlAttributes& item : spine.items) {
        for (auto& [name, value] : item) {
            if (name == "properties") {
                // An itemref may hold several properties, so the search repeats until the prefix
                // is gone. Each erase removes one occurrence, which guarantees an end.
                for (std::size_t at; (at = value.find("rendition:page-spread-")) != std::string::npos;) {
                    value.erase(at, std::strlen("rendition:"));
                }
            }
        }
    }
    return rescRecord(metas, spine);
}

// The cover as the device's home-screen thumbnail is made (Cover::saveToKindle), for books
// whose package names a cover.
std::optional<Bytes> thumbnailRecord(const Package& package, const Azw3Settings& settings) {
    if (!package.cover) {
        return std::nullopt;
    }
    const Image thumbnail =
        contain(decodeImage(*package.cover), KINDLE_THUMBNAIL_BOX, ResampleFilter::Lanczos);
    JpegSettings jpeg;
    jpeg.quality = settings.thumbnailQuality;
    return encodeJpeg(thumbnail, jpeg);
}

// Where the records after the images are, counted from the first resource.
struct ResourcePlaces {
    std::size_t count = 0;  // every resource record: images, RESC, thumbnail
    std::uint32_t resc = 0;
    std::optional<std::uint32_t> thumbnail;
};

// The header's names and EXTH records: authors, title, identifier, layout, reading direction,
// cover and the creator readers expect. Returns the title.
std::string describeBook(const Package& package, const Azw3Settings& settings, const fs::path& output,
                         const std::vector<std::pair<std::string, std::string>>& layout,
                         const ResourcePlaces& places, Kf8Header& header) {
    // The job's ASIN goes first, then the package's identifier without its "urn:uuid:" prefix,
    // which is 9 characters long.
    std::string asin = settings.asin;
    if (asin.empty()) {
        asin = package.identifier;
        if (asin.starts_with("urn:uuid:")) {
            asin = asin.substr(9);
        }
    }
    // A package without a title takes the output file's name without its extension.
    const std::string title = package.title.empty() ? fs::path(output).stem().string() : package.title;
    header.fullName = title;
    // Derived from the ASIN, so converting the same book again keeps its id.
    header.uniqueId = stableId(asin);
    header.locale = mobiLocale(package.language);
    std::vector<ExthRecord>& exth = header.exth;
    for (const std::string& author : package.authors) {
        exth.push_back(exthText(EXTH_AUTHOR, author));
    }
    exth.push_back(exthText(EXTH_TITLE, title));
    if (!package.language.empty()) {
        exth.push_back(exthText(EXTH_LANGUAGE, package.language));
    }
    exth.push_back(exthText(EXTH_ASIN, asin));
    exth.push_back(exthText(EXTH_DOCUMENT_TYPE, settings.personalDocument ? "PDOC" : "EBOK"));
    static const std::map<std::string, std::uint32_t> LAYOUT_RECORDS = {
        {"fixed-layout", EXTH_FIXED_LAYOUT},
        {"original-resolution", EXTH_ORIGINAL_RESOLUTION},
        {"book-type", EXTH_BOOK_TYPE},
        {"orientation-lock", EXTH_ORIENTATION_LOCK},
        {"zero-gutter", EXTH_ZERO_GUTTER},
        {"zero-margin", EXTH_ZERO_MARGIN},
        {"primary-writing-mode", EXTH_WRITING_MODE},
    };
    for (const auto& [name, value] : layout) {
        // The table must know each name that kindleLayout can return, or at() throws; a new layout
        // entry has to be added in both places.
        exth.push_back(exthText(LAYOUT_RECORDS.at(name), value));
    }
    // As KindleGen does for the MOBI path: the package's word, whatever the pages hold.
    if (const auto regionMag = package.metas.find("region-mag");
        regionMag != package.metas.end() && regionMag->second == "true") {
        exth.push_back(exthText(EXTH_REGION_MAGNIFICATION, "true"));
    }
    if (package.rightToLeft) {
        exth.push_back(exthText(EXTH_PAGE_PROGRESSION, "rtl"));
    }
    if (package.cover) {
        // Zero is right because Assembly's constructor registers the cover before any page image.
        exth.push_back(exthNumber(EXTH_COVER_OFFSET, 0));
        exth.push_back(exthNumber(EXTH_HAS_FAKE_COVER, 0));
        exth.push_back(exthText(EXTH_COVER_URI, "kindle:embed:" + toBase32(1, 4)));
    }
    if (places.thumbnail) {
        exth.push_back(exthNumber(EXTH_THUMBNAIL_OFFSET, *places.thumbnail));
    }
    exth.push_back(exthNumber(EXTH_RESOURCE_COUNT, static_cast<std::uint32_t>(places.count)));
    exth.push_back(exthNumber(EXTH_RESC_OFFSET, places.resc));
    // The creator KindleGen 2.9 for Linux writes: readers take it for a KindleGen book.
    exth.push_back(exthNumber(EXTH_CREATOR_SOFTWARE, 201));
    exth.push_back(exthNumber(EXTH_CREATOR_MAJOR, 2));
    exth.push_back(exthNumber(EXTH_CREATOR_MINOR, 9));
    exth.push_back(exthText(EXTH_CREATOR_BUILD_TAG, "1028-0897292"));
    exth.push_back(exthNumber(EXTH_CREATOR_BUILD, 0));
    return title;
}

// Writes the book to output through output + ".part", so that output appears whole or not at
// all: the header and record list first, then every record, each image read once.
void writeBook(const fs::path& output, const std::string& name, std::uint32_t time,
               const std::vector<PalmRecord>& records, const std::stop_token& stop) {
    // The partial file lies next to the output, hence on the same file system, where a rename can
    // replace the old file in one step.
    const fs::path partial = output.string() + ".part";
    // Never through a link, and nothing removed that this did not open.
    UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot write " + output.string());
    }
    RemovedFile guard(partial);
    // The callback throws when a stop is requested, which leaves this function before the rename,
    // so an existing output is not touched.
    writePalmDatabase(out.get(), name, time, records, [&stop] { stopPoint(stop); });
    // Closing is checked because some write errors appear only then, and a damaged file must not
    // take the output's name.
    if (!out.close()) {
        throw std::system_error(errno, std::generic_category(), "Cannot write " + output.string());
    }
    fs::rename(partial, output);
    // Released after the rename, so that a rename that fails still leaves the guard in charge of
    // the partial file.
    guard.release();
}

}  // namespace

void writeAZW3(const fs::path& volume, const fs::path& output, const Azw3Settings& settings) {
    const Package package = readPackage(volume);
    if (package.spine.empty()) {
        throw UserWarning("The book has no pages.");
    }
    // Read before the Assembly exists because buildTextFlow needs all target offsets up front; a
    // page without a body also fails here, before any image is looked at.
    SpineDocuments spine = readSpine(package, settings.stop);
    Assembly assembly(package);
    const TextFlow flow = buildTextFlow(package, assembly, std::move(spine));
    const ChapterIndex chapters = buildChapterIndex(package, assembly, flow);
    const auto layout = kindleLayout(package, settings);
    // The order in trailing must match places: the RESC first, then the thumbnail.
    std::vector<Bytes> trailing{bookResc(package, layout)};
    // Valid only after buildTextFlow, which is when the last image has been registered. The RESC
    // comes right after the images, so its place equals their number.
    ResourcePlaces places{assembly.resources().size() + 1,
                          static_cast<std::uint32_t>(assembly.resources().size()), std::nullopt};
    if (std::optional<Bytes> thumbnail = thumbnailRecord(package, settings)) {
        // The thumbnail takes the old count as its place, and the count then includes it.
        places.thumbnail = static_cast<std::uint32_t>(places.count++);
        trailing.push_back(std::move(*thumbnail));
    }
    Kf8Header header;
    // Fills the header's record numbers and lengths, which recordZero needs, so it has to run
    // before record 0 is made.
    std::vector<PalmRecord> records = buildRecords(assembly, flow, chapters, std::move(trailing), header);
    const std::string title = describeBook(package, settings, output, layout, places, header);
    records[0] = PalmRecord::of(recordZero(header));

    // A time given in the settings replaces the clock, so the stored date does not depend on when
    // the book is made.
    const std::uint32_t time = settings.time.value_or(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    writeBook(output, databaseName(title), time, records, settings.stop);
}
}  // namespace ikm

/*
 * Turns a volume folder whose images are already in OEBPS/Images into the contents of an EPUB.
 * buildEPUB makes the Text folder and style sheet, saves the cover, then walks the images, writing
 * one page document per shown image and collecting a page list and one chapter per folder. For an
 * unsplit book, bookmarkChapters may replace those chapters with ones taken from the bookmarks.
 * The NCX, NAV and OPF are written last because they need the finished lists.
 */
#include "packaging/epub.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "image/cover.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/file_tree.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// One CSS rule. The declarations are a list of pairs, not a map, so they are written in the order
// given.
struct Rule {
    std::string selector;
    std::vector<std::pair<std::string, std::string>> declarations;
};

// Built on the first call and shared afterwards. Side-by-side panels are 49.5% wide, so a pair
// takes up 99% of the width and does not collide.
const std::vector<Rule>& panelViewRules() {
    static const std::vector<Rule> rules = {
        {"#PV",
         {{"position", "absolute"}, {"width", "100%"}, {"height", "100%"}, {"top", "0"}, {"left", "0"}}},
        {"#PV-T", {{"top", "0"}, {"width", "100%"}, {"height", "50%"}}},
        {"#PV-B", {{"bottom", "0"}, {"width", "100%"}, {"height", "50%"}}},
        {"#PV-L", {{"left", "0"}, {"width", "49.5%"}, {"height", "100%"}, {"float", "left"}}},
        {"#PV-R", {{"right", "0"}, {"width", "49.5%"}, {"height", "100%"}, {"float", "right"}}},
        {"#PV-TL", {{"top", "0"}, {"left", "0"}, {"width", "49.5%"}, {"height", "50%"}, {"float", "left"}}},
        {"#PV-TR", {{"top", "0"}, {"right", "0"}, {"width", "49.5%"}, {"height", "50%"}, {"float", "right"}}},
        {"#PV-BL",
         {{"bottom", "0"}, {"left", "0"}, {"width", "49.5%"}, {"height", "50%"}, {"float", "left"}}},
        {"#PV-BR",
         {{"bottom", "0"}, {"right", "0"}, {"width", "49.5%"}, {"height", "50%"}, {"float", "right"}}},
        {".PV-P",
         {{"width", "100%"},
          {"height", "100%"},
          {"top", "0"},
          {"position", "absolute"},
          {"display", "none"}}},
    };
    return rules;
}

void appendRule(std::string& css, const Rule& rule) {
    css += rule.selector + " {\n";
    for (const auto& [property, value] : rule.declarations) {
        css += property + ": " + value + ";\n";
    }
    css += "}\n";
}

// The page's source: its stem up to the page marker (the whole stem when it has none).
std::string sourceKey(const PageRecord& record) {
    // The last marker counts, so a source name that contains the marker text itself is not cut
    // short. "ikm-0001-ikm-x.jpg" gives "ikm-0001".
    const std::string stem = fs::path(record.file).stem().string();
    const std::size_t marker = stem.rfind("-ikm-");
    // The folder is part of the key so that pages with the same name in two chapters stay separate
    // sources.
    return record.folder.lexically_normal().generic_string() + "/" +
           (marker == std::string::npos ? stem : stem.substr(0, marker));
}

// Mirrors the image folder's place below Images under Text: OEBPS/Images/a/b becomes
// OEBPS/Text/a/b. For Images itself the relative path is ".", which is skipped, leaving
// OEBPS/Text. The folder must lie inside Images, as a ".." part would be appended like any other.
fs::path textFolderOf(const fs::path& oebps, const fs::path& imageFolder) {
    const fs::path rel =
        imageFolder.lexically_normal().lexically_relative((oebps / "Images").lexically_normal());
    fs::path text = oebps / "Text";
    for (const fs::path& part : rel) {
        if (!part.empty() && part != ".") {
            text /= part;
        }
    }
    return text;
}

}  // namespace

std::string styleSheet(const Options& options) {
    std::string css;
    appendRule(css, {"@page", {{"margin", "0"}}});
    appendRule(css, {"body", {{"display", "block"}, {"margin", "0"}, {"padding", "0"}}});
    if (options.kindle_scribe_azw3) {
        appendRule(css, {"img", {{"display", "block"}}});
    }
    // The panel rules need both conditions: a Kindle target and panel view switched on.
    if (options.iskindle && options.panelview) {
        for (const Rule& rule : panelViewRules()) {
            appendRule(css, rule);
        }
    }
    return css;
}

std::vector<ChapterEntry> bookmarkChapters(const fs::path& oebps, const std::vector<PageRecord>& filelist,
                                           const std::vector<std::pair<int, std::string>>& bookmarks,
                                           ChapterNames& chapternames) {
    // First file-list entry of every source page. Pages of one source sort next to each other.
    std::vector<std::size_t> starts;
    std::string previous;
    // Bookmarks count source pages from 0, while one source may have become several images. With
    // files ikm-0001-ikm-a, ikm-0001-ikm-b and ikm-0002-ikm-a, starts is {0, 2}, and bookmark 1
    // leads to entry 2. Only neighbours are compared, so the list must keep the images of one
    // source together.
    for (std::size_t i = 0; i < filelist.size(); ++i) {
        std::string key = sourceKey(filelist[i]);
        if (i == 0 || key != previous) {
            starts.push_back(i);
        }
        previous = std::move(key);
    }
    std::vector<ChapterEntry> chapters;
    std::set<std::size_t> taken;
    for (const auto& [page, text] : bookmarks) {
        // The sign is tested before the cast, which would turn a negative page into a huge index.
        // Bookmarks outside the book are dropped silently.
        if (page < 0 || static_cast<std::size_t>(page) >= starts.size()) {
            continue;
        }
        const std::size_t index = starts[static_cast<std::size_t>(page)];
        // When several bookmarks name the same page, the first one listed wins and the later
        // titles are not used.
        if (!taken.insert(index).second) {
            continue;  // one navigation point per page
        }
        const PageRecord& record = filelist[index];
        chapters.push_back({textFolderOf(oebps, record.folder), record.file});
        // The title is stored under the bare file name, replacing one already there; the caller
        // passes the same table on to the NCX and NAV.
        chapternames[record.file] = text;
    }
    return chapters;
}

std::optional<std::string> buildEPUB(const Options& options, const JobState& book, const EpubVolume& volume,
                                     Reporter& reporter) {
    const fs::path& path = volume.path;
    // The table belongs to the caller and must exist even when it is empty; bookmark titles are
    // added to it.
    ChapterNames& chapternames = *volume.chapterNames;
    const fs::path oebps = path / "OEBPS";
    const fs::path images = oebps / "Images";
    const fs::path text = oebps / "Text";
    // create_directory returns false for a folder that is already there, so a second run over the
    // same volume stops here instead of mixing old and new pages.
    if (!fs::create_directory(text)) {
        throw std::runtime_error("Folder exists already: " + text.string());
    }
    writeText(text / "style.css", styleSheet(options));

    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> warning;
    if (volume.cover) {
        // A warning from saving the cover does not stop the build; it is handed back once the book
        // is complete.
        warning = volume.cover->save_to_epub(images / "cover.jpg", volume.volumeNumber, volume.volumeCount);
    }
    dot_clean(path);

    std::vector<ChapterEntry> chapters;
    std::vector<PageRecord> filelist;
    for (const WalkEntry& folder : walkTree(images)) {
        // Reset for each folder, so the first page shown from a folder opens its chapter. A folder
        // with nothing to show gets no chapter.
        bool chapterStarted = false;
        for (const std::string& file : folder.filenames) {
            if (file == "cover.jpg" || file.find("below") != std::string::npos) {
                continue;  // the lower half of a tall page is shown with its upper half
            }
            if (!chapterStarted) {
                chapters.push_back({textFolderOf(oebps, folder.folder), file});
                chapterStarted = true;
            }
            // Checked before each page, so a stop request takes effect without waiting for the
            // rest of the book.
            if (volume.stop.stop_requested()) {
                throw UserWarning("Conversion interrupted.");
            }
            std::optional<std::string> lower;
            // The last "above" in the name is exchanged for "below", both five letters long:
            // "x-above.jpg" is paired with "x-below.jpg". Other pages pass an empty lower.
            if (const std::size_t above = file.rfind("above"); above != std::string::npos) {
                lower = std::string(file).replace(above, 5, "below");
            }
            filelist.push_back(
                buildHTML(options, book.imgMetadata, folder.folder, file, folder.folder / file, lower));
        }
    }
    reporter.consoleLine("buildHTML: " + secondsText(secondsSince(start)) + " seconds");

    // What the documents show of the book. A split book's bookmarks count pages of the whole
    // book, so its volumes keep the folder chapters.
    JobState shown;
    shown.title = book.title;
    shown.uuid = book.uuid;
    shown.authors = book.authors;
    shown.summary = book.summary;
    // A count of 0 marks a book that was not split.
    if (volume.volumeCount == 0) {
        shown.comicinfo_chapters = book.comicinfo_chapters;
    }
    if (!shown.comicinfo_chapters.empty()) {
        std::vector<ChapterEntry> marked =
            bookmarkChapters(oebps, filelist, shown.comicinfo_chapters, chapternames);
        // Bookmarks that all miss the book leave the folder chapters: a navigation list needs an entry.
        if (!marked.empty()) {
            chapters = std::move(marked);
        }
    }
    // Both navigation documents get the same chapters and names, after any bookmarks have been
    // applied, so they agree with each other.
    buildNCX(path, shown, chapters, chapternames);
    buildNAV(path, shown, chapters, chapternames);
    buildOPF(path, options, shown, filelist, volume.source, volume.cover != nullptr);
    return warning;
}

}  // namespace ikm

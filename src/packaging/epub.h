#pragma once
// Assembly of one unpacked EPUB volume: style sheet, cover, page documents, chapters,
// navigation and package documents. The folder is packed afterwards with makeZIP(…, true).
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "options/job_state.h"
#include "options/options.h"
#include "packaging/epub_package.h"
#include "startup/shared/reporter.h"

namespace ikm {

class Cover;

// The style sheet of a volume: @page and body always, img for Kindle Scribe AZW3, the Panel
// View rules for Kindle output with panelview.
std::string styleSheet(const Options& options);

// Chapter starts of the book from its ComicInfo bookmarks ((page, text) pairs, pages counted
// from 0 over the source's pages in reading order). Every source page may have become several
// entries of filelist (split spread halves, whole spread); an entry's source page is its image
// stem before the "-ikm-" marker. A bookmark lands on the first entry of its source page; one
// outside the book, or on a page that already starts a chapter, is skipped. Adds page file
// name -> bookmark text to chapternames.
std::vector<ChapterEntry> bookmarkChapters(const std::filesystem::path& oebps,
                                           const std::vector<PageRecord>& filelist,
                                           const std::vector<std::pair<int, std::string>>& bookmarks,
                                           ChapterNames& chapternames);

// One volume to assemble.
struct EpubVolume {
    std::filesystem::path path;  // the volume folder, holding OEBPS/Images with the processed pages
    // Sanitised folder name -> source folder name; bookmark texts are added. Required.
    ChapterNames* chapterNames = nullptr;
    int volumeNumber = 0;          // from 1 when the book was split; 0: one volume
    int volumeCount = 0;           // volumes of the book when it was split, else 0
    std::shared_ptr<Cover> cover;  // none: the book has no cover
    std::filesystem::path source;  // the conversion's source (a ".pdf" starts the spine on the other side)
    std::stop_token stop;          // the job's stop: checked per page document
};

// Turns volume.path (pages in chapter folders or not) into an unpacked EPUB:
// - OEBPS/Text (must not exist yet) with style.css and one page document per page;
// - OEBPS/Images/cover.jpg from the cover, labelled volumeNumber/volumeCount when the book
//   was split;
// - OEBPS/toc.ncx, OEBPS/nav.xhtml, OEBPS/content.opf and META-INF/container.xml, titled
//   book.title, with book.uuid.
// Every folder with a page starts a chapter, in natural order; in a book of one volume the
// bookmarks of book.comicinfo_chapters replace them.
// Reports "buildHTML: " + seconds + " seconds". Returns the cover's warning, if any. Failures
// (existing Text folder, unreadable image, cover not saved) propagate; a requested
// volume.stop ends it with UserWarning "Conversion interrupted.".
std::optional<std::string> buildEPUB(const Options& options, const JobState& book, const EpubVolume& volume,
                                     Reporter& reporter);

}  // namespace ikm

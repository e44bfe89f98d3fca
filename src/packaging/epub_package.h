#pragma once
// Navigation and package documents of an EPUB volume: toc.ncx, nav.xhtml, content.opf and
// META-INF/container.xml, and the page-spread side of every spine entry.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "options/job_state.h"
#include "options/options.h"
#include "packaging/epub_page.h"

namespace ikm {

// Sanitised chapter-folder name -> its name in the source; with bookmarks also page image file
// name -> bookmark text.
using ChapterNames = std::map<std::string, std::string>;

// A chapter start: its folder (OEBPS/Text or a folder below it) and the image file name of its
// first page.
struct ChapterEntry {
    std::filesystem::path folder;
    std::string file;
    friend bool operator==(const ChapterEntry&, const ChapterEntry&) = default;
};

// One label per chapter. bookmarks: the entry of the page's file name; otherwise the entry of
// a chapter folder's name (the folder's own name when it has none); chapters directly in Text
// carry the current label, starting with title. A bookmark page without an entry falls back to
// the folder rules.
std::vector<std::string> chapterLabels(const std::string& title, const std::vector<ChapterEntry>& chapters,
                                       const ChapterNames& chapternames, bool bookmarks);

// Spine side of every page ("left", "right" or "center"), from the marker in each image file
// stem ("-ikm-x" ordinary, "-ikm-b"/"-ikm-c" halves of a split spread, "-ikm-a"/"-ikm-d" whole
// spread; pages without a marker alternate). The first side is "left" ("right" for
// righttoleft), switched for a PDF source and again for spreadshift. Runs of ordinary pages are
// then re-sided backwards from the next spread so that its halves face each other.
std::vector<std::string> pageSpreads(const std::vector<std::string>& stems, bool righttoleft, bool pdfSource,
                                     bool spreadshift);

// Attribute text of one spine entry for side: Kindle `linear="yes" properties="page-spread-…"`,
// every other profile `properties="rendition:page-spread-…"`.
std::string pageSpreadProperty(bool iskindle, const std::string& side);

// Document texts. oebps is the volume's OEBPS folder: record and chapter folders are written
// relative to it. book gives the volume's title and identifier, the authors and the summary;
// bookmarks are in use when book.comicinfo_chapters is not empty.
std::string ncxDocument(const std::filesystem::path& oebps, const JobState& book,
                        const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames);
std::string navDocument(const std::filesystem::path& oebps, const JobState& book,
                        const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames);
// modified: the dcterms:modified time (UTC, whole seconds). originalpath: the conversion's
// source, whose ".pdf" ending shifts the first spine side.
std::string opfDocument(const std::filesystem::path& oebps, const Options& options, const JobState& book,
                        const std::vector<PageRecord>& filelist, const std::filesystem::path& originalpath,
                        bool hasCover, std::chrono::system_clock::time_point modified);
std::string containerDocument();

// Write dstdir/OEBPS/toc.ncx and dstdir/OEBPS/nav.xhtml (dstdir: the volume folder).
void buildNCX(const std::filesystem::path& dstdir, const JobState& book,
              const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames);
void buildNAV(const std::filesystem::path& dstdir, const JobState& book,
              const std::vector<ChapterEntry>& chapters, const ChapterNames& chapternames);
// Writes dstdir/OEBPS/content.opf (modified now), then creates dstdir/META-INF and writes its
// container.xml. Throws std::runtime_error when META-INF exists already.
void buildOPF(const std::filesystem::path& dstdir, const Options& options, const JobState& book,
              const std::vector<PageRecord>& filelist, const std::filesystem::path& originalpath,
              bool hasCover);

}  // namespace ikm

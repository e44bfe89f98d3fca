#pragma once
// Assembly of one unpacked EPUB volume: style sheet, cover, page documents, chapters,
// navigation and package documents. The folder is packed afterwards with makeZIP(…, true).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packaging/epub_package.h"
#include "pipeline/job.h"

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

// Turns the volume folder path (holding OEBPS/Images with the processed pages, in chapter
// folders or not) into an unpacked EPUB:
// - OEBPS/Text (must not exist yet) with style.css and one page document per page;
// - OEBPS/Images/cover.jpg from cover (none when null), labelled tomenumber/len_tomes when the
//   book was split (tomenumber 0: one volume);
// - OEBPS/toc.ncx, OEBPS/nav.xhtml, OEBPS/content.opf and META-INF/container.xml, titled
//   job.options.title, with job.options.uuid.
// Every folder with a page starts a chapter, in natural order; without ischunked the
// bookmarks of job.options.comicinfo_chapters replace them (ischunked empties that list).
// chapternames: sanitised folder name -> source folder name; bookmark texts are added.
// originalpath: the conversion's source (a ".pdf" source starts the spine on the other side).
// Appends (cover, uuid) to job.options.covers and prints job_progress + "buildHTML: " +
// seconds + " seconds". Failures (existing Text folder, unreadable image, cover not saved)
// propagate.
void buildEPUB(Job& job, const std::filesystem::path& path, ChapterNames& chapternames, int tomenumber,
               bool ischunked, const std::shared_ptr<Cover>& cover, const std::filesystem::path& originalpath,
               const std::string& job_progress = "", int len_tomes = 0);

}  // namespace ikm

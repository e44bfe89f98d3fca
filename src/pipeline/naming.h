#pragma once
// What a book is called inside (title, authors, summary, bookmarks) and where its files go.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "options/job_state.h"
#include "options/options.h"

namespace ikm {

namespace fs = std::filesystem;

// A source as a job names it: without trailing backslashes, then without trailing slashes
// ("/" itself stays).
std::string withoutTrailingSeparators(std::string source);

// Sets book.title, authors, summary and comicinfo_chapters from the user's values in options, the
// ComicInfo.xml at the top of path (the page folder; the file is deleted afterwards, also when
// it cannot be read) and, for a ".pdf" source, the PDF's document information. source is the
// source path (a folder or a file) without trailing separators.
void getMetadata(const Options& options, JobState& book, const fs::path& path, const fs::path& source);

// The output path for one volume of srcpath: wantedname is options.output (empty for beside the
// source), ext the extension with its dot (".epub", ".cbz", ".pdf"; Kobo EPUBs get ".kepub.epub"
// unless noKepub), tomenumber the volume suffix (" 2", empty for a single volume). Returns a path
// of no existing file ("_ikm0", "_ikm1"... before the extension when needed).
// This function, bookFolder and outputCandidates only look: they create no folder and never
// throw std::filesystem::filesystem_error (an unplugged or missing output folder gives a name
// in it all the same; makeOutputFolder is the step that makes and checks it).
fs::path getOutputFilename(const Options& options, const std::string& srcpath, const std::string& wantedname,
                           std::string ext, const std::string& tomenumber);

// The folder a volume's book of this source goes to (outputCandidates' folder for the book's
// own extension: .cbz, .pdf, .azw3, else .epub). Safe on any thread, for any folder.
fs::path bookFolder(const Options& options, const std::string& srcpath);

// Checks, before any work, that the books of a job can be written where options.output
// says (empty: beside the source, which the start-up write test covers): a wanted file name
// needs an existing folder that takes a new file; a wanted folder must be one (or be
// creatable, its parent existing) and take a new file. Throws UserWarning("The output folder
// <path> is not usable: <reason>.") otherwise. Creates nothing that stays.
void checkOutputFolder(const Options& options);

// Makes the wanted output folder of options.output for srcpath's books (bookFolder; one level)
// when it is missing, just before the first book is written. Throws UserWarning with
// checkOutputFolder's texts when it is missing and cannot be made, or is not usable.
void makeOutputFolder(const Options& options, const std::string& srcpath);

// The names getOutputFilename would try for one volume, in order: the plain name first, then
// "_ikm0", "_ikm1"... before the extension.
std::function<fs::path(unsigned)> outputCandidates(const Options& options, const std::string& srcpath,
                                                   const std::string& wantedname, std::string ext,
                                                   const std::string& tomenumber);

// Pads text with leading zeros to at least width characters; the zeros go after a leading
// "+" or "-" ("-1" to width 3 gives "-01").
std::string zfill(const std::string& text, std::size_t width);

}  // namespace ikm

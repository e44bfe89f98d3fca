#pragma once
// Where a book's files go and what they are called.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "options/options.h"

namespace ikm {

namespace fs = std::filesystem;

// A source's own name: a folder's name, or a file's name without its last extension.
std::string sourceName(const fs::path& source);

// A source as a job names it: without trailing backslashes, then without trailing slashes
// ("/" itself stays).
std::string withoutTrailingSeparators(std::string source);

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

// The names one volume's book of srcpath may take, in order: the plain name first, then "_ikm0",
// "_ikm1"... before the extension (a book takes the first that names no file yet, placeAsNewFile).
// wantedname is options.output (empty for beside the source), ext the extension with its dot
// (".epub", ".cbz", ".pdf"; Kobo EPUBs get ".kepub.epub" unless noKepub), tomenumber the
// volume suffix (" 2", empty for a single volume).
// An AZW3 job's wanted file name (".azw3", ".mobi" or ".epub") names a pair with one stem: the
// EPUB (".epub") is that stem + ".epub", the Kindle book (".azw3") the wanted name itself, or
// the stem + ".azw3" when the wanted name is the EPUB's; the candidates of both keep one stem.
// This function and bookFolder only look: they create no folder and never throw
// std::filesystem::filesystem_error (an unplugged or missing output folder gives a name in it
// all the same; makeOutputFolder is the step that makes and checks it).
std::function<fs::path(unsigned)> outputCandidates(const Options& options, const std::string& srcpath,
                                                   const std::string& wantedname, std::string ext,
                                                   const std::string& tomenumber);

}  // namespace ikm

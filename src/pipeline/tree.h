#pragma once
// Normalisation of the page tree in a work folder (OEBPS/Images): only images remain, pages get
// short names in reading order, chapter folders get safe names.
#include <filesystem>
#include <map>
#include <string>

#include "pipeline/job.h"

namespace ikm {

namespace fs = std::filesystem;

// New chapter-folder name -> the folder's name in the source (one flat table for the tree).
using ChapterNames = std::map<std::string, std::string>;

// Deletes stray system files and every file whose extension is not an image type, then every
// folder left empty (filetree itself too). Throws UserWarning("No images detected, nested archives
// are not supported.") when the folder holding filetree is empty afterwards.
void removeNonImages(const fs::path& filetree);

// Opens the header of every image below tmppath (the page folder); orgpath is the source path,
// used in messages. Reports the warnings about sources made by this program and about small
// images (a console line, message rows, an empty row) and adds their lines to job.state.warnings. A zero-byte
// or unreadable image deletes workfolder with its contents and throws a fault (std::runtime_error, not
// UserWarning) whose text contains " is corrupted.".
void detectSuboptimalProcessing(Job& job, const fs::path& tmppath, const fs::path& orgpath,
                                const fs::path& workfolder);

struct SanitizedTree {
    ChapterNames chapterNames;
    fs::path cover;  // the new path of the first page in reading order; empty without pages
};

// Renames every file to prefix + "-" + a page number of at least four digits + its lower-case
// extension, numbered over the whole tree in reading order (files of a folder in OS order before
// its sub-folders, sub-folders in OS order), and gives chapter folders safe names for format
// ("CBZ" keeps naturally sorted names). A top chapter folder never takes, in any letter case, the
// name of an entry the book writes beside it ("ComicInfo.xml" in a CBZ; "cover.jpg" and
// "style.css" in an EPUB): like a name already taken, it gets "A" appended. Nor does a chapter
// folder at any level keep or take, in any letter case, a name of the form of a page of prefix
// (prefix + "-" + four or more digits, bare, with an image extension, or with a further "-" part
// before it, as the page stage's pages have): it gets "A" appended, so that no page is renamed,
// made or moved onto a folder and no folder and file differ only in letter case. No page is lost
// when source names already look like page names.
SanitizedTree sanitizeTree(const fs::path& filetree, const std::string& format,
                           const std::string& prefix = "ikm");

// The new name of one chapter folder: a slug unless format is "CBZ", and the first two numbers
// padded to four digits unless naturallySorted.
std::string sanitizedFolderName(const std::string& name, const std::string& format, bool naturallySorted);

// Moves every file below filetree to its top and removes all sub-folders. Names must be unique
// across the tree; a clash throws std::runtime_error rather than overwrite a page.
void flattenTree(const fs::path& filetree);

}  // namespace ikm

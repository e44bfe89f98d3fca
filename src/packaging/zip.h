#pragma once
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "startup/shared/reporter.h"

namespace ikm {

// An entry written from memory.
struct ZipText {
    std::string name;
    std::string content;
};

// Packs the contents of basedir into zipfilename + ".zip" (made absolute) with the built-in
// writer and returns that path. Entries are the regular files below basedir, top-down in
// listing order, named by their path relative to basedir with "/"; page images (the image
// extensions) are stored, everything else deflated. isepub: "mimetype" first and stored.
// Entry names are UTF-8: a file or folder name that is not is read as code page 437, and one
// that would then repeat a sibling's name, or at the top take (in any letter case) the name of
// an entry the archive adds itself, gets "A" appended until it is unique.
// Reports "makeZIP time: " + seconds + " seconds". Throws on I/O errors. A stop request ends
// the writing with UserWarning "Conversion interrupted." and no archive left behind.
std::string makeZIP(const std::filesystem::path& zipfilename, const std::filesystem::path& basedir,
                    Reporter& reporter, bool isepub = false, std::stop_token stop = {});

// A CBZ: the pages below the images folder as makeZIP packs them, then comicInfo as the
// deflated entry "ComicInfo.xml".
std::string makeCBZ(const std::filesystem::path& zipfilename, const std::filesystem::path& images,
                    const std::string& comicInfo, Reporter& reporter, std::stop_token stop = {});

}  // namespace ikm

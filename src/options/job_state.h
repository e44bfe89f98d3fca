#pragma once
// What a job learns while it runs, kept beside its resolved (and then unchanging) Options.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ikm {

// Page file name -> its flags ("Rotated", "BlackBackground").
using PageFlags = std::map<std::string, std::vector<std::string>>;

struct JobState {
    // The book's title from the user, ComicInfo.xml or the PDF; while a volume is written, that
    // volume's title (baseTitle keeps the book's).
    std::string title;
    std::string baseTitle;
    std::vector<std::string> authors;
    std::string summary;
    // ComicInfo bookmarks: (source page counted from 0, text).
    std::vector<std::pair<int, std::string>> comicinfo_chapters;
    PageFlags imgMetadata;
    // The identifier of the volume being written (a version 4 UUID text).
    std::string uuid;
    // Warnings about the source, in the order they were reported.
    std::vector<std::string> warnings;
};

}  // namespace ikm

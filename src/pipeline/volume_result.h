#pragma once
// What makeBook hands on for each volume it wrote, and how it tells of files it puts in place.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ikm {

class Cover;

// One volume that makeBook wrote.
struct VolumeResult {
    std::filesystem::path path;         // the book file (for MOBI the EPUB the MOBI is made from)
    std::string uuid;                   // the volume's identifier (EPUB identifier, EXTH 113)
    std::shared_ptr<Cover> cover;       // shared by the volumes of a book; none for CBZ, PDF, webtoon
    std::vector<std::string> warnings;  // raised while this volume was written (job-wide ones: JobState)
};

// Told of every file the moment it is put or claimed under a final name (each volume's book, a
// kept EPUB, the name claimed for a MOBI, the patched MOBI), so that a front end that ends the
// job meanwhile can take them away again.
using OutputPlaced = std::function<void(const std::filesystem::path&)>;

}  // namespace ikm

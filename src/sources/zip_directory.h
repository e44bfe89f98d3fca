#pragma once
// What a ZIP file's central directory declares, read without unpacking anything: the numbers
// an archive is weighed by before any tool runs.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

namespace ikm {

struct ZipDirectory {
    std::uint64_t entries = 0;  // as declared by the end record
    std::uint64_t total = 0;    // uncompressed bytes of every entry, saturated at the maximum
    bool overlapping = false;   // two entries claim the same bytes of the file
    bool links = false;         // an entry carries the Unix mode of a symbolic link
};

// The central directory of a ZIP file, as the tools that trust it (unar) would unpack it; the
// overlap catches the overlapping-entry bomb (hundreds of entries over one stream). None when
// the file has no readable central directory. When it declares more than maxEntries entries,
// only `entries` is filled and the directory is not read.
std::optional<ZipDirectory> readZipDirectory(
    const std::filesystem::path& file, std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max());

// True when the file begins with a ZIP local header.
bool startsLikeZip(const std::filesystem::path& file);

}  // namespace ikm

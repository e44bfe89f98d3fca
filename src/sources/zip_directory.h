#pragma once
// What a ZIP file's central directory declares, read without unpacking anything: the numbers
// an archive is weighed by before any tool runs, and the records our own reader unpacks by.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

struct ZipDirectory {
    std::uint64_t entries = 0;  // as declared by the end record
    std::uint64_t total = 0;    // uncompressed bytes of every entry, saturated at the maximum
    bool overlapping = false;   // two entries claim the same bytes of the file
    bool links = false;         // an entry carries the Unix mode of a symbolic link
};

// One central-directory record, its ZIP64 values filled in.
struct ZipRecord {
    std::string name;   // the stored bytes, in no particular encoding
    std::string extra;  // the central extra field
    unsigned host = 0;  // the system that made the entry (upper byte of "version made by")
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t disk = 0;  // where the entry starts, of a split archive
    std::uint32_t external = 0;
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
    std::uint64_t offset = 0;  // of the local header in the file (a self-extractor's stub counted)
};

// The central directory with every record read.
struct ZipCentral {
    ZipDirectory directory;
    std::vector<ZipRecord> records;  // fewer than directory.entries when a record is damaged
    std::uint64_t shift = 0;         // bytes before the archive (a self-extractor's stub)
    bool split = false;              // the end record names other disks
    bool exactEnd = false;           // the end record and its comment end the file
};

// The central directory of a ZIP file, as the tools that trust it (unar) would unpack it; the
// overlap catches the overlapping-entry bomb (hundreds of entries over one stream). None when
// the file has no readable central directory. When it declares more than maxEntries entries,
// only `entries` is filled and the directory is not read.
std::optional<ZipDirectory> readZipDirectory(
    const std::filesystem::path& file, std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max());
// The same with the records read up to the first damaged one; none past maxEntries.
std::optional<ZipCentral> readZipCentral(const std::filesystem::path& file, std::uint64_t maxEntries);

// The little-endian number of `bytes` bytes at `at` of d, as every ZIP field is stored.
std::uint64_t zipLittle(std::string_view d, std::size_t at, int bytes);

// True when the file begins with a ZIP local header.
bool startsLikeZip(const std::filesystem::path& file);

}  // namespace ikm

/*
 * Reads a ZIP file from its end: the end record is searched for in the last bytes, replaced by its
 * ZIP64 counterpart where needed, and then leads to the central directory, which is loaded whole
 * and walked record by record. One pass fills both the summary (total, links, overlap) and the
 * records, so the two public readers share readCentral and differ in what they return and in how
 * they treat too many entries. Numbers taken from the file are checked or saturated before they
 * serve as lengths or positions in the directory.
 */
#include "sources/zip_directory.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
// Host systems whose external attributes hold a Unix mode in their upper half.
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned HOST_MACOS = 19;
constexpr std::uint64_t MODE_TYPE = 0170000;
constexpr std::uint64_t MODE_LINK = 0120000;

// The span of the file one entry claims, kept apart from the records so that it can be sorted by
// offset while they stay in directory order.
struct ZipEntry {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;  // of the local header and the compressed data, at least
};

// Sizes come from the file: a sum that would wrap stays at the maximum, so that it still
// counts as too large and still overlaps whatever follows.
std::uint64_t saturatedSum(std::uint64_t a, std::uint64_t b) { return a > MAX - b ? MAX : a + b; }

std::string readRange(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // An earlier read that hit the end of the file leaves the stream failed, and seekg would then
    // do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    // A short read gives a shorter string, so callers can tell by its size that bytes are missing.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

}  // namespace

// Goes from the highest byte down, shifting as it goes: the bytes 34 12 (hex) give 0x1234. Nothing
// is checked here, so the caller must know that at + bytes lies within d.
std::uint64_t zipLittle(std::string_view d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

namespace {

// Reads the end records and, unless the count passes maxEntries, every record. `tooMany` tells
// the caller that only the count was read.
std::optional<ZipCentral> readCentral(const fs::path& file, std::uint64_t maxEntries, bool& tooMany) {
    tooMany = false;
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!in || ec || size < 22) {
        return std::nullopt;
    }
    // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within
    // the last 65557 bytes. For a file of 100000 bytes the search covers everything from 34443 on.
    const std::uint64_t tailStart = size > 65557 ? size - 65557 : 0;
    const std::string tail = readRange(in, tailStart, size - tailStart);
    std::size_t eocd = std::string::npos;
    // Searched backwards, so the signature nearest the end wins. The position is unsigned: the
    // loop has to leave at 0 before --at would wrap.
    for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 : 0;; --at) {
        if (tail.compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
        if (at == 0) {
            break;
        }
    }
    if (eocd == std::string::npos) {
        return std::nullopt;
    }
    ZipCentral central;
    std::uint64_t count = zipLittle(tail, eocd + 10, 2);
    std::uint64_t cdSize = zipLittle(tail, eocd + 12, 4);
    std::uint64_t cdOffset = zipLittle(tail, eocd + 16, 4);
    // Split means a disk number other than 0, or fewer entries on this disk than in the whole
    // archive.
    central.split = zipLittle(tail, eocd + 4, 2) != 0 || zipLittle(tail, eocd + 6, 2) != 0 ||
                    zipLittle(tail, eocd + 8, 2) != count;
    central.exactEnd = eocd + 22 + zipLittle(tail, eocd + 20, 2) == tail.size();
    const std::uint64_t eocdPos = tailStart + eocd;
    std::uint64_t cdEnd = eocdPos;
    // A field of all ones says that the real value is in the ZIP64 end record. Its locator takes
    // the 20 bytes right before the end record, and eocd >= 20 keeps the subtraction from
    // wrapping.
    if ((count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20 &&
        tail.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
        const std::uint64_t record = zipLittle(tail, eocd - 20 + 8, 8);
        const std::string z64 = readRange(in, record, 56);
        if (z64.size() < 56 || z64.compare(0, 4, "PK\x06\x06") != 0) {
            return std::nullopt;
        }
        count = zipLittle(z64, 32, 8);
        cdSize = zipLittle(z64, 40, 8);
        cdOffset = zipLittle(z64, 48, 8);
        central.split =
            zipLittle(z64, 16, 4) != 0 || zipLittle(z64, 20, 4) != 0 || zipLittle(z64, 24, 8) != count;
        // With ZIP64 the directory ends where this record starts, not at the ordinary end record.
        cdEnd = record;
    }
    central.directory.entries = count;
    if (count > maxEntries) {
        tooMany = true;
        return central;
    }
    // Data before the archive (a self-extractor) shifts every offset by the same amount.
    if (cdSize > cdEnd || cdOffset > cdEnd - cdSize || cdSize > (256ull << 20)) {
        return std::nullopt;
    }
    // The directory really starts at cdEnd - cdSize but is declared at cdOffset: with cdEnd 1500,
    // cdSize 200 and cdOffset 1000 the shift is 300. The checks above keep this from going below
    // zero.
    const std::uint64_t shift = cdEnd - cdSize - cdOffset;
    central.shift = shift;
    const std::string cd = readRange(in, cdEnd - cdSize, cdSize);
    ZipDirectory& directory = central.directory;
    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    // The fixed part of a record is 46 bytes. The declared count alone can't carry the loop past
    // the bytes that were read.
    for (std::uint64_t i = 0; i < count && at + 46 <= cd.size(); ++i) {
        if (cd.compare(at, 4, "PK\x01\x02") != 0) {
            break;
        }
        ZipRecord record;
        record.host = static_cast<unsigned>(zipLittle(cd, at + 5, 1));
        record.flags = static_cast<std::uint16_t>(zipLittle(cd, at + 8, 2));
        record.method = static_cast<std::uint16_t>(zipLittle(cd, at + 10, 2));
        record.dosTime = static_cast<std::uint16_t>(zipLittle(cd, at + 12, 2));
        record.dosDate = static_cast<std::uint16_t>(zipLittle(cd, at + 14, 2));
        record.crc = static_cast<std::uint32_t>(zipLittle(cd, at + 16, 4));
        record.external = static_cast<std::uint32_t>(zipLittle(cd, at + 38, 4));
        const std::uint64_t mode = record.external >> 16;
        if ((record.host == HOST_UNIX || record.host == HOST_MACOS) && (mode & MODE_TYPE) == MODE_LINK) {
            directory.links = true;
        }
        std::uint64_t packed = zipLittle(cd, at + 20, 4);
        std::uint64_t unpacked = zipLittle(cd, at + 24, 4);
        const std::size_t nameLength = static_cast<std::size_t>(zipLittle(cd, at + 28, 2));
        const std::size_t extraLength = static_cast<std::size_t>(zipLittle(cd, at + 30, 2));
        const std::size_t commentLength = static_cast<std::size_t>(zipLittle(cd, at + 32, 2));
        std::uint64_t disk = zipLittle(cd, at + 34, 2);
        std::uint64_t offset = zipLittle(cd, at + 42, 4);
        const std::size_t extra = at + 46 + nameLength;
        if (extra + extraLength > cd.size()) {
            break;
        }
        // The ZIP64 field holds, in this order, only the values that are all ones above.
        for (std::size_t e = extra; e + 4 <= extra + extraLength;) {
            const std::uint64_t id = zipLittle(cd, e, 2);
            const std::size_t length = static_cast<std::size_t>(zipLittle(cd, e + 2, 2));
            if (id == 0x0001) {
                std::size_t v = e + 4;
                const std::size_t stop = std::min(e + 4 + length, extra + extraLength);
                // v advances only past a value that was taken: if only the offset is all ones, its
                // 8 bytes come first in the block.
                for (std::uint64_t* field : {&unpacked, &packed, &offset}) {
                    if (*field == 0xFFFFFFFF && v + 8 <= stop) {
                        *field = zipLittle(cd, v, 8);
                        v += 8;
                    }
                }
                if (disk == 0xFFFF && v + 4 <= stop) {
                    disk = zipLittle(cd, v, 4);
                }
            }
            e += 4 + length;
        }
        directory.total = saturatedSum(directory.total, unpacked);
        const std::uint64_t start = saturatedSum(offset, shift);
        // The local header has 30 fixed bytes before its name. Start 0, a 5-byte name and 100
        // packed bytes end at 135; the local extra field isn't known here and is left out.
        entries.push_back({start, saturatedSum(saturatedSum(start, 30 + nameLength), packed)});
        record.name = cd.substr(at + 46, nameLength);
        record.extra = cd.substr(extra, extraLength);
        record.disk = static_cast<std::uint32_t>(disk);
        record.packed = packed;
        record.unpacked = unpacked;
        record.offset = start;
        central.records.push_back(std::move(record));
        at = extra + extraLength + commentLength;
    }
    std::sort(entries.begin(), entries.end(),
              [](const ZipEntry& a, const ZipEntry& b) { return a.offset < b.offset; });
    // After sorting, comparing neighbours is enough: an entry that reaches into a later one also
    // reaches into the one right after it.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].offset < entries[i - 1].end) {
            directory.overlapping = true;
        }
    }
    return central;
}

}  // namespace

std::optional<ZipDirectory> readZipDirectory(const fs::path& file, std::uint64_t maxEntries) {
    bool tooMany = false;
    std::optional<ZipCentral> central = readCentral(file, maxEntries, tooMany);
    if (!central) {
        return std::nullopt;
    }
    return central->directory;
}

std::optional<ZipCentral> readZipCentral(const fs::path& file, std::uint64_t maxEntries) {
    bool tooMany = false;
    std::optional<ZipCentral> central = readCentral(file, maxEntries, tooMany);
    // The records were not read in this case, and an empty list must not pass for a complete
    // result.
    if (tooMany) {
        return std::nullopt;
    }
    return central;
}

bool startsLikeZip(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return in.gcount() == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
}

}  // namespace ikm

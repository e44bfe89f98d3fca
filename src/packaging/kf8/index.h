#pragma once
// Kindle index records (INDX): a header record with the tag table (TAGX) and the geometry of
// the data records, the data records with their entries, and the string records (CNCX) the
// entries point into. Used for the skeleton, fragment and navigation indexes of a KF8 book.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

// No index or string record grows past this size: the next entry starts a new record.
inline constexpr std::size_t INDEX_RECORD_LIMIT = 0x10000 - 1024;
// Readers refuse an index with more string records than this (libmobi: "Corrupted data").
inline constexpr std::size_t MAX_STRING_RECORDS = 15;

// One row of TAGX: a tag, the values of one group, and its bits in the control byte.
struct TagDefinition {
    std::uint8_t tag = 0;
    std::uint8_t valuesPerEntry = 1;
    std::uint8_t mask = 0;
};

struct IndexEntry {
    std::string label;
    // Tag -> values (a multiple of the tag's valuesPerEntry), written in TAGX order; a tag left
    // out is absent from the entry.
    std::vector<std::pair<std::uint8_t, std::vector<std::uint64_t>>> tags;
};

// Strings of an index, packed into CNCX records; an offset in the n-th record is n * 0x10000 +
// its position there.
class StringTable {
public:
    std::uint64_t add(const std::string& text);
    const std::vector<Bytes>& records() const { return records_; }

private:
    std::vector<Bytes> records_;
};

// Header record, then data records, then the string records. Throws std::invalid_argument
// for an entry that fits no record (label over 255 bytes, more value groups than its mask
// holds).
std::vector<Bytes> buildIndex(const std::vector<TagDefinition>& tags, const std::vector<IndexEntry>& entries,
                              const std::vector<Bytes>& strings);

}  // namespace ikm::kf8

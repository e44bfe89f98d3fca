#pragma once
// PalmDOC compression of the book text and its split into text records of 4096 bytes with
// their trailing entries (the continuation bytes of a character cut at the record's end, and
// the index bytes a reader uses to find the chapters a record touches).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

inline constexpr std::size_t TEXT_RECORD_SIZE = 4096;

// PalmDOC LZ77: literals, runs of 1-8 escaped bytes, back references of 3-10 bytes up to 2047
// bytes back (never reaching past the current position), and space + character pairs.
Bytes compressPalmDoc(ByteView text);
// The inverse; none when the data is damaged (a reference before the start, a cut escape).
std::optional<Bytes> decompressPalmDoc(ByteView data);

// The continuation bytes of a UTF-8 character that starts before `end` and continues past it
// (0-3 bytes, taken from text at end).
ByteView overlapAt(ByteView text, std::size_t end);

// A chapter of the navigation index in text coordinates: [offset, offset + length).
struct TbsEntry {
    std::size_t offset = 0;
    std::size_t length = 0;
};
// Trailing index bytes of the text record [start, end) for a flat navigation index (entries in
// index order), as KindleGen writes them: the first entry that overlaps the record, their count
// when more than one, and the "goes on" mark only for an entry that began before the record and
// ends after it. Empty when no entry overlaps it (an empty entry overlaps a record it lies in
// past the record's first byte).
Bytes tbsBytes(std::size_t start, std::size_t end, const std::vector<TbsEntry>& entries);

// The text records of text: each 4096-byte slice compressed on its own, then the overlap
// entry and, with withTbs, the navigation entry (sized by a backward integer that counts
// itself).
std::vector<Bytes> textRecords(ByteView text, bool withTbs, const std::vector<TbsEntry>& entries);

// Undoes textRecords for one record: strips the trailing entries named by flags (bit 0 overlap,
// bit 1 navigation) and decompresses. None when the record is damaged.
std::optional<Bytes> readTextRecord(ByteView record, std::uint32_t flags);

}  // namespace ikm::kf8

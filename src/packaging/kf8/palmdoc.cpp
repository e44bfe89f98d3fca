/*
 * Turns the book text into compressed records and reads them back. textRecords cuts the text at
 * fixed offsets, compresses each slice on its own and appends trailing entries: the rest of a
 * character cut by the boundary, then optionally the navigation entries touching the slice.
 * readTextRecord removes these in reverse order, guided by flags that must match what was
 * appended, and decompresses what remains. Damaged input gives an empty optional instead of an
 * exception.
 */
#include "packaging/kf8/palmdoc.h"

#include <algorithm>
#include <array>

#include "packaging/kf8/vwi.h"

namespace ikm::kf8 {

namespace {

// The distance has 11 bits in a reference, and the length 3 bits counted from MIN_MATCH, which
// gives 3 to 10 bytes.
constexpr std::size_t MAX_DISTANCE = 2047;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 10;
// Bounds the search on repetitive text, where many positions share one hash; a longer match
// further back may be missed.
constexpr int CHAIN_STEPS = 64;
constexpr std::size_t HASH_SIZE = 1 << 12;

// Reads three bytes, so i + 2 must lie inside the text. Collisions do no harm, because candidates
// are compared byte by byte.
std::size_t hash3(ByteView text, std::size_t i) {
    return ((text[i] << 8) ^ (text[i + 1] << 4) ^ text[i + 2]) & (HASH_SIZE - 1);
}

// Bytes a decoder would misread as a command, sent inside a counted run.
bool needsEscape(std::uint8_t c) { return (c >= 0x01 && c <= 0x08) || c >= 0x80; }

}  // namespace

// Greedy search over hash chains: head holds the latest position for a hash and prev links each
// position to the one before it with the same hash. Escaped bytes wait in run, which is flushed
// before anything else is written so that the output keeps the order of the text.
Bytes compressPalmDoc(ByteView text) {
    Bytes out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::vector<int> head(HASH_SIZE, -1);
    std::vector<int> prev(n, -1);
    const auto insert = [&](std::size_t p) {
        // The last two positions have no three bytes to hash and are left out.
        if (p + MIN_MATCH <= n) {
            const std::size_t h = hash3(text, p);
            prev[p] = head[h];
            head[h] = static_cast<int>(p);
        }
    };
    Bytes run;
    const auto flush = [&] {
        if (!run.empty()) {
            out.push_back(static_cast<std::uint8_t>(run.size()));
            putBytes(out, run);
            run.clear();
        }
    };

    std::size_t i = 0;
    while (i < n) {
        std::size_t bestLength = 0;
        std::size_t bestDistance = 0;
        if (i + MIN_MATCH <= n) {
            int candidate = head[hash3(text, i)];
            for (int steps = 0; candidate >= 0 && steps < CHAIN_STEPS; ++steps) {
                const std::size_t distance = i - static_cast<std::size_t>(candidate);
                // Chains run from near to far, so the remaining candidates are even further away.
                if (distance > MAX_DISTANCE) {
                    break;
                }
                // The source ends before i: decoders need not copy overlapping references.
                const std::size_t limit = std::min({MAX_MATCH, n - i, distance});
                std::size_t length = 0;
                while (length < limit && text[candidate + length] == text[i + length]) {
                    ++length;
                }
                // A tie keeps the earlier find, which is the nearer one.
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                    if (length == MAX_MATCH) {
                        break;
                    }
                }
                candidate = prev[static_cast<std::size_t>(candidate)];
            }
        }
        if (bestLength >= MIN_MATCH) {
            flush();
            // Distance 5 and length 4 give 0x8000 | 40 | 1 = 0x8029. The largest code is 0xBFFF,
            // so the first byte stays within 0x80 to 0xBF and cannot be taken for a space pair.
            const std::uint32_t code = 0x8000 | (bestDistance << 3) | (bestLength - MIN_MATCH);
            putU16(out, code);
            // Positions inside the match are indexed too, so later matches can start there.
            for (std::size_t k = 0; k < bestLength; ++k) {
                insert(i + k);
            }
            i += bestLength;
            continue;
        }
        const std::uint8_t c = text[i];
        // A space and the character after it share one byte from 0xC0 to 0xFF: " a" becomes 0x61 ^
        // 0x80 = 0xE1.
        if (c == ' ' && i + 1 < n && text[i + 1] >= 0x40 && text[i + 1] <= 0x7F) {
            flush();
            out.push_back(static_cast<std::uint8_t>(text[i + 1] ^ 0x80));
            insert(i);
            insert(i + 1);
            i += 2;
            continue;
        }
        if (needsEscape(c)) {
            run.push_back(c);
            // The count byte of a run can be 1 to 8; larger values mean something else to the
            // decoder.
            if (run.size() == 8) {
                flush();
            }
        } else {
            flush();
            out.push_back(c);
        }
        insert(i);
        ++i;
    }
    flush();
    return out;
}

// The first byte picks the case: a counted run, a literal (zero included), a space pair or a
// two-byte reference. Input that ends inside a run or reference is refused.
std::optional<Bytes> decompressPalmDoc(ByteView data) {
    Bytes out;
    out.reserve(data.size() * 2);
    std::size_t i = 0;
    while (i < data.size()) {
        const std::uint8_t c = data[i++];
        if (c >= 0x01 && c <= 0x08) {
            if (i + c > data.size()) {
                return std::nullopt;
            }
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                       data.begin() + static_cast<std::ptrdiff_t>(i + c));
            i += c;
        } else if (c < 0x80) {
            out.push_back(c);
        } else if (c >= 0xC0) {
            out.push_back(' ');
            out.push_back(static_cast<std::uint8_t>(c ^ 0x80));
        } else {
            if (i >= data.size()) {
                return std::nullopt;
            }
            const std::uint32_t code = (static_cast<std::uint32_t>(c) << 8) | data[i++];
            const std::size_t distance = (code >> 3) & 0x7FF;
            const std::size_t length = (code & 7) + 3;
            // A reference must point at output that already exists.
            if (distance == 0 || distance > out.size()) {
                return std::nullopt;
            }
            // Copying one byte at a time lets a reference overlap its own output: distance 1 and
            // length 3 repeat the last byte three times.
            for (std::size_t k = 0; k < length; ++k) {
                out.push_back(out[out.size() - distance]);
            }
        }
    }
    return out;
}

// Returns the bytes from end on that complete a UTF-8 character begun before it. If the three
// bytes E2 82 AC start at end - 1, the result is 82 AC. The result has at most three bytes, which
// fits the two bits readTextRecord takes as the count.
ByteView overlapAt(ByteView text, std::size_t end) {
    if (end >= text.size()) {
        return {};
    }
    const std::size_t floor = end >= 4 ? end - 4 : 0;
    // Steps back over continuation bytes to the lead byte, which tells the character's length;
    // four bytes are enough for the longest one.
    for (std::size_t j = end; j-- > floor;) {
        const std::uint8_t b = text[j];
        if ((b & 0xC0) == 0x80) {
            continue;
        }
        std::size_t length = 1;
        if ((b & 0xE0) == 0xC0) {
            length = 2;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
        }
        if (j + length <= end) {
            return {};
        }
        // Text that stops in the middle of a character yields just the bytes it has.
        const std::size_t stop = std::min(j + length, text.size());
        return text.subspan(end, stop - end);
    }
    return {};
}

// Describes the entries touching the record's range [start, end) by the index of the first one and
// their count, so they are expected to be neighbours in the list. Offsets count in the same
// uncompressed bytes as start and end.
Bytes tbsBytes(std::size_t start, std::size_t end, const std::vector<TbsEntry>& entries) {
    std::size_t first = 0;
    std::size_t count = 0;
    bool spans = false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const TbsEntry& e = entries[k];
        const bool touches = e.offset < end && e.offset + e.length > start;
        if (!touches) {
            continue;
        }
        if (count == 0) {
            first = k;
        }
        ++count;
        // Only an entry that began in an earlier record and goes on past this one "spans";
        // one that starts here and goes on is written like one that ends here.
        spans = e.offset < start && e.offset + e.length > end;
    }
    Bytes out;
    if (count == 0) {
        return out;
    }
    // Flags: 0b010 an index type follows, 0b100 an entry count, 0b001 the last entry goes on.
    const std::uint64_t flags = 0b010 | (count > 1 ? 0b100 : 0) | (spans ? 0b001 : 0);
    // The index sits above the three flag bits: a single spanning entry at index 2 gives 2 << 3 |
    // 0b011 = 19.
    putBytes(out, encodeVwi((static_cast<std::uint64_t>(first) << 3) | flags));
    putBytes(out, encodeVwi(8));
    if (count > 1) {
        putU8(out, static_cast<std::uint32_t>(std::min<std::size_t>(count, 255)));
    }
    if (spans) {
        putBytes(out, encodeVwi(0));
    }
    return out;
}

std::vector<Bytes> textRecords(ByteView text, bool withTbs, const std::vector<TbsEntry>& entries) {
    std::vector<Bytes> records;
    for (std::size_t start = 0; start < text.size(); start += TEXT_RECORD_SIZE) {
        const std::size_t end = std::min(start + TEXT_RECORD_SIZE, text.size());
        Bytes record = compressPalmDoc(text.subspan(start, end - start));
        // Looks at the whole text, since the missing bytes lie beyond this slice. They are stored
        // uncompressed, and the count byte follows even when it is zero.
        const ByteView overlap = overlapAt(text, end);
        putBytes(record, overlap);
        putU8(record, static_cast<std::uint32_t>(overlap.size()));
        if (withTbs) {
            const Bytes tbs = tbsBytes(start, end, entries);
            putBytes(record, tbs);
            // The size counts its own bytes.
            std::size_t size = tbs.size() + 1;
            // Starts by assuming a one-byte size and grows until the encoding is as long as the
            // bytes allowed for it: three bytes of data with a one-byte size give 4.
            while (encodeBackwardVwi(size).size() != size - tbs.size()) {
                ++size;
            }
            putBytes(record, encodeBackwardVwi(size));
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<Bytes> readTextRecord(ByteView record, std::uint32_t flags) {
    // Entries are peeled from the end, highest flag first; the overlap entry is innermost.
    for (int bit = 15; bit >= 1; --bit) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        const auto size = decodeBackwardVwi(record);
        // The size includes its own bytes, so zero cannot be valid.
        if (!size || size->value > record.size() || size->value == 0) {
            return std::nullopt;
        }
        record = record.first(record.size() - size->value);
    }
    if ((flags & 1u) != 0) {
        if (record.empty()) {
            return std::nullopt;
        }
        // The low two bits count the overlap bytes and the one added is the count byte itself: a
        // count of 2 removes three bytes. The next record holds the same bytes as text, so
        // dropping them here avoids doubling them.
        const std::size_t size = (record.back() & 3) + 1;
        if (size > record.size()) {
            return std::nullopt;
        }
        record = record.first(record.size() - size);
    }
    return decompressPalmDoc(record);
}

}  // namespace ikm::kf8

/*
 * Turns labelled entries with numeric tag values into the records of a Kindle index. Strings have
 * to come first: StringTable::add returns the offset that the caller stores in an entry as a tag
 * value, and the table's records are then handed to buildIndex. That function encodes each entry
 * against the tag table, fills data records in the order given, and puts a header in front and the
 * strings behind. It decides where to split by predicting a record's size, so dataRecordSize and
 * dataRecord must agree on the layout.
 */
#include "packaging/kf8/index.h"

#include <bit>
#include <stdexcept>

#include "packaging/kf8/vwi.h"

namespace ikm::kf8 {

namespace {

constexpr std::size_t INDX_HEADER_LENGTH = 192;
constexpr std::uint32_t UTF8_CODE_PAGE = 65001;

// The length covers 12 bytes of fixed fields, four per row and four for the closing row: two tags
// give 12 + 4 * 3 = 24. One control byte serves the whole table, so the masks of its tags have to
// share eight bits without overlapping.
Bytes tagTable(const std::vector<TagDefinition>& tags) {
    Bytes out;
    putText(out, "TAGX");
    putU32(out, static_cast<std::uint32_t>(12 + 4 * (tags.size() + 1)));
    putU32(out, 1);  // one control byte
    for (const TagDefinition& t : tags) {
        putU8(out, t.tag);
        putU8(out, t.valuesPerEntry);
        putU8(out, t.mask);
        putU8(out, 0);
    }
    putBytes(out, Bytes{0, 0, 0, 1});  // closes the control byte
    return out;
}

// The control byte precedes the values but is complete only after the loop, so the values gather
// in a buffer of their own. The outer loop follows the table, not the entry, because a reader can
// match values to tags only by the table's order.
Bytes encodeEntry(const std::vector<TagDefinition>& tags, const IndexEntry& entry) {
    if (entry.label.empty() || entry.label.size() > 255) {
        throw std::invalid_argument("Index label of " + std::to_string(entry.label.size()) + " bytes");
    }
    Bytes out;
    putU8(out, static_cast<std::uint32_t>(entry.label.size()));
    putText(out, entry.label);
    std::uint8_t control = 0;
    Bytes values;
    for (const TagDefinition& t : tags) {
        for (const auto& [tag, list] : entry.tags) {
            if (tag != t.tag) {
                continue;
            }
            const std::size_t groups = list.size() / t.valuesPerEntry;
            const unsigned shift = static_cast<unsigned>(std::countr_zero(t.mask));
            // The group count is stored in the mask's bits. Mask 0x0C has shift 2, so one group
            // gives 0x04 and two give 0x08; three would fill the mask, which readers take to mean
            // that a byte length follows, so it is refused. A one-bit mask holds exactly one
            // group. An empty list is refused as well: an absent tag must be left out of the
            // entry.
            if (groups == 0 || list.size() % t.valuesPerEntry != 0 || ((groups << shift) & ~t.mask) != 0 ||
                ((groups << shift) == t.mask && std::popcount(t.mask) > 1)) {
                throw std::invalid_argument("Index tag " + std::to_string(t.tag) + " with " +
                                            std::to_string(list.size()) + " values");
            }
            control |= static_cast<std::uint8_t>(groups << shift);
            for (const std::uint64_t v : list) {
                putBytes(values, encodeVwi(v));
            }
        }
    }
    putU8(out, control);
    putBytes(out, values);
    return out;
}

struct DataRecord {
    std::vector<Bytes> entries;
    std::size_t entryBytes = 0;
    std::string lastLabel;
};

// Mirrors the layout of dataRecord, both paddings included. One entry of 10 bytes: 192 + 10 is
// padded to 204, and the IDXT mark with one offset makes 210, padded to 212.
std::size_t dataRecordSize(std::size_t entryBytes, std::size_t count) {
    const std::size_t idxt = (INDX_HEADER_LENGTH + entryBytes + 3) / 4 * 4;
    return (idxt + 4 + 2 * count + 3) / 4 * 4;
}

Bytes dataRecord(const DataRecord& data) {
    Bytes out;
    putText(out, "INDX");
    putU32(out, INDX_HEADER_LENGTH);
    putU32(out, 0);
    putU32(out, 1);
    putU32(out, 0);
    putU32(out, 0);  // IDXT offset, set below
    putU32(out, static_cast<std::uint32_t>(data.entries.size()));
    putU32(out, 0xFFFFFFFF);
    putU32(out, 0xFFFFFFFF);
    putZeros(out, INDX_HEADER_LENGTH - out.size());
    std::vector<std::uint32_t> offsets;
    for (const Bytes& e : data.entries) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        putBytes(out, e);
    }
    padToFour(out);
    // Byte 20 is the sixth 32-bit field, after the INDX mark and four numbers; buildIndex patches
    // its header at the same place.
    setU32(out, 20, static_cast<std::uint32_t>(out.size()));
    putText(out, "IDXT");
    for (const std::uint32_t o : offsets) {
        putU16(out, o);
    }
    padToFour(out);
    return out;
}

}  // namespace

std::uint64_t StringTable::add(const std::string& text) {
    Bytes item = encodeVwi(text.size());
    putText(item, text);
    if (item.size() > INDEX_RECORD_LIMIT) {
        throw std::invalid_argument("Index string of " + std::to_string(text.size()) + " bytes");
    }
    // A string is never split across records. Offsets within a record stay below
    // INDEX_RECORD_LIMIT and so below the 0x10000 step between records: a string added to the
    // second record at byte 100 gets 0x10064.
    if (records_.empty() || records_.back().size() + item.size() > INDEX_RECORD_LIMIT) {
        records_.emplace_back();
    }
    Bytes& record = records_.back();
    const std::uint64_t offset = (records_.size() - 1) * 0x10000ULL + record.size();
    putBytes(record, item);
    return offset;
}

std::vector<Bytes> buildIndex(const std::vector<TagDefinition>& tags, const std::vector<IndexEntry>& entries,
                              const std::vector<Bytes>& strings) {
    std::vector<DataRecord> data;
    for (const IndexEntry& entry : entries) {
        Bytes encoded = encodeEntry(tags, entry);
        // Asks for the size with the new entry already included, so a record is closed before it
        // would pass the limit. This also keeps the entry offsets within their 16 bits.
        if (data.empty() || dataRecordSize(data.back().entryBytes + encoded.size(),
                                           data.back().entries.size() + 1) > INDEX_RECORD_LIMIT) {
            data.emplace_back();
        }
        DataRecord& record = data.back();
        // The size has to be read before the move on the next line empties the buffer.
        record.entryBytes += encoded.size();
        record.entries.push_back(std::move(encoded));
        record.lastLabel = entry.label;
    }

    Bytes header;
    putText(header, "INDX");
    putU32(header, INDX_HEADER_LENGTH);
    putU32(header, 0);
    putU32(header, 0);
    putU32(header, 2);
    putU32(header, 0);  // IDXT offset, set below
    putU32(header, static_cast<std::uint32_t>(data.size()));
    putU32(header, UTF8_CODE_PAGE);
    putU32(header, 0xFFFFFFFF);
    putU32(header, static_cast<std::uint32_t>(entries.size()));
    putU32(header, 0);
    putU32(header, 0);
    putU32(header, 0);
    putU32(header, static_cast<std::uint32_t>(strings.size()));
    putZeros(header, 180 - header.size());
    putU32(header, INDX_HEADER_LENGTH);  // TAGX offset
    putZeros(header, INDX_HEADER_LENGTH - header.size());
    putBytes(header, tagTable(tags));
    std::vector<std::uint32_t> offsets;
    for (const DataRecord& record : data) {
        offsets.push_back(static_cast<std::uint32_t>(header.size()));
        // One row per data record, holding its last label and entry count, lets a reader choose a
        // record without opening it. Entries are not sorted here, so their order is the caller's
        // responsibility.
        putU8(header, static_cast<std::uint32_t>(record.lastLabel.size()));
        putText(header, record.lastLabel);
        putU16(header, static_cast<std::uint32_t>(record.entries.size()));
    }
    padToFour(header);
    setU32(header, 20, static_cast<std::uint32_t>(header.size()));
    putText(header, "IDXT");
    for (const std::uint32_t o : offsets) {
        putU16(header, o);
    }
    padToFour(header);
    // The 16-bit offsets above are exact only below this limit, so a larger header is rejected
    // before it can be returned.
    if (header.size() > INDEX_RECORD_LIMIT) {
        throw std::invalid_argument("Index of " + std::to_string(entries.size()) + " entries");
    }

    std::vector<Bytes> records{std::move(header)};
    for (const DataRecord& record : data) {
        records.push_back(dataRecord(record));
    }
    for (const Bytes& s : strings) {
        records.push_back(s);
        // Padding goes behind the last string, so offsets handed out by StringTable::add stay
        // valid.
        padToFour(records.back());
    }
    return records;
}

}  // namespace ikm::kf8

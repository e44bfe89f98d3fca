/*
 * Wraps finished records in a Palm database: a 78-byte header, a table of record offsets, then the
 * records back to back. databaseName derives a plain ASCII name from a title for use in that
 * header.
 */
#include "packaging/kf8/palm_database.h"

#include <stdexcept>

namespace ikm::kf8 {

std::string databaseName(const std::string& title) {
    std::string name;
    for (const char ch : title) {
        const auto c = static_cast<unsigned char>(ch);
        if (name.size() == 31) {
            break;
        }
        // Bytes outside printable ASCII are dropped, so "Café 1" becomes "Caf_1", and a title with
        // nothing left becomes "book".
        if (c == ' ') {
            name.push_back('_');
        } else if (c > 0x20 && c < 0x7F) {
            name.push_back(ch);
        }
    }
    return name.empty() ? "book" : name;
}

Bytes palmDatabase(const std::string& name, std::uint32_t time, const std::vector<Bytes>& records) {
    if (records.size() > 0xFFFF) {
        throw std::invalid_argument("A Palm database holds at most 65535 records, not " +
                                    std::to_string(records.size()));
    }
    const auto count = static_cast<std::uint32_t>(records.size());
    Bytes out;
    // Cutting at 31 leaves at least one zero byte in the 32-byte field.
    putText(out, name.substr(0, 31));
    putZeros(out, 32 - out.size());
    putU16(out, 0);  // attributes
    putU16(out, 0);  // version
    putU32(out, time);
    putU32(out, time);
    putU32(out, 0);  // last backup
    putU32(out, 0);  // modification number
    putU32(out, 0);  // app info
    putU32(out, 0);  // sort info
    putText(out, "BOOKMOBI");
    putU32(out, 2 * count - 1);  // unique-id seed
    putU32(out, 0);              // next record list
    putU16(out, count);
    // Three records start at 78 + 24 + 2 = 104. The final 2 are the zero bytes written after the
    // table; both places must change together.
    std::uint64_t offset = 78 + 8 * static_cast<std::uint64_t>(count) + 2;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (offset > 0xFFFFFFFFULL) {
            throw std::invalid_argument("A Palm database is at most 4 GiB");
        }
        putU32(out, static_cast<std::uint32_t>(offset));
        // Ids reach at most 131068, so the top byte, which holds the attributes, stays 0.
        putU32(out, 2 * i);  // attributes 0, unique id 2i
        offset += records[i].size();
    }
    putU16(out, 0);
    for (const Bytes& r : records) {
        putBytes(out, r);
    }
    return out;
}

}  // namespace ikm::kf8

/*
 * Builds the first record of the book from values the caller has already settled, such as record
 * numbers and flow counts. recordZero writes the fixed headers field by field, then the EXTH
 * entries made with exthText and exthNumber, then the title. Fields are found by position alone,
 * so their order and widths are the format itself. mobiLocale supplies the number for the locale
 * field.
 */
#include "packaging/kf8/mobi_header.h"

#include <map>

#include "startup/shared/ascii_case.h"

namespace ikm::kf8 {

namespace {

// Counted from the MOBI mark at byte 16 to the EXTH mark at byte 280. Adding, dropping or resizing
// a field in recordZero breaks this sum and shifts all fields behind it.
constexpr std::uint32_t MOBI_HEADER_LENGTH = 264;
constexpr std::uint32_t PALMDOC_COMPRESSION = 2;
constexpr std::uint32_t EXTH_PRESENT = 0x50;
// Room behind the title that Amazon's tools use for their own records.
constexpr std::size_t TITLE_ROOM = 8192;

}  // namespace

ExthRecord exthText(std::uint32_t id, const std::string& text) {
    ExthRecord r{id, {}};
    putText(r.data, text);
    return r;
}

ExthRecord exthNumber(std::uint32_t id, std::uint32_t value) {
    ExthRecord r{id, {}};
    putU32(r.data, value);
    return r;
}

Bytes recordZero(const Kf8Header& h) {
    Bytes out;
    // PalmDOC header
    putU16(out, PALMDOC_COMPRESSION);
    putU16(out, 0);
    putU32(out, h.textLength);
    // Must fit 16 bits, as putU16 keeps only the low half.
    putU16(out, h.textRecords);
    putU16(out, 4096);
    putU16(out, 0);  // no encryption
    putU16(out, 0);
    // MOBI header
    putText(out, "MOBI");
    putU32(out, MOBI_HEADER_LENGTH);
    putU32(out, 2);      // a book
    putU32(out, 65001);  // UTF-8
    putU32(out, h.uniqueId);
    putU32(out, 8);  // file version
    for (int i = 0; i < 10; ++i) {
        putU32(out, NULL_INDEX);  // orthographic, inflection and extra indexes
    }
    putU32(out, h.firstNonText);
    // The title's position depends on the size of the EXTH block, so the field's place (byte 84)
    // is remembered and filled in once that block is written.
    const std::size_t fullNameField = out.size();
    putU32(out, 0);  // full-name offset, set below
    putU32(out, static_cast<std::uint32_t>(h.fullName.size()));
    putU32(out, h.locale);
    putU32(out, 0);
    putU32(out, 0);
    putU32(out, 8);  // minimum reader version: KF8
    putU32(out, h.firstResource);
    putZeros(out, 16);  // no Huffman tables
    putU32(out, EXTH_PRESENT);
    putZeros(out, 32);
    putU32(out, NULL_INDEX);
    putU32(out, NULL_INDEX);  // no DRM
    putU32(out, 0);
    putU32(out, 0);
    putU32(out, 0);
    putZeros(out, 8);
    putU32(out, h.fdst);
    putU32(out, h.flowCount);
    putU32(out, h.fcis);
    putU32(out, 1);
    putU32(out, h.flis);
    putU32(out, 1);
    putZeros(out, 8);
    putU32(out, NULL_INDEX);  // no source records
    putU32(out, 0);
    putU32(out, NULL_INDEX);
    putU32(out, NULL_INDEX);
    putU32(out, h.extraFlags);
    putU32(out, h.ncx);
    putU32(out, h.fragments);
    putU32(out, h.skeletons);
    putU32(out, NULL_INDEX);  // no DATP
    putU32(out, h.guide);
    putU32(out, NULL_INDEX);
    putU32(out, 0);
    putU32(out, NULL_INDEX);
    putU32(out, 0);
    // EXTH
    Bytes exth;
    for (const ExthRecord& r : h.exth) {
        putU32(exth, r.id);
        // An entry's length includes its own 8 bytes of id and length: a number from exthNumber
        // counts 12. Text carries no terminator, so this length alone marks its end.
        putU32(exth, static_cast<std::uint32_t>(8 + r.data.size()));
        putBytes(exth, r.data);
    }
    putText(out, "EXTH");
    putU32(out, static_cast<std::uint32_t>(12 + exth.size()));
    putU32(out, static_cast<std::uint32_t>(h.exth.size()));
    putBytes(out, exth);
    // Unlike padToFour, this adds four bytes when the size is already a multiple of four: 1000
    // becomes 1004, 1002 also becomes 1004. The EXTH length written above leaves the padding out.
    putZeros(out, 4 - out.size() % 4);  // at least one byte
    setU32(out, fullNameField, static_cast<std::uint32_t>(out.size()));
    putText(out, h.fullName);
    putZeros(out, TITLE_ROOM);
    padToFour(out);
    return out;
}

std::uint32_t mobiLocale(const std::string& language) {
    static const std::map<std::string, std::uint32_t> LANGUAGES = {
        {"ar", 1},  {"zh", 4},  {"cs", 5},  {"da", 6},  {"de", 7},  {"el", 8},  {"en", 9},  {"es", 10},
        {"fi", 11}, {"fr", 12}, {"he", 13}, {"hu", 14}, {"it", 16}, {"ja", 17}, {"ko", 18}, {"nl", 19},
        {"no", 20}, {"pl", 21}, {"pt", 22}, {"ru", 25}, {"sv", 29}, {"tr", 31}, {"uk", 34}, {"vi", 42},
    };
    static const std::map<std::string, std::uint32_t> ENGLISH_REGIONS = {
        {"us", 1}, {"gb", 2}, {"au", 3}, {"ca", 4}};
    const std::string tag = asciiLower(language);
    const std::size_t dash = tag.find_first_of("-_");
    // Without a separator dash is npos and substr takes the whole tag.
    const auto lang = LANGUAGES.find(tag.substr(0, dash));
    if (lang == LANGUAGES.end()) {
        return 0;
    }
    std::uint32_t sub = 0;
    // Only English gets a region: "en_GB" gives 9 | 2 << 10 = 0x809, while "de-AT" gives plain 7.
    // The npos test matters because npos + 1 wraps to 0. Everything behind the first separator is
    // looked up as one piece, so "en-Latn-US" falls back to 9.
    if (lang->second == 9 && dash != std::string::npos) {
        const auto region = ENGLISH_REGIONS.find(tag.substr(dash + 1));
        sub = region == ENGLISH_REGIONS.end() ? 0 : region->second;
    }
    return lang->second | (sub << 10);
}

}  // namespace ikm::kf8

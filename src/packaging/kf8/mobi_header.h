#pragma once
// Record 0 of a KF8 book: the PalmDOC header, the MOBI header (version 8), the EXTH metadata
// block and the full title.
#include <cstdint>
#include <string>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

inline constexpr std::uint32_t NULL_INDEX = 0xFFFFFFFF;

struct ExthRecord {
    std::uint32_t id = 0;
    Bytes data;
};
ExthRecord exthText(std::uint32_t id, const std::string& text);
ExthRecord exthNumber(std::uint32_t id, std::uint32_t value);

// Record numbers are absolute (record 0 is this record).
struct Kf8Header {
    std::uint32_t textLength = 0;  // uncompressed bytes of all flows
    std::uint32_t textRecords = 0;
    std::uint32_t uniqueId = 0;
    std::uint32_t locale = 0;  // language id | sub-language id << 10
    std::uint32_t firstNonText = 0;
    std::uint32_t firstResource = NULL_INDEX;
    std::uint32_t fdst = NULL_INDEX;
    std::uint32_t flowCount = 0;
    std::uint32_t fcis = NULL_INDEX;
    std::uint32_t flis = NULL_INDEX;
    std::uint32_t extraFlags = 0;  // trailing entries of the text records
    std::uint32_t ncx = NULL_INDEX;
    std::uint32_t fragments = NULL_INDEX;
    std::uint32_t skeletons = NULL_INDEX;
    std::uint32_t guide = NULL_INDEX;
    std::string fullName;  // UTF-8 title
    std::vector<ExthRecord> exth;
};

Bytes recordZero(const Kf8Header& header);

// The MOBI locale of a BCP 47 language tag ("en-US" -> 0x409); 0 for unknown languages.
std::uint32_t mobiLocale(const std::string& language);

}  // namespace ikm::kf8

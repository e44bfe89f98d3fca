// The navigation bytes at the end of each text record, against a book KindleGen made: for its
// flat chapter index, every text record must get the bytes KindleGen wrote there.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "packaging/kf8/bytes.h"
#include "packaging/kf8/palmdoc.h"
#include "packaging/kf8/vwi.h"

namespace ikm::kf8 {
namespace {

std::uint32_t u32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
std::uint32_t u16(ByteView b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }

// The records of a Palm database.
std::vector<ByteView> recordsOf(ByteView file) {
    const std::size_t count = u16(file, 76);
    std::vector<ByteView> records;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = u32(file, 78 + 8 * i);
        const std::size_t end = i + 1 < count ? u32(file, 78 + 8 * (i + 1)) : file.size();
        records.push_back(file.subspan(start, end - start));
    }
    return records;
}

// The value of the first EXTH record id in a header record.
std::optional<std::uint32_t> exthNumber(ByteView header, std::uint32_t id) {
    std::size_t at = 16 + u32(header, 20);
    if (at + 12 > header.size() || u32(header, at) != 0x45585448) {  // "EXTH"
        return std::nullopt;
    }
    const std::uint32_t count = u32(header, at + 8);
    at += 12;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t length = u32(header, at + 4);
        if (u32(header, at) == id) {
            return u32(header, at + 8);
        }
        at += length;
    }
    return std::nullopt;
}

// The navigation entry of a text record, without the size that ends it.
Bytes navigationBytes(ByteView record) {
    const auto size = decodeBackwardVwi(record);
    EXPECT_TRUE(size && size->value <= record.size());
    const ByteView entry = record.last(size->value);
    return {entry.begin(), entry.end() - static_cast<std::ptrdiff_t>(size->length)};
}

TEST(Kf8Tbs, EveryTextRecordOfAKindleGenBookGetsKindleGensBytes) {
    test::ScratchDir scratch;
    const std::string file =
        test::readFile(test::copyFixture("mobi/libmobi/sample-multimedia.mobi", scratch.path()));
    const std::vector<ByteView> records = recordsOf(viewOf(file));
    // The KF8 part of the dual file starts at the record EXTH 121 names.
    const auto boundary = exthNumber(records[0], 121);
    ASSERT_TRUE(boundary);
    const ByteView header = records[*boundary];
    ASSERT_EQ(u32(header, 16), 0x4D4F4249u);  // "MOBI"
    ASSERT_EQ(u32(header, 36), 8u);           // KF8
    ASSERT_EQ(u16(header, 0xF2), 3u);         // overlap and navigation entries
    const std::size_t textLength = u32(header, 4);
    const std::size_t recordCount = u16(header, 8);
    ASSERT_EQ(textLength, 108896u);
    ASSERT_EQ(recordCount, 27u);

    // Its navigation index: two flat chapters, the second running to the end of the text.
    const std::vector<TbsEntry> chapters = {{305, 2014}, {2319, 106577}};
    const std::vector<Bytes> ours = textRecords(viewOf(std::string(textLength, 'x')), true, chapters);
    ASSERT_EQ(ours.size(), recordCount);
    for (std::size_t i = 0; i < recordCount; ++i) {
        SCOPED_TRACE("text record " + std::to_string(i));
        const Bytes expected = navigationBytes(records[*boundary + 1 + i]);
        ASSERT_FALSE(expected.empty());
        const std::size_t start = i * TEXT_RECORD_SIZE;
        EXPECT_EQ(tbsBytes(start, std::min(start + TEXT_RECORD_SIZE, textLength), chapters), expected);
        EXPECT_EQ(navigationBytes(ours[i]), expected);
    }
}

}  // namespace
}  // namespace ikm::kf8

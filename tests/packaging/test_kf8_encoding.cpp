// The KF8 writer's encoders on their own: PalmDOC compression and text records with their
// trailing entries, variable-width integers, index records and the Palm database.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/test_support.h"
#include "packaging/kf8/bytes.h"
#include "packaging/kf8/index.h"
#include "packaging/kf8/palm_database.h"
#include "packaging/kf8/palmdoc.h"
#include "packaging/kf8/vwi.h"

namespace ikm::kf8 {
namespace {

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::uint32_t u32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
std::uint32_t u16(ByteView b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }

// Texts that exercise every command of the format.
std::vector<std::string> sampleTexts() {
    std::mt19937 random(7);
    std::string noise;
    for (int i = 0; i < 9000; ++i) {
        noise.push_back(static_cast<char>(random() & 0xFF));
    }
    std::string lowNoise;  // few symbols: many short repeats, escapes and space pairs
    const std::string alphabet = std::string("\x01\x08\x80\xFF ab@", 8);
    for (int i = 0; i < 9000; ++i) {
        lowNoise.push_back(alphabet[random() % alphabet.size()]);
    }
    std::string page;
    for (int i = 0; i < 40; ++i) {
        page +=
            "<div id=\"PV-T\">\n<a class=\"app-amzn-magnify\" data-app-amzn-magnify='{\"targetId\":"
            "\"PV-T-P\", \"ordinal\":" +
            std::to_string(i) + "}'></a>\n</div> Ünïcödé 漫画 😀\n";
    }
    return {"",
            "a",
            "   ",
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            std::string(5000, '\0'),
            noise,
            lowNoise,
            page,
            test::readFile(IKM_SOURCE_DIR "/src/packaging/kf8/azw3.cpp")};
}

TEST(Kf8PalmDoc, DecompressesToItsInput) {
    for (const std::string& text : sampleTexts()) {
        const Bytes input = bytesOf(text);
        const Bytes packed = compressPalmDoc(input);
        const auto unpacked = decompressPalmDoc(packed);
        ASSERT_TRUE(unpacked.has_value()) << text.size();
        EXPECT_EQ(*unpacked, input) << "text of " << text.size() << " bytes";
    }
    // Markup repeats compress well.
    const Bytes page = bytesOf(sampleTexts()[7]);
    EXPECT_LT(compressPalmDoc(page).size(), page.size() / 3);
}

TEST(Kf8PalmDoc, DamagedDataIsRefused) {
    EXPECT_FALSE(decompressPalmDoc(Bytes{0x80, 0x18}).has_value());  // reference before the start
    EXPECT_FALSE(decompressPalmDoc(Bytes{0x03, 'a'}).has_value());   // cut escape
    EXPECT_FALSE(decompressPalmDoc(Bytes{'a', 0x80}).has_value());   // cut reference
}

// Rebuilds the text from records as a reader does: each record stripped of its trailing
// entries, decompressed, and the overlap entry equal to the next record's first bytes.
std::string readBack(const std::vector<Bytes>& records, std::uint32_t flags, ByteView text) {
    std::string out;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const auto slice = readTextRecord(records[r], flags);
        EXPECT_TRUE(slice.has_value()) << "record " << r;
        if (!slice) {
            return out;
        }
        EXPECT_LE(slice->size(), TEXT_RECORD_SIZE);
        out.append(slice->begin(), slice->end());
    }
    (void)text;
    return out;
}

TEST(Kf8TextRecords, MultibyteCharacterCutAtEveryRecordEdge) {
    // A 2-, 3- and 4-byte character placed so that each of its bytes in turn is the last one
    // of the first record.
    for (const std::string ch : {"é", "漫", "😀"}) {
        for (std::size_t shift = 0; shift < ch.size(); ++shift) {
            std::string text(TEXT_RECORD_SIZE - 1 - shift, 'x');
            text += ch;
            text += std::string(5000, 'y') + ch + "z";
            const Bytes input = bytesOf(text);
            for (const bool tbs : {false, true}) {
                const std::vector<Bytes> records = textRecords(input, tbs, {{10, 6000}});
                ASSERT_EQ(records.size(), 3u);
                const std::uint32_t flags = tbs ? 3 : 1;
                EXPECT_EQ(readBack(records, flags, input), text) << ch << " shift " << shift;
                // The overlap entry holds the continuation bytes that went to the next record.
                const ByteView first = records[0];
                const auto stripped = tbs ? first.first(first.size() - (first.back() & 0x7F)) : first;
                const std::size_t count = stripped.back() & 3;
                const std::size_t cut = ch.size() - 1 - shift;
                EXPECT_EQ(count, cut) << ch << " shift " << shift;
                EXPECT_EQ(std::string(stripped.end() - 1 - count, stripped.end() - 1),
                          ch.substr(ch.size() - cut));
            }
        }
    }
}

TEST(Kf8TextRecords, RandomTextsRoundTrip) {
    for (const std::string& text : sampleTexts()) {
        const Bytes input = bytesOf(text);
        const std::vector<Bytes> records = textRecords(input, true, {{0, text.size()}});
        EXPECT_EQ(records.size(), (text.size() + TEXT_RECORD_SIZE - 1) / TEXT_RECORD_SIZE);
        EXPECT_EQ(readBack(records, 3, input), text);
    }
}

TEST(Kf8TextRecords, NavigationBytesPerRecord) {
    struct Case {
        std::size_t start, end;
        std::vector<TbsEntry> entries;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {0, 4096, {}, {}},                                            // no chapter touches it
        {0, 4096, {{421, 100}, {521, 3000}}, {0x86, 0x88, 0x02}},     // two chapters inside
        {0, 4096, {{421, 100}, {521, 9000}}, {0x86, 0x88, 0x02}},     // the last one starts here
        {4096, 8192, {{421, 100}, {521, 9000}}, {0x8B, 0x88, 0x80}},  // entry 1 only, still going
        {8192, 12288, {{421, 100}, {521, 5000}}, {}},                 // ended before
        {4096, 8192, {{421, 100}, {521, 5000}}, {0x8A, 0x88}},        // entry 1 ends here
        {0, 4096, {{0, 9000}}, {0x82, 0x88}},                         // starts at the first byte
        {4096, 8192, {{4096, 0}, {4096, 30}}, {0x8A, 0x88}},          // empty at the start: not in it
        {4096, 8192, {{4000, 96}, {4100, 0}, {4100, 30}}, {0x8E, 0x88, 0x02}},  // empty inside: in it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tbsBytes(c.start, c.end, c.entries), c.expected) << c.start;
    }
    // The record's navigation entry ends in its size, counting itself.
    const std::vector<Bytes> records =
        textRecords(bytesOf(std::string(5000, 'q')), true, {{421, 100}, {521, 3000}});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Bytes(records[0].end() - 4, records[0].end()), (Bytes{0x86, 0x88, 0x02, 0x84}));
    EXPECT_EQ(records[1].back(), 0x81);  // empty entry: the size byte only
}

TEST(Kf8Vwi, BothDirections) {
    struct Case {
        std::uint64_t value;
        Bytes forward;
        Bytes backward;
    };
    const std::vector<Case> cases = {
        {0, {0x80}, {0x80}},
        {8, {0x88}, {0x88}},
        {127, {0xFF}, {0xFF}},
        {128, {0x01, 0x80}, {0x81, 0x00}},
        {369, {0x02, 0xF1}, {0x82, 0x71}},
        {0x10000, {0x04, 0x00, 0x80}, {0x84, 0x00, 0x00}},
        {0xFFFFFFFF, {0x0F, 0x7F, 0x7F, 0x7F, 0xFF}, {0x8F, 0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeVwi(c.value), c.forward) << c.value;
        EXPECT_EQ(encodeBackwardVwi(c.value), c.backward) << c.value;
        // Read inside longer data: forward from a position, backward from the end.
        Bytes before{0x11, 0x22};
        Bytes forward = before;
        forward.insert(forward.end(), c.forward.begin(), c.forward.end());
        forward.push_back(0x33);
        const auto f = decodeVwi(forward, 2);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->value, c.value);
        EXPECT_EQ(f->length, c.forward.size());
        Bytes backward{0x81};  // a previous entry's marked byte stops nothing here
        backward.insert(backward.end(), c.backward.begin(), c.backward.end());
        const auto b = decodeBackwardVwi(backward);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->value, c.value);
        EXPECT_EQ(b->length, c.backward.size());
    }
    EXPECT_FALSE(decodeVwi(Bytes{0x01, 0x02}).has_value());  // no closing byte
    EXPECT_FALSE(decodeBackwardVwi(Bytes{0x01, 0x02}).has_value());
    EXPECT_EQ(toBase32(0, 4), "0000");
    EXPECT_EQ(toBase32(1, 4), "0001");
    EXPECT_EQ(toBase32(32 * 31 + 31, 4), "00VV");
    EXPECT_EQ(toBase32(1076, 10), "000000011K");
}

// Entries of one index read back from its records: (label, control byte + values) per entry.
struct ReadIndex {
    std::uint32_t dataRecords = 0;
    std::uint32_t total = 0;
    std::vector<std::string> labels;
    std::vector<std::vector<std::uint64_t>> values;
};

ReadIndex readIndex(const std::vector<Bytes>& records) {
    ReadIndex out;
    const Bytes& header = records.at(0);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "INDX");
    out.dataRecords = u32(header, 24);
    out.total = u32(header, 36);
    EXPECT_EQ(u32(header, 180), 192u);
    EXPECT_EQ(std::string(header.begin() + 192, header.begin() + 196), "TAGX");
    for (std::uint32_t r = 1; r <= out.dataRecords; ++r) {
        const Bytes& data = records.at(r);
        const std::uint32_t idxt = u32(data, 20);
        const std::uint32_t count = u32(data, 24);
        EXPECT_EQ(std::string(data.begin() + idxt, data.begin() + idxt + 4), "IDXT");
        for (std::uint32_t e = 0; e < count; ++e) {
            std::size_t at = u16(data, idxt + 4 + 2 * e);
            const std::size_t length = data[at];
            out.labels.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                    data.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
            at += 1 + length;
            std::vector<std::uint64_t> values{data[at++]};
            const std::size_t end = e + 1 < count ? u16(data, idxt + 4 + 2 * (e + 1)) : idxt;
            while (at < end) {
                const auto v = decodeVwi(data, at);
                if (!v) {
                    break;  // zero padding before IDXT
                }
                values.push_back(v->value);
                at += v->length;
            }
            out.values.push_back(values);
        }
    }
    return out;
}

TEST(Kf8Index, EntriesRoundTripAndRecordsStayBelowTheLimit) {
    // Long labels: the entries need several data records; none may reach 64 KiB.
    std::vector<IndexEntry> entries;
    StringTable strings;
    for (std::size_t i = 0; i < 6000; ++i) {
        std::string label = std::to_string(1000000000 + i) + std::string(20, 'L');
        entries.push_back(
            {label,
             {{2, {strings.add(std::string(40, 'c') + std::to_string(i))}}, {3, {i}}, {6, {i * 7, i * 11}}}});
    }
    const std::vector<TagDefinition> tags = {{2, 1, 0x01}, {3, 1, 0x02}, {4, 1, 0x04}, {6, 2, 0x08}};
    const std::vector<Bytes> records = buildIndex(tags, entries, strings.records());
    const ReadIndex read = readIndex(records);
    EXPECT_GE(read.dataRecords, 3u);
    EXPECT_GE(strings.records().size(), 4u);
    EXPECT_EQ(records.size(), 1 + read.dataRecords + strings.records().size());
    EXPECT_EQ(u32(records[0], 52), strings.records().size());
    for (const Bytes& r : records) {
        EXPECT_LE(r.size(), INDEX_RECORD_LIMIT);
        EXPECT_EQ(r.size() % 4, 0u);
    }
    ASSERT_EQ(read.total, entries.size());
    ASSERT_EQ(read.labels.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); i += 997) {
        EXPECT_EQ(read.labels[i], entries[i].label);
        // Control byte 0x0B: one group each of tags 2, 3 and 6 (4 absent).
        EXPECT_EQ(read.values[i],
                  (std::vector<std::uint64_t>{0x0B, entries[i].tags[0].second[0], i, i * 7, i * 11}));
    }
    // A string offset names its record in the upper 16 bits.
    const std::uint64_t last = entries.back().tags[0].second[0];
    const Bytes& cncx = strings.records().at(last >> 16);
    const auto length = decodeVwi(cncx, last & 0xFFFF);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(std::string(cncx.begin() + static_cast<std::ptrdiff_t>((last & 0xFFFF) + length->length),
                          cncx.begin() +
                              static_cast<std::ptrdiff_t>((last & 0xFFFF) + length->length + length->value)),
              std::string(40, 'c') + "5999");
    // The header's geometry names each data record's last label.
    EXPECT_EQ(read.labels.back(), entries.back().label);

    // Two groups of a two-bit mask; a full multi-bit mask or a missing group is refused.
    EXPECT_NO_THROW(buildIndex({{1, 1, 0x03}}, {{"SKEL0000000000", {{1, {1, 1}}}}}, {}));
    EXPECT_THROW(buildIndex({{1, 1, 0x03}}, {{"SKEL0000000000", {{1, {1, 1, 1}}}}}, {}),
                 std::invalid_argument);
    EXPECT_THROW(buildIndex({{6, 2, 0x08}}, {{"x", {{6, {1}}}}}, {}), std::invalid_argument);
    EXPECT_THROW(buildIndex({{1, 1, 0x01}}, {{std::string(256, 'x'), {{1, {1}}}}}, {}),
                 std::invalid_argument);
}

TEST(Kf8PalmDatabase, HeaderAndRecordList) {
    const std::vector<Bytes> records = {Bytes(10, 1), Bytes(3, 2), Bytes(7, 3)};
    const Bytes file =
        palmDatabase(databaseName("Dr. Slump: Ünïcode volume that is long"), 1700000000, records);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 32),
              std::string("Dr._Slump:_ncode_volume_that_is") + std::string(1, '\0'));
    EXPECT_EQ(std::string(file.begin() + 60, file.begin() + 68), "BOOKMOBI");
    EXPECT_EQ(u32(file, 36), 1700000000u);
    EXPECT_EQ(u32(file, 68), 5u);
    EXPECT_EQ(u16(file, 76), 3u);
    const std::size_t first = 78 + 8 * 3 + 2;
    EXPECT_EQ(u32(file, 78), first);
    EXPECT_EQ(u32(file, 86), first + 10);
    EXPECT_EQ(u32(file, 90), 2u);  // unique id 2i
    EXPECT_EQ(u32(file, 94), first + 13);
    EXPECT_EQ(file.size(), first + 20);
    EXPECT_EQ(file[first + 10], 2);
    EXPECT_EQ(databaseName("漫画"), "book");
}

}  // namespace
}  // namespace ikm::kf8

/*
 * Checks the patch that writes a new identifier (EXTH 113) and document type (EXTH 501) into MOBI
 * headers without changing the file's length. Most checks run a file through patch() and decode
 * the result with header(), a small parser kept apart from the code under test, then compare it
 * with the records withNewIdentity() predicts. Real files cover the normal path, altered or
 * shortened copies cover the errors, and section() builds tiny headers for the single record
 * operations. MobiView arguments only point at bytes, so the strings behind them must outlive the
 * call.
 */
#include "packaging/dualmetafix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

MobiView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text(const MobiBytes& b) { return {b.begin(), b.end()}; }

// An independent reader of the few structures the patch touches.
std::uint32_t be(const std::string& s, std::size_t off, int width = 4) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        // at() throws on an offset past the end instead of reading beyond the string. The unsigned
        // cast stops a byte such as 0xFF from being sign-extended and overwriting the higher bytes
        // of v.
        v = (v << 8) | static_cast<unsigned char>(s.at(off + static_cast<std::size_t>(i)));
    }
    return v;
}

// Fills the string from the last byte backwards, giving big-endian order: be32(121) is 00 00 00 79
// in hex.
std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return s;
}

// One EXTH record. The data leaves out the eight bytes of type and length, and the defaulted
// comparison lets whole record lists be compared in order.
struct Exth {
    std::uint32_t type;
    std::string data;
    bool operator==(const Exth&) const = default;
};

struct Header {
    // start and end are offsets in the file, whereas ebase, the position of the EXTH block, counts
    // from the start of the section.
    std::size_t start = 0;
    std::size_t end = 0;
    std::string bytes;
    std::size_t ebase = 0;
    std::vector<Exth> records;
    std::string name;  // the full name at the full-name offset
};

// The section count is a two-byte number at 76 and the table of eight-byte entries begins at 78,
// with the offset in the first four bytes of an entry. The offset of section 3 is therefore read
// at 78 + 8 * 3 = 102.
std::vector<std::size_t> sectionStarts(const std::string& file) {
    std::vector<std::size_t> starts;
    const std::uint32_t n = be(file, 76, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        starts.push_back(be(file, 78 + 8 * i));
    }
    return starts;
}

Header header(const std::string& file, std::size_t n) {
    const auto starts = sectionStarts(file);
    Header h;
    h.start = starts.at(n);
    // The table stores no lengths: a section ends where the next begins, and the last one ends
    // with the file.
    h.end = n + 1 < starts.size() ? starts[n + 1] : file.size();
    h.bytes = file.substr(h.start, h.end - h.start);
    // The length at offset 20 is counted from the MOBI letters at offset 16, so the sum lands just
    // behind that header, on the EXTH block.
    h.ebase = 16 + be(h.bytes, 20);
    // Skips the letters, the block length and the record count, four bytes apiece.
    std::size_t pos = h.ebase + 12;
    for (std::uint32_t i = 0; i < be(h.bytes, h.ebase + 8); ++i) {
        const std::uint32_t len = be(h.bytes, pos + 4);
        // A record's length includes its own type and length fields, hence the 8 taken off the
        // data while pos advances by the full len.
        h.records.push_back({be(h.bytes, pos), h.bytes.substr(pos + 8, len - 8)});
        pos += len;
    }
    // Offset and length of the full name sit at 84 and 88, and the offset counts from the start of
    // the section.
    h.name = h.bytes.substr(be(h.bytes, 84), be(h.bytes, 88));
    return h;
}

// Builds the expected list: old records of both types go, the new pair leads with 113 before 501,
// and the others keep their order.
std::vector<Exth> withNewIdentity(std::vector<Exth> records, const std::string& doctype) {
    std::erase_if(records, [](const Exth& e) { return e.type == 501 || e.type == 113; });
    records.insert(records.begin(), {{113, UUID}, {501, doctype}});
    return records;
}

std::string runTool(const std::vector<std::string>& command) {
    RunOptions run;
    run.captureStdout = true;
    // Error text joins the captured output, so a failed check that prints the string also shows
    // what the tool complained about.
    run.stderrToStdout = true;
    return subprocess_run(command, run).out;
}

void patch(const fs::path& in, const fs::path& out, bool pdoc = true) {
    // Held in a named string because the view passed on merely points at its characters.
    const std::string asin = UUID;
    DualMobiMetaFix(in, out, view(asin), pdoc);
}

// ---- real KindleGen dual files ----------------------------------------------------------

struct DualCase {
    const char* fixture;
    std::size_t kf8;  // section of the KF8 header (EXTH 121)
};

class DualFile : public ::testing::TestWithParam<DualCase> {};

TEST_P(DualFile, BothHeadersGainTypeAndIdentifierAndNothingElseMoves) {
    ScratchDir dir;
    const fs::path in = test::copyFixture(GetParam().fixture, dir.path(), "book.mobi_toclean");
    const fs::path out = dir / "book.mobi";
    // Read before patching, as the reference for both the untouched input and the output.
    const std::string before = readFile(in);
    patch(in, out, true);
    const std::string after = readFile(out);

    EXPECT_EQ(readFile(in), before);
    // The new records are paid for with zero padding inside the header section, so neither the
    // file length nor a section start may change.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(sectionStarts(after), sectionStarts(before));
    const std::size_t kf8 = GetParam().kf8;
    for (const std::size_t n : {std::size_t{0}, kf8}) {
        SCOPED_TRACE("section " + std::to_string(n));
        const Header old = header(before, n);
        const Header now = header(after, n);
        // The type record takes 8 + 4 bytes and the identifier record 8 + 36. The net growth of 56
        // checked below holds only for headers that had neither record before.
        EXPECT_EQ(now.records, withNewIdentity(old.records, "PDOC"));
        EXPECT_EQ(now.name, old.name);
        EXPECT_EQ(be(now.bytes, 84), be(old.bytes, 84) + 56);  // 12 + 44 bytes of new records
        // Headers before the block are unchanged but for the full-name offset; the block and
        // the rest move down by 56 bytes into the zero padding.
        EXPECT_EQ(now.bytes.substr(0, 84), old.bytes.substr(0, 84));
        EXPECT_EQ(now.bytes.substr(88, old.ebase - 88), old.bytes.substr(88, old.ebase - 88));
        EXPECT_EQ(be(now.bytes, now.ebase + 4), be(old.bytes, old.ebase + 4) + 56);
        // Length of what followed the 12-byte block header, less the 56 bytes that the shift
        // pushes off the end of the section. The comparison below shows that everything up to
        // there survived.
        const std::size_t tail = old.bytes.size() - (old.ebase + 12) - 56;
        EXPECT_EQ(now.bytes.substr(old.ebase + 12 + 56), old.bytes.substr(old.ebase + 12, tail));
    }
    // Everything outside the two header sections is byte for byte the same.
    const Header h0 = header(before, 0);
    const Header hk = header(before, kf8);
    EXPECT_EQ(after.substr(0, h0.start), before.substr(0, h0.start));
    EXPECT_EQ(after.substr(h0.end, hk.start - h0.end), before.substr(h0.end, hk.start - h0.end));
    EXPECT_EQ(after.substr(hk.end), before.substr(hk.end));

    // libmobi reads the new records back from both parts.
    const std::string kf8Meta = runTool({"mobimeta", out.string()});
    EXPECT_NE(kf8Meta.find("ASIN (113): " + std::string(UUID)), std::string::npos) << kf8Meta;
    EXPECT_NE(kf8Meta.find("Document type (501): PDOC"), std::string::npos) << kf8Meta;
    // mobitool reads the KF8 part of a hybrid file by default; -7 selects the older part.
    const std::string kf7Meta = runTool({"mobitool", "-7", "-i", out.string()});
    EXPECT_NE(kf7Meta.find("ASIN (113): " + std::string(UUID)), std::string::npos) << kf7Meta;
    EXPECT_NE(kf7Meta.find("Document type (501): PDOC"), std::string::npos) << kf7Meta;
}

INSTANTIATE_TEST_SUITE_P(KindleGen, DualFile,
                         ::testing::Values(DualCase{"mobi/iscc/demo.mobi", 107},
                                           DualCase{"mobi/libmobi/sample-ncx.mobi", 12},
                                           DualCase{"mobi/libmobi/sample-multimedia.mobi", 47}),
                         [](const auto& info) {
                             // GoogleTest names may hold only letters, digits and underscores, so
                             // "sample-ncx" becomes "sample_ncx".
                             std::string name = fs::path(info.param.fixture).stem().string();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(DualMobiMetaFix, UnpatchedRecordsSurviveByteForByte) {
    ScratchDir dir;
    const fs::path in = test::copyFixture("mobi/iscc/demo.mobi", dir.path());
    patch(in, dir / "out.mobi", false);
    const Header now = header(readFile(dir / "out.mobi"), 0);
    // Type 100 may occur more than once, so the values are collected in order to show that
    // repeated records are neither merged nor reordered.
    std::vector<std::string> authors;
    std::string inMemory;
    for (const Exth& e : now.records) {
        if (e.type == 100) {
            authors.push_back(e.data);
        } else if (e.type == 547) {
            inMemory = e.data;
        }
    }
    EXPECT_EQ(authors, (std::vector<std::string>{"Charles Madison Curry", "Erle Elsworth Clippinger"}));
    // The explicit length is needed because the text contains zero bytes: eight characters of two
    // bytes make 16.
    EXPECT_EQ(inMemory, std::string("I\0n\0M\0e\0m\0o\0r\0y\0", 16));  // UTF-16LE
    // Index 1, as the identifier record comes first. Passing false for pdoc yields EBOK.
    EXPECT_EQ(now.records.at(1), (Exth{501, "EBOK"}));
}

TEST(DualMobiMetaFix, Kf8OnlyFileIsPatchedInSectionZeroOnly) {
    ScratchDir dir;
    const fs::path in = test::copyFixture("mobi/libmobi/sample-obfuscated-fonts.mobi", dir.path());
    const std::string before = readFile(in);
    patch(in, dir / "out.mobi", true);
    const std::string after = readFile(dir / "out.mobi");
    ASSERT_EQ(after.size(), before.size());
    const Header old = header(before, 0);
    // The old 501 (EBOK) and 113 records go, the new ones lead the block.
    EXPECT_EQ(header(after, 0).records, withNewIdentity(old.records, "PDOC"));
    EXPECT_EQ(header(after, 0).name, "font");
    // With no second header to patch, all bytes before and after section 0 must match the input.
    EXPECT_EQ(after.substr(0, old.start), before.substr(0, old.start));
    EXPECT_EQ(after.substr(old.end), before.substr(old.end));
}

TEST(DualMobiMetaFix, BoundaryOfNoneLeavesTheSecondHeaderAlone) {
    ScratchDir dir;
    std::string file = readFile(test::fixture("mobi/libmobi/sample-ncx.mobi"));
    const Header h = header(file, 0);
    // Searches for a whole record: type 121, length 12, value 12. The value is the section number
    // of the KF8 header in this fixture.
    const std::size_t at = h.bytes.find(be32(121) + be32(12) + be32(12));
    ASSERT_NE(at, std::string::npos);
    // Skips the record's type and length, four bytes each, and overwrites the value with the
    // marker for "no boundary".
    file.replace(h.start + at + 8, 4, be32(0xFFFFFFFF));
    writeFile(dir / "in.mobi", file);
    patch(dir / "in.mobi", dir / "out.mobi");
    const std::string after = readFile(dir / "out.mobi");
    EXPECT_EQ(header(after, 0).records.front(), (Exth{113, UUID}));
    // Section 12 still holds a header, but without the boundary it must not be touched.
    EXPECT_EQ(after.substr(h.end), file.substr(h.end));
}

// ---- files that must be refused ---------------------------------------------------------

TEST(DualMobiMetaFix, RefusesFilesItCannotPatchAndLeavesThemUntouched) {
    const struct {
        const char* fixture;
        const char* message;
    } cases[] = {
        {"mobi/libmobi/sample-textread.mobi", "not a MOBI file"},
        {"mobi/libmobi/sample-drm_pidLTKULBB^5V-v2.mobi", "encrypted MOBI file (encryption type 2)"},
        {"mobi/libmobi/sample-invalid-indx.fail", "damaged section table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A fresh folder for each case, so an output file found below can only come from this
        // call.
        ScratchDir dir;
        const fs::path in = test::copyFixture(c.fixture, dir.path(), "in.mobi");
        const std::string before = readFile(in);
        try {
            patch(in, dir / "out.mobi");
            ADD_FAILURE() << "no error";
        } catch (const DualMetaFixException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refusal has to leave the input as it was and no output behind.
        EXPECT_EQ(readFile(in), before);
        EXPECT_FALSE(fs::exists(dir / "out.mobi"));
    }
}

TEST(DualMobiMetaFix, TruncatedFilesGiveErrorsNeverCrashes) {
    ScratchDir dir;
    const std::string good = readFile(test::fixture("mobi/libmobi/sample-ncx.mobi"));
    // Cuts around the edges of the fixed layout: the section count at 76, the table start at 78,
    // the end of the first entry at 86, and just past the end of the table, which for 26 sections
    // is 78 + 8 * 26 = 286.
    std::vector<std::size_t> lengths{0, 1, 60, 76, 77, 78, 79, 85, 86, 200, 287, 288, 289};
    for (std::size_t len = 300; len < good.size(); len += 53) {
        lengths.push_back(len);
    }
    // Adds cuts at and shortly after the section starts, where headers would be incomplete.
    // Lengths that would not shorten the file are left out.
    for (const std::size_t start : sectionStarts(good)) {
        for (const std::size_t delta : {0, 1, 20, 40, 100, 300, 600}) {
            if (start + delta < good.size()) {
                lengths.push_back(start + delta);
            }
        }
    }
    const std::size_t lastStart = sectionStarts(good).back();
    for (const std::size_t len : lengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        writeFile(dir / "in.mobi", good.substr(0, len));
        try {
            patch(dir / "in.mobi", dir / "out.mobi");
            // Only a cut inside the last section (the EOF record) leaves a whole file.
            EXPECT_GE(len, lastStart);
            // When the patch succeeds, the output is as long as the shortened input.
            EXPECT_EQ(fs::file_size(dir / "out.mobi"), len);
        } catch (const DualMetaFixException& e) {
            EXPECT_FALSE(fs::exists(dir / "out.mobi"));
        }
        // The folder is shared by all lengths, so a result left here would break the check for a
        // missing output on a later round. Removing a file that does not exist is not an error.
        fs::remove(dir / "out.mobi");
    }
}

TEST(DualMobiMetaFix, HostileHeadersGiveTheirErrors) {
    const std::string good = readFile(test::fixture("mobi/libmobi/sample-ncx.mobi"));
    const Header h = header(good, 0);
    // Position of the KF8 boundary record in the file, not in the section, since the replacements
    // below use file offsets.
    const std::size_t r121 = h.start + h.bytes.find(be32(121) + be32(12) + be32(12));
    // Each case overwrites one field of an otherwise good file. For the zero-length record, ebase
    // + 16 skips the 12-byte block header and the first record's type to reach its length. The
    // table case gives section 3 the offset 100, which lies below that of the section before it.
    const struct {
        const char* what;
        std::size_t offset;  // in the file
        std::string bytes;
        const char* message;
    } cases[] = {
        {"MOBI header length beyond the section", h.start + 20, be32(0x7FFFFFF0),
         "EXTH tag not found where expected"},
        {"no EXTH letters", h.start + h.ebase, "XXXX", "EXTH tag not found where expected"},
        {"EXTH length beyond the section", h.start + h.ebase + 4, be32(0xFFFFFF00), "damaged EXTH block"},
        {"record count beyond the block", h.start + h.ebase + 8, be32(0xFFFFFFFF), "damaged EXTH block"},
        {"record of length zero", h.start + h.ebase + 16, be32(0), "damaged EXTH block"},
        {"KF8 boundary beyond the file", r121 + 8, be32(999),
         "requested section number 999 out of range (nsec=26)"},
        {"section count beyond the file", 76, std::string("\xFF\xFF", 2), "damaged section table"},
        {"section offsets out of order", 78 + 8 * 3, be32(100), "damaged section table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string file = good;
        // Overwrites as many bytes as it inserts, so the positions of all other fields stay valid.
        file.replace(c.offset, c.bytes.size(), c.bytes);
        writeFile(dir / "in.mobi", file);
        try {
            patch(dir / "in.mobi", dir / "out.mobi");
            ADD_FAILURE() << "no error";
        } catch (const DualMetaFixException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---- the operations on one header section -----------------------------------------------

// A minimal header section: PalmDOC header, a 24-byte MOBI header, an EXTH block with the
// given records, the full name "Name" and `padding` zero bytes.
std::string section(const std::vector<Exth>& records, std::size_t padding) {
    std::string block = "EXTH" + be32(0) + be32(static_cast<std::uint32_t>(records.size()));
    for (const Exth& e : records) {
        block += be32(e.type) + be32(static_cast<std::uint32_t>(8 + e.data.size())) + e.data;
    }
    // The block length can be filled in only now; it covers the 12-byte block header as well as
    // the records.
    block.replace(4, 4, be32(static_cast<std::uint32_t>(block.size())));
    std::string s(16, '\0');
    // Letters, length field and 80 zero bytes add up to the declared 88, so the EXTH block starts
    // at 16 + 88 = 104. This also leaves room for the name fields at 84 and 88.
    std::string mobi = "MOBI" + be32(88) + std::string(80, '\0');
    s += mobi;
    s += block;
    // Taken before the name is appended, so the current size is the very offset at which "Name"
    // will start.
    s.replace(84, 4, be32(static_cast<std::uint32_t>(s.size())));
    s.replace(88, 4, be32(4));
    return s + "Name" + std::string(padding, '\0');
}

TEST(ExthRecords, AddReadDeleteKeepTheSectionLengthAndTheName) {
    // The 64 padding bytes are ample: the new identifier needs 8 + 36 = 44, and deleting "old-1"
    // gives back 8 + 5 = 13.
    const std::string s = section({{100, "Author"}, {113, "old-1"}, {113, "old-2"}}, 64);
    // Only the first of several records of a type is removed.
    const MobiBytes deleted = del_exth(view(s), 113);
    ASSERT_EQ(deleted.size(), s.size());
    const auto view2 = [](const MobiBytes& b) { return MobiView(b); };
    EXPECT_EQ(read_exth(view2(deleted), 113), (std::vector<MobiBytes>{MobiBytes{'o', 'l', 'd', '-', '2'}}));
    const MobiBytes added = add_exth(view2(deleted), 113, view(std::string(UUID)));
    ASSERT_EQ(added.size(), s.size());
    const std::vector<MobiBytes> ids = read_exth(view2(added), 113);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(text(ids[0]), UUID);  // the new record leads
    EXPECT_EQ(text(ids[1]), "old-2");
    const std::string a = text(added);
    // Follows the stored offset, which shows that it was adjusted along with the records moving in
    // front of the name.
    EXPECT_EQ(a.substr(be(a, 84), 4), "Name");
    EXPECT_EQ(text(read_exth(view2(added), 100).at(0)), "Author");
    // A section without the record comes back unchanged.
    EXPECT_EQ(text(del_exth(view2(added), 501)), a);
}

TEST(ExthRecords, AddNeedsEnoughZeroBytesAtTheEnd) {
    // One byte too few: a record holding "EBOK" takes 8 + 4 = 12, and an 11-byte padding would
    // cost a byte of the name.
    const std::string s = section({{100, "A"}}, 11);
    try {
        add_exth(view(s), 501, view("EBOK"));  // needs 12
        FAIL() << "no error";
    } catch (const DualMetaFixException& e) {
        EXPECT_STREQ(e.what(), "add_exth: trimmed non-null bytes at end of section");
    }
    // With the twelfth zero the record just fits. The result is as long as its input, which is s
    // plus that one byte.
    EXPECT_EQ(add_exth(view(s + std::string(1, '\0')), 501, view("EBOK")).size(), s.size() + 1);
}

TEST(Sections, AddressesAndReplacement) {
    std::string file = readFile(test::fixture("mobi/libmobi/sample-ncx.mobi"));
    const auto starts = sectionStarts(file);
    // Sections count from 0, so 25 is the last of 26 and its end comes from the file size; 26 is
    // the first number refused.
    const SectionAddress last = getsecaddr(view(file), 25);
    EXPECT_EQ(last.start, starts[25]);
    EXPECT_EQ(last.end, file.size());
    try {
        getsecaddr(view(file), 26);
        FAIL() << "no error";
    } catch (const DualMetaFixException& e) {
        EXPECT_STREQ(e.what(), "requested section number 26 out of range (nsec=26)");
    }
    // A writable view of the string's own bytes, so a replacement made through it shows up in
    // file.
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(file.data()), file.size());
    const MobiBytes one = readsection(view(file), 1);
    try {
        // Even one byte less is refused, because another length would no longer match the offsets
        // in the section table.
        replacesection(bytes, 1, MobiView(one).first(one.size() - 1));
        FAIL() << "no error";
    } catch (const DualMetaFixException& e) {
        EXPECT_STREQ(e.what(), "section length change in replacesection");
    }
    const MobiBytes zeros(one.size(), 0);
    replacesection(bytes, 1, zeros);
    EXPECT_EQ(file.substr(starts[1], one.size()), std::string(one.size(), '\0'));
    // Writing two bytes at offset 2 of four zeros gives 00 00 AB CD, which reads back from offset
    // 0 as 0xABCD in big-endian order.
    EXPECT_EQ(getint(writeint(view(be32(0)), 2, 0xABCD, 2), 0), 0xABCDu);
}

}  // namespace
}  // namespace ikm

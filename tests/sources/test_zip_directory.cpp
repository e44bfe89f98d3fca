/*
 * Writes small ZIP files from the shared fixtures and checks what readZipDirectory reports about
 * them: the entry count, the total size, overlapping entries and links. One test compares these
 * four fields over a table of cases. The other covers a very large entry count and a file that is
 * no ZIP at all.
 */
#include "sources/zip_directory.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

TEST(ZipDirectory, WhatTheCentralDirectoryDeclares) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::vector<test::ZipBytesEntry> entries;
        ZipDirectory expected;
    };
    // The total adds up uncompressed sizes: "aaaa" and "cc" give 4 + 2 = 6. The target text of a
    // link is its data, so "/etc" brings the second case to 8.
    const std::vector<Case> cases{
        {"honest entries", {{"a.jpg", "aaaa"}, {"b/c.jpg", "cc"}}, {2, 6, false, false}},
        {"a symbolic link", {{"a.jpg", "aaaa"}, {"out", "/etc", 0120777}}, {2, 8, false, true}},
        {"a folder is no link", {{"dir/", "", 040755}}, {1, 0, false, false}},
        // A compressed size near 2^64 wraps the end of its entry to before the next one: the
        // sum saturates, so the entry still covers what follows.
        {"size near 2^64 hides an overlap",
         {{"a.jpg", "aaaa", 0100644, MAX - 8}, {"b.jpg", "bbbb"}},
         {2, 8, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        test::writeFile(dir / "x.zip", test::zipBytes(c.entries));
        const std::optional<ZipDirectory> read = readZipDirectory(dir / "x.zip");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->entries, c.expected.entries);
        EXPECT_EQ(read->total, c.expected.total);
        EXPECT_EQ(read->overlapping, c.expected.overlapping);
        EXPECT_EQ(read->links, c.expected.links);
    }
}

TEST(ZipDirectory, ManyEntriesAreCountedWithoutReadingThem) {
    std::vector<test::ZipBytesEntry> entries;
    // 70000 is above 65535, the most a 16-bit count field can hold. A count cut to 16 bits would
    // show up here as 4464.
    for (int i = 0; i < 70000; ++i) {
        entries.push_back({"e" + std::to_string(i), ""});
    }
    test::ScratchDir dir;
    test::writeFile(dir / "many.zip", test::zipBytes(entries));
    EXPECT_EQ(readZipDirectory(dir / "many.zip")->entries, 70000u);
    // A second argument far below the number of entries must not cap the count.
    const std::optional<ZipDirectory> counted = readZipDirectory(dir / "many.zip", 100);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->entries, 70000u);
    EXPECT_TRUE(startsLikeZip(dir / "many.zip"));
    test::writeFile(dir / "not.zip", "7z\xBC\xAF");
    EXPECT_FALSE(startsLikeZip(dir / "not.zip"));
    EXPECT_FALSE(readZipDirectory(dir / "not.zip").has_value());
}

}  // namespace
}  // namespace ikm

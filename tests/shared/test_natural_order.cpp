/*
 * Pins two ways of ordering file names. The natural order (naturalLess, naturalSort, walkSort)
 * compares names as lists of digit runs and text runs, and names with equal lists keep their input
 * order. The OS order (osLess, osSort, OS_SORT_KEY) compares by a key and settles equal keys by
 * code point, so its result does not depend on the input order. The tests share no state and build
 * their names in memory.
 */
#include "startup/shared/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ikm {
namespace {

TEST(NaturalOrder, ComparesRunByRun) {
    // Each pair: first strictly before second.
    const std::pair<const char*, const char*> before[] = {
        {"2", "10"},
        {"10", "b"},
        {"X9z", "x10y"},
        {"page2.jpg", "Page10.jpg"},
        {"a1.jpg", "a.jpg"},  // first run "a" is a prefix of "a.jpg"
        {"a", "a1"},
        {"ch 1 p 2", "ch 1 p 10"},
        {"img99999999999999999999998", "img99999999999999999999999"},  // beyond 64 bits
        {"img9", "img00000000000000000000010"},
        // Only ASCII digits form numbers: Arabic-Indic twenty (U+0662 U+0660) is text and
        // comes before three (U+0663).
        {"p\xD9\xA2\xD9\xA0", "p\xD9\xA3"},
    };
    // Both directions are checked because a comparator that answers true both ways would pass the
    // first line alone, and std::sort requires a strict order.
    for (const auto& [a, b] : before) {
        EXPECT_TRUE(naturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(naturalLess(b, a)) << b << " !< " << a;
    }
}

// The literals are split after the escapes because a C++ hex escape takes in as many hex digits as
// follow: "\xA9cran" would read the c as part of the number.
TEST(NaturalOrder, NonAsciiNamesAreLowerCased) {
    // "Écran" lower-cases to "écran"; equal run lists compare neither way.
    EXPECT_FALSE(
        naturalLess("\xC3\x89"
                    "cran2",
                    "\xC3\xA9"
                    "cran2"));
    EXPECT_FALSE(
        naturalLess("\xC3\xA9"
                    "cran2",
                    "\xC3\x89"
                    "cran2"));
    // The first runs are equal once lower-cased, so the numbers decide: 2 comes before 10.
    EXPECT_TRUE(
        naturalLess("\xC3\x89"
                    "cran2",
                    "\xC3\xA9"
                    "cran10"));
}

// "a01", "A1", "a1" and "a001" give the same run list, text "a" then number 1, so they must leave
// in the order they came in. Only "b" moves.
TEST(NaturalOrder, SortIsStableForEqualRunLists) {
    std::vector<std::string> dirs{"b", "a01", "A1", "a1", "a001"};
    std::vector<std::string> files{"p10.jpg", "P2.jpg", "p1.jpg", "p01.jpg"};
    walkSort(dirs, files);
    EXPECT_EQ(dirs, (std::vector<std::string>{"a01", "A1", "a1", "a001", "b"}));
    // "p1.jpg" precedes "p01.jpg" because it did so in the input, not because it is shorter.
    EXPECT_EQ(files, (std::vector<std::string>{"p1.jpg", "p01.jpg", "P2.jpg", "p10.jpg"}));

    std::vector<std::string> empty;
    naturalSort(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(OsOrder, NumbersByValueAndCaseIgnored) {
    std::vector<std::string> names{"Page10.jpg",
                                   "page2.jpg",
                                   "Page1.jpg",
                                   "ecran20",
                                   "chapter 9",
                                   "\xC3\x89"
                                   "cran3",
                                   "Chapter 10",
                                   "page02b.jpg"};
    // Accents weigh less than numbers here: "Écran3" goes before "ecran20" since 3 < 20. In
    // "page2.jpg" and "page02b.jpg" the numbers are both 2, so the text after them decides.
    osSort(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{"chapter 9", "Chapter 10",
                                        "\xC3\x89"
                                        "cran3",
                                        "ecran20", "Page1.jpg", "page2.jpg", "page02b.jpg", "Page10.jpg"}));

    // The pages go in backwards, 12 down to 1. Plain byte order would put "10.png" before "2.png".
    std::vector<std::string> pages;
    for (int i = 12; i >= 1; --i) {
        pages.push_back(std::to_string(i) + ".png");
    }
    osSort(pages);
    for (int i = 1; i <= 12; ++i) {
        EXPECT_EQ(pages[static_cast<std::size_t>(i - 1)], std::to_string(i) + ".png");
    }
}

TEST(OsOrder, KeyAndComparisonAgree) {
    EXPECT_EQ(OS_SORT_KEY("page2"), OS_SORT_KEY("PAGE2"));
    EXPECT_LT(OS_SORT_KEY("page2"), OS_SORT_KEY("Page10"));
    EXPECT_TRUE(osLess("page2", "Page10"));
    // Equal keys fall back to code-point order, so the result does not depend on the
    // order in which the folder was listed.
    EXPECT_TRUE(osLess("PAGE2", "page2"));
    // On equal keys "P" (0x50) comes before "p" (0x70).
    EXPECT_FALSE(osLess("page2", "PAGE2"));
    // Two listings of the same three names must end up identical, which a merely stable sort on
    // the key would not give for "a" and "A".
    std::vector<std::string> a{"b", "a", "A"};
    std::vector<std::string> b{"A", "b", "a"};
    osSort(a);
    osSort(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, (std::vector<std::string>{"A", "a", "b"}));
}

TEST(OsOrder, ToleratesInvalidUtf8) {
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Sorting must not throw on them or lose a
    // name; the order of the two broken names is left open.
    std::vector<std::string> names{"b\xFF", "a\xFE", "a"};
    osSort(names);
    EXPECT_EQ(names.front(), "a");
    EXPECT_EQ(names.size(), 3u);
}

}  // namespace
}  // namespace ikm

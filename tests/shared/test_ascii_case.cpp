/*
 * Checks case conversion and suffix comparison that treat text as bytes and touch ASCII letters
 * alone, so UTF-8 names and stray Latin-1 bytes come through unchanged whatever the locale.
 */
#include "startup/shared/ascii_case.h"

#include <gtest/gtest.h>

namespace ikm {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    // "Глава" in UTF-8 and a Latin-1 byte: no byte outside A-Z/a-z may change.
    const std::string mixed = "Page-01 \xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0 \xc4.JpG";
    EXPECT_EQ(asciiLower(mixed), "page-01 \xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0 \xc4.jpg");
    EXPECT_EQ(asciiUpper(mixed), "PAGE-01 \xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0 \xc4.JPG");
    EXPECT_EQ(asciiLower(""), "");
}

TEST(AsciiCase, EndsWithNoCase) {
    struct Case {
        const char* text;
        const char* suffix;
        bool ends;
    };
    // An empty suffix matches, a text shorter than the suffix does not, and ".xml" inside
    // "a.xml.bak" does not count because only the end is compared.
    const Case cases[] = {
        {"Book.PDF", ".pdf", true}, {"book.pdf", ".PDF", true},   {".pdf", ".pdf", true},
        {"pdf", ".pdf", false},     {"book.pdfx", ".pdf", false}, {"a.cbz", "", true},
        {"", ".pdf", false},        {"a.CB7", ".cb7", true},      {"a.xml.bak", ".xml", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(endsWithNoCase(c.text, c.suffix), c.ends) << c.text << " / " << c.suffix;
    }
}

}  // namespace
}  // namespace ikm

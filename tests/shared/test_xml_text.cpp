/*
 * Tests the cleaning of text for XML: xmlCharacters drops characters that are not wanted and
 * replaces broken UTF-8, and xmlText escapes the cleaned result.
 */
#include "startup/shared/xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ikm {
namespace {

struct XmlCase {
    std::string input;
    std::string expected;
};

TEST(XmlText, KeepsValidTextDropsForbiddenCharactersAndReplacesBadUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Each byte that cannot belong to a valid sequence gets its own U+FFFD, so E0 80 AF gives
    // three. A sequence that began well but was cut short gives one: F0 9F 98 before "Z".
    // Well-formed but unwanted characters, such as C1 controls and noncharacters, vanish without a
    // mark.
    const XmlCase cases[] = {
        {"Plain title", "Plain title"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"\x02\n", "\n"},
        {"caf\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB \xF0\x9F\x98\x80"},
        {std::string("a\x01"
                     "b\x1F"
                     "c\x7F"
                     "d\x0B\x0C",
                     9) +
             std::string(1, '\0') + "e",
         "abcde"},
        {"C1 \xC2\x85\xC2\x9F end", "C1  end"},
        {"non \xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90 chars", "non  chars"},
        {"latin1 caf\xE9!", "latin1 caf" + fffd + "!"},
        {"stray \x80\xBF", "stray " + fffd + fffd},
        {"overlong \xC0\xAF \xE0\x80\xAF", "overlong " + fffd + fffd + " " + fffd + fffd + fffd},
        {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
        {"too big \xF4\x90\x80\x80 \xF5", "too big " + fffd + fffd + fffd + fffd + " " + fffd},
        {"cut \xE6\xBC", "cut " + fffd},
        {"cut then ascii \xF0\x9F\x98Z", "cut then ascii " + fffd + "Z"},
    };
    for (const XmlCase& c : cases) {
        EXPECT_EQ(xmlCharacters(c.input), c.expected) << c.input;
    }
}

TEST(XmlText, EscapesAfterCleaning) {
    // The trailing control character is gone, and the "&" of a new entity is not escaped again.
    EXPECT_EQ(xmlText("Tom & Jerry <\"1\"> 'x'\x02"), "Tom &amp; Jerry &lt;&quot;1&quot;&gt; &#x27;x&#x27;");
    // The broken byte must not swallow the "<" after it.
    EXPECT_EQ(xmlText("\xFF<"), "\xEF\xBF\xBD&lt;");
}

}  // namespace
}  // namespace ikm

/*
 * Checks the conversion between HTML and plain text: HTMLStripper drops markup and decodes
 * entities, startTagEnd finds where a tag closes, and htmlEscape is undone by htmlUnescape. The
 * stripper keeps state between feeds, so strip uses a new one per text.
 */
#include "startup/shared/html_stripper.h"

#include <gtest/gtest.h>

#include <utility>

namespace ikm {
namespace {

std::string strip(std::string_view html) {
    HTMLStripper s;
    s.feed(html);
    return s.get_data();
}

TEST(HTMLStripper, KeepsTextOnly) {
    // A "<" not followed by a tag name stays text, and an unknown entity stays as written. "&#0;"
    // and a number above 0x10FFFF become U+FFFD. An unclosed tag is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"Created: <a href=\"file:///x/B%20k.epub\">B k.epub</a>", "Created: B k.epub"},
        {"<b>bold</b> and <i class='x > y'>quoted &gt;</i>", "bold and quoted >"},
        {"a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#x27; &eacute;t&eacute; &hellip;",
         "a & b <c> \"d\" 'e' \xC3\xA9t\xC3\xA9 \xE2\x80\xA6"},
        {"<!-- hidden <b>x</b> -->shown<!DOCTYPE html><?xml version='1.0'?>", "shown"},
        {"1 < 2 and 3<4", "1 < 2 and 3<4"},
        {"&unknown; &amp &copy 2024 &#0; &#x110000;", "&unknown; & \xC2\xA9 2024 \xEF\xBF\xBD \xEF\xBF\xBD"},
        {"line<br/>break</p></>", "linebreak"},
        {"unclosed <b", "unclosed "},
        {"", ""},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(strip(html), text) << html;
    }
}

TEST(HTMLStripper, MarkupAndEntitiesMaySpanFeeds) {
    HTMLStripper s;
    // Joined, the parts read "a <b>b</b> &amp; <!-- c -->d"; the cuts fall inside tags, an entity
    // and both comment marks.
    for (const char* part : {"a <", "b>b</", "b> &am", "p; <!-", "- c -", "->d"}) {
        s.feed(part);
    }
    EXPECT_EQ(s.get_data(), "a b & d");
}

// A quoted '>' belongs to the value; the other quote kind inside a value is plain text.
TEST(StartTagEnd, QuotedValuesHoldTheirClosingSigns) {
    // The result is the index just past ">", counted from the start of the whole text: 9 for "x <b
    // c=d>", whose tag starts at 2. npos means the tag does not end.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"<p>x", 3},
        {"<a href=\">\">x</a>", 12},
        {"<img alt='it\"s > 2'/>", 21},
        {"x <b c=d>", 9},
        {"<a title=\"open >", std::string_view::npos},
        {"<a", std::string_view::npos},
    };
    for (const auto& [markup, end] : cases) {
        EXPECT_EQ(startTagEnd(markup, markup.find('<')), end) << markup;
    }
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
    EXPECT_EQ(htmlEscape("Tom & Jerry's <\"best\">"), "Tom &amp; Jerry&#x27;s &lt;&quot;best&quot;&gt;");
    EXPECT_EQ(htmlEscape("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // "&" must not be escaped after the others, or "<" would become "&amp;lt;" and fail to come
    // back.
    EXPECT_EQ(htmlUnescape(htmlEscape("a<&>'\"b")), "a<&>'\"b");
}

}  // namespace
}  // namespace ikm

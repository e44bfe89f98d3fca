// The breaks that let a message's label wrap a long path: after each separator of the text,
// never inside markup.
#include "gui/job_list.h"

#include <gtest/gtest.h>

#include <string>

using namespace ikm;

namespace {

std::string shown(const QString& html) {
    QString out = html;
    out.replace(QChar(0x200B), QStringLiteral("|"));
    return out.toStdString();
}

TEST(BreakablePaths, BreaksFollowSeparatorsOfTheTextOnly) {
    struct Case {
        const char* html;
        const char* expected;  // "|" marks a break
    };
    const Case cases[] = {
        {"<b>[1/2] Source:</b> /home/a/Comics", "<b>[1/|2] Source:</b> /|home/|a/|Comics"},
        {"C:\\Comics\\Vol 1.cbz", "C:\\|Comics\\|Vol 1.cbz"},
        {"<a href=\"https://x.example/readme#kindlegen\"><b>Install</b></a> to enable",
         "<a href=\"https://x.example/readme#kindlegen\"><b>Install</b></a> to enable"},
        {"Line one<br/>and/or two", "Line one<br/>and/|or two"},
        {"&quot;a/b&quot; &amp; c", "&quot;a/|b&quot; &amp; c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(breakablePaths(QString::fromUtf8(c.html))), c.expected) << c.html;
    }
}

}  // namespace

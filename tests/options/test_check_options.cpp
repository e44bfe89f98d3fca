/*
 * Checks how checkOptions turns a parsed command line into the settings a job runs with. Most
 * tests feed arguments through the real parser and then compare the resolved record, so they
 * depend on the parser's defaults too. One large table states the expected outcome per command
 * line, and after each case the record is also compared with the profile table. That table is
 * shared state: a job with custom sizes writes its "Custom" entry, so the comparison has to come
 * before the next case runs. The last tests cover settings that must end in a UserWarning.
 */
#include "options/options_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options/options_parser.h"
#include "options/profiles.h"
#include "startup/shared/errors.h"

namespace ikm {
namespace {

using Args = std::vector<std::string>;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so works only in void
// functions. The error is dereferenced only when the check fails, which is when there is one.
Options parsed(const Args& args) {
    const ParseResult result = makeParser().parse(args);
    EXPECT_FALSE(result.error) << *result.error;
    return result.options;
}

// Only the expectations a case names are checked.
struct Expect {
    // The cases below use designated initialisers, which must follow the order of declaration. A
    // new field therefore has to be placed where the cases name it.
    std::optional<std::string> format;
    std::optional<std::string> profile;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> jpegquality;
    std::optional<bool> panelview;
    std::optional<bool> hq;
    std::optional<bool> iskindle;
    std::optional<bool> isKobo;
    std::optional<bool> kindle_azw3;
    std::optional<bool> kindle_scribe_azw3;
    std::optional<std::string> bordersColor;
    // The outer optional tells whether the case checks the field, the inner one is the expected
    // value. std::optional<int>() thus demands that no target size is set, while leaving the field
    // out checks nothing.
    std::optional<std::optional<int>> targetsize;
    std::optional<bool> keep_epub;
    std::optional<int> batchsplit;
    std::optional<bool> kfx;
    std::optional<bool> righttoleft;
    std::optional<bool> upscale;
};

// The two types are deduced separately, so the expected value need not have the record's own type
// as long as == accepts both. The field name goes into the message because every call fails at the
// same source line.
template <typename T, typename U>
void expectIfGiven(const std::optional<T>& expected, const U& actual, const char* field) {
    if (expected) {
        EXPECT_EQ(actual, *expected) << field;
    }
}

struct Case {
    std::string name;
    Args args;
    Expect expect;
};

// The command line refuses a format outside its list; a record made otherwise keeps its format.
TEST(CheckOptions, UnknownFormatsPassThrough) {
    Options given = parsed({});
    given.format = "DOC";
    const Options o = checkOptions(given);
    EXPECT_EQ(o.format, "DOC");
    // The default profile KV is a Kindle, yet the flag stays off, so the profile alone does not
    // decide it.
    EXPECT_FALSE(o.kindle_azw3);
}

// Many cases pair options that interfere, to pin down which rule has the last word. --ts 50 with a
// 200MB format ends as 195, so the format wins. The same formats raise batchsplit from 0 to 1 but
// leave an explicit 2 alone. -q sets hq, yet a Kobo or webtoon job clears it again.
TEST(CheckOptions, ResolvesByTheRulesInOrder) {
    // KS3 shows how rules build on each other. As an EPUB it is a Scribe job, so its width of 1986
    // is capped to 1920 and the quality defaults to 90. With --customwidth 1264 the profile
    // becomes "Custom": the height 2648 is kept, but Scribe handling is gone and the quality falls
    // back to 85.
    const std::vector<Case> cases = {
        {"KDX Auto becomes a 824x1200 custom CBZ",
         {"-p", "KDX"},
         {.format = "CBZ",
          .profile = "Custom",
          .width = 824,
          .height = 1200,
          .jpegquality = 85,
          .panelview = false,
          .iskindle = true,
          .isKobo = false,
          .kindle_azw3 = false}},
        {"KS3 EPUB is a Scribe job capped to 1920 wide",
         {"-p", "KS3", "-f", "EPUB"},
         {.format = "EPUB",
          .profile = "KS3",
          .width = 1920,
          .height = 2648,
          .jpegquality = 90,
          .kindle_azw3 = true,
          .kindle_scribe_azw3 = true}},
        {"KS3 with a custom width loses Scribe handling",
         {"-p", "KS3", "-f", "EPUB", "--customwidth", "1264"},
         {.profile = "Custom",
          .width = 1264,
          .height = 2648,
          .jpegquality = 85,
          .iskindle = true,
          .isKobo = false,
          .kindle_azw3 = true,
          .kindle_scribe_azw3 = false}},
        {"KS Auto is MOBI at its own width",
         {"-p", "KS"},
         {.format = "MOBI",
          .width = 1860,
          .height = 2480,
          .jpegquality = 90,
          .kindle_scribe_azw3 = true,
          .batchsplit = 1}},
        {"Kobo drops Panel View and hq",
         {"-p", "KoL", "-f", "EPUB", "-q"},
         {.format = "EPUB",
          .panelview = false,
          .hq = false,
          .iskindle = false,
          .isKobo = true,
          .kindle_azw3 = false}},
        {"Kobo Auto is EPUB", {"-p", "KoC"}, {.format = "EPUB", .batchsplit = 0}},
        {"reMarkable Auto is PDF and counts as Kobo",
         {"-p", "Rmk2"},
         {.format = "PDF", .iskindle = false, .isKobo = true}},
        {"reMarkable keeps panelview with hq", {"-p", "Rmk1", "-q"}, {.panelview = true, .hq = true}},
        {"JPEG quality 0 is the default", {"--jpeg-quality", "0"}, {.jpegquality = 85}},
        {"KCS defaults to quality 90", {"-p", "KCS"}, {.jpegquality = 90, .kindle_scribe_azw3 = false}},
        {"explicit JPEG quality stays", {"-p", "KS", "--jpeg-quality", "70"}, {.jpegquality = 70}},
        {"black borders win over white", {"--whiteborders", "--blackborders"}, {.bordersColor = "black"}},
        {"webtoon forces white borders",
         {"--whiteborders", "--blackborders", "-w"},
         {.bordersColor = "white"}},
        {"no border option detects per page", {}, {.bordersColor = ""}},
        {"webtoon switches off reading and magnification",
         {"-w", "-q", "-m", "-u"},
         {.panelview = false, .hq = false, .righttoleft = false, .upscale = false}},
        {"MOBI+EPUB-200MB",
         {"-f", "MOBI+EPUB-200MB", "--ts", "50"},
         {.format = "MOBI", .targetsize = 195, .keep_epub = true, .batchsplit = 1}},
        {"MOBI+EPUB-200MB keeps per-folder volumes",
         {"-f", "MOBI+EPUB-200MB", "--ts", "50", "-b", "2"},
         {.format = "MOBI", .targetsize = 195, .keep_epub = true, .batchsplit = 2}},
        {"EPUB-200MB",
         {"-f", "EPUB-200MB"},
         {.format = "EPUB", .targetsize = 195, .keep_epub = false, .batchsplit = 1}},
        {"MOBI+EPUB keeps the EPUB",
         {"-f", "MOBI+EPUB"},
         {.format = "MOBI", .targetsize = std::optional<int>(), .keep_epub = true, .batchsplit = 1}},
        {"KV Auto is MOBI without Panel View unless asked",
         {},
         {.format = "MOBI",
          .profile = "KV",
          .width = 1072,
          .height = 1448,
          .jpegquality = 85,
          .panelview = false,
          .iskindle = true,
          .isKobo = false,
          .kindle_azw3 = true,
          .batchsplit = 1,
          .kfx = false}},
        {"KV with hq keeps Panel View", {"-q"}, {.panelview = true, .hq = true}},
        {"KV two-panel keeps Panel View", {"-2"}, {.panelview = true, .hq = false}},
        {"old Kindles have no Panel View", {"-p", "K34", "-2", "-q"}, {.panelview = false, .hq = false}},
        {"KFX is an EPUB prepared for conversion",
         {"-f", "KFX", "-q"},
         {.format = "EPUB", .panelview = false, .batchsplit = 1, .kfx = true}},
        {"AZW3 splits volumes as MOBI and keeps Panel View",
         {"-f", "AZW3", "-q"},
         {.format = "AZW3",
          .panelview = true,
          .iskindle = true,
          .kindle_azw3 = true,
          .keep_epub = false,
          .batchsplit = 1}},
        {"AZW3+EPUB keeps the EPUB",
         {"-f", "AZW3+EPUB", "-p", "KS"},
         {.format = "AZW3", .kindle_azw3 = true, .kindle_scribe_azw3 = true, .keep_epub = true}},
        {"CBZ on a Kindle is not azw3",
         {"-f", "CBZ"},
         {.format = "CBZ", .kindle_azw3 = false, .batchsplit = 0}},
        {"OTHER keeps a 0x0 screen",
         {"-p", "OTHER", "-q"},
         {.format = "EPUB", .width = 0, .height = 0, .panelview = false, .hq = false, .isKobo = true}},
        {"a custom height alone keeps the chosen width",
         {"-p", "KoL", "--customheight", "1500"},
         {.profile = "Custom", .width = 1264, .height = 1500, .isKobo = true}},
    };

    for (const auto& c : cases) {
        // Adds the case name to each failure in this round, including those raised inside
        // expectIfGiven.
        SCOPED_TRACE(c.name);
        const Options o = checkOptions(parsed(c.args));
        const Expect& e = c.expect;
        expectIfGiven(e.format, o.format, "format");
        expectIfGiven(e.profile, o.profile, "profile");
        expectIfGiven(e.width, o.profileData.width, "width");
        expectIfGiven(e.height, o.profileData.height, "height");
        expectIfGiven(e.jpegquality, o.jpegquality, "jpegquality");
        expectIfGiven(e.panelview, o.panelview, "panelview");
        expectIfGiven(e.hq, o.hq, "hq");
        expectIfGiven(e.iskindle, o.iskindle, "iskindle");
        expectIfGiven(e.isKobo, o.isKobo, "isKobo");
        expectIfGiven(e.kindle_azw3, o.kindle_azw3, "kindle_azw3");
        expectIfGiven(e.kindle_scribe_azw3, o.kindle_scribe_azw3, "kindle_scribe_azw3");
        expectIfGiven(e.bordersColor, o.bordersColor, "bordersColor");
        expectIfGiven(e.targetsize, o.targetsize, "targetsize");
        expectIfGiven(e.keep_epub, o.keep_epub, "keep_epub");
        expectIfGiven(e.batchsplit, o.batchsplit, "batchsplit");
        expectIfGiven(e.kfx, o.kfx, "kfx");
        expectIfGiven(e.righttoleft, o.righttoleft, "righttoleft");
        expectIfGiven(e.upscale, o.upscale, "upscale");

        // The record carries the whole screen of the profile in force (the webtoon splitter's),
        // so no stage has to read the table, whose "Custom" entry the next job may replace.
        const std::optional<ProfileData> inTable = findProfile(o.profile);
        // Has to stop the test here, since the lines below dereference the entry.
        ASSERT_TRUE(inTable.has_value());
        // These can differ from profileData: KS3 as an EPUB works with a width of 1920 while
        // screenWidth stays 1986, the figure in the table.
        EXPECT_EQ(o.screenWidth, inTable->width);
        EXPECT_EQ(o.screenHeight, inTable->height);

        // A custom job stores what it uses; the Scribe cap never reaches the table.
        if (o.profile == "Custom") {
            // Holds only until another custom job runs, as there is a single "Custom" entry. KDX
            // leaves 824x1200 there, and the next custom case overwrites it.
            EXPECT_EQ(findProfile("Custom"), o.profileData);
            EXPECT_EQ(o.profileData.name, "Custom");
            EXPECT_EQ(o.profileData.palette, palettes::Palette16());
        }
        // Checked after every case, because a cap written into the shared table would also narrow
        // later KS3 jobs.
        EXPECT_EQ(findProfile("KS3")->width, 1986);
    }
}

TEST(CheckOptions, RefusesWhatNoRuleCanResolve) {
    Options unknown = parsed({});
    unknown.profile = "XX";  // as a front end other than the parser could set it
    // Caught by hand instead of with EXPECT_THROW because the message matters too: it must name
    // the refused profile and offer valid ones, for which KoL stands as a sample.
    try {
        checkOptions(unknown);
        FAIL() << "unknown profile accepted";
    } catch (const UserWarning& warning) {
        EXPECT_NE(std::string(warning.what()).find("XX"), std::string::npos);
        EXPECT_NE(std::string(warning.what()).find("KoL"), std::string::npos);
    }
    // The equals sign is needed. As a separate word, -600 would be taken for an option and the
    // parser would refuse it before checkOptions ran.
    EXPECT_THROW(checkOptions(parsed({"--customwidth=-600"})), UserWarning);
    EXPECT_THROW(checkOptions(parsed({"--customheight=-1"})), UserWarning);
}

TEST(CheckOptions, ScreenSidesHaveAnUpperLimit) {
    struct Case {
        Args args;
        bool accepted;
    };
    // The limit applies to each side by itself and is inclusive: 16384 passes, 16385 does not. A
    // height of 1 does not make up for a huge width. 2147483647 is the largest 32-bit int, so it
    // still gets through the parser and has to be stopped here.
    const Case cases[] = {
        {{"--customwidth=16384", "--customheight=16384"}, true},
        {{"--customwidth=16385"}, false},
        {{"--customheight=99999"}, false},
        {{"--customwidth=99999", "--customheight=99999"}, false},
        {{"--customwidth=2147483647", "--customheight=1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (c.accepted) {
            EXPECT_EQ(checkOptions(parsed(c.args)).profileData.width, 16384);
            // Skips the part below, which expects a warning.
            continue;
        }
        try {
            checkOptions(parsed(c.args));
            // Reached only if no exception was thrown. FAIL returns from the test, so later cases
            // are not tried.
            FAIL() << "absurd size accepted";
        } catch (const UserWarning& warning) {
            // The message must state the limit, so that the user learns which size would be
            // accepted.
            EXPECT_NE(std::string(warning.what()).find("16384"), std::string::npos) << warning.what();
        }
    }
}

}  // namespace
}  // namespace ikm

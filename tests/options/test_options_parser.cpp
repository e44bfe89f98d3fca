/*
 * Pins down the command line of ikm-z2i: which spellings reach which fields, what counts as an
 * input, and the exact wording of errors and help. The tests hand argument lists to a freshly made
 * parser and inspect the returned result, which carries the options, an optional error and the
 * help and progress flags. Values are checked as parsed, before any rule combines them. Messages
 * and layout are compared as literal text, so a changed wording, option order or line break needs
 * a change here as well.
 */
#include "options/options_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ikm {
namespace {

using Args = std::vector<std::string>;

// Makes a new parser for every call, so nothing from one command line can leak into the next.
ParseResult parse(const Args& args) { return makeParser().parse(args); }

TEST(OptionsParser, EmptyParseGivesEveryDefault) {
    const ParseResult result = parse({});
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(result.help);
    const Options& o = result.options;
    EXPECT_TRUE(o.input.empty());
    EXPECT_EQ(o.profile, "KV");
    // These two must read as not given, so that later stages can tell a missing value from a
    // chosen one and fill in a default that depends on the profile or format.
    EXPECT_FALSE(o.targetsize);
    EXPECT_FALSE(o.jpegquality);
    EXPECT_EQ(o.splitter, 0);
    EXPECT_EQ(o.gamma, 0.0);
    EXPECT_EQ(o.cropping, 2);
    EXPECT_EQ(o.croppingp, 1.0);
    EXPECT_EQ(o.preservemargin, 0);
    EXPECT_EQ(o.croppingm, 0.0);
    EXPECT_EQ(o.interpanelcrop, 0);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.title, "defaulttitle");
    EXPECT_EQ(o.metadatatitle, 0);
    EXPECT_EQ(o.author, "defaultauthor");
    EXPECT_EQ(o.format, "Auto");
    EXPECT_EQ(o.batchsplit, 0);
    EXPECT_EQ(o.customwidth, 0);
    EXPECT_EQ(o.customheight, 0);
    // The same list of flags appears in the next test, which expects them all to be true. A new
    // flag belongs in both, or one of its two states goes untested.
    for (const bool flag : {o.righttoleft,    o.hq,
                            o.autoscale,      o.webtoon,
                            o.noprocessing,   o.pdfextract,
                            o.upscale,        o.stretch,
                            o.black_borders,  o.white_borders,
                            o.forcecolor,     o.forcepng,
                            o.mozjpeg,        o.maximizestrips,
                            o.delete_,        o.noKepub,
                            o.spreadshift,    o.norotate,
                            o.rotatefirst,    o.autolevel,
                            o.noautocontrast, o.colorautocontrast,
                            o.filefusion,     o.eraserainbow}) {
        EXPECT_FALSE(flag);
    }
}

// Each option gets a value other than its default, for instance cropping 1 instead of 2, so an
// option that is ignored or wired to another field shows up.
TEST(OptionsParser, EveryOptionReachesItsField) {
    const ParseResult result = parse({"-p",
                                      "KO",
                                      "-m",
                                      "-q",
                                      "-2",
                                      "-w",
                                      "--ts",
                                      "50",
                                      "-n",
                                      "--pdfextract",
                                      "-u",
                                      "-s",
                                      "-r",
                                      "2",
                                      "-g",
                                      "1.8",
                                      "-c",
                                      "1",
                                      "--cp",
                                      "0.5",
                                      "--preservemargin",
                                      "3",
                                      "--cm",
                                      "0.25",
                                      "--ipc",
                                      "2",
                                      "--blackborders",
                                      "--whiteborders",
                                      "--forcecolor",
                                      "--forcepng",
                                      "--mozjpeg",
                                      "--jpeg-quality",
                                      "70",
                                      "--maximizestrips",
                                      "-d",
                                      "-o",
                                      "out",
                                      "-t",
                                      "T",
                                      "--metadatatitle",
                                      "1",
                                      "-a",
                                      "A",
                                      "-f",
                                      "PDF",
                                      "--nokepub",
                                      "-b",
                                      "2",
                                      "--spreadshift",
                                      "--norotate",
                                      "--rotatefirst",
                                      "--autolevel",
                                      "--noautocontrast",
                                      "--colorautocontrast",
                                      "--filefusion",
                                      "--eraserainbow",
                                      "--customwidth",
                                      "800",
                                      "--customheight",
                                      "600",
                                      "--no-progress",
                                      "in.cbz"});
    ASSERT_FALSE(result.error) << *result.error;
    // This switch sits in the result and not among the options, so it needs its own check in both
    // states.
    EXPECT_TRUE(result.noProgress);
    EXPECT_FALSE(parse({"in.cbz"}).noProgress);
    const Options& o = result.options;
    // The input directly follows --no-progress, which takes no value, so it must not be swallowed
    // as one.
    EXPECT_EQ(o.input, Args{"in.cbz"});
    EXPECT_EQ(o.profile, "KO");
    EXPECT_EQ(o.targetsize, 50);
    EXPECT_EQ(o.splitter, 2);
    // Compares with a tolerance of a few units in the last place, since the number comes from
    // decimal text.
    EXPECT_DOUBLE_EQ(o.gamma, 1.8);
    EXPECT_EQ(o.cropping, 1);
    EXPECT_DOUBLE_EQ(o.croppingp, 0.5);
    EXPECT_EQ(o.preservemargin, 3);
    EXPECT_DOUBLE_EQ(o.croppingm, 0.25);
    EXPECT_EQ(o.interpanelcrop, 2);
    EXPECT_EQ(o.jpegquality, 70);
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.title, "T");
    EXPECT_EQ(o.metadatatitle, 1);
    EXPECT_EQ(o.author, "A");
    EXPECT_EQ(o.format, "PDF");
    EXPECT_EQ(o.batchsplit, 2);
    EXPECT_EQ(o.customwidth, 800);
    EXPECT_EQ(o.customheight, 600);
    for (const bool flag : {o.righttoleft,    o.hq,
                            o.autoscale,      o.webtoon,
                            o.noprocessing,   o.pdfextract,
                            o.upscale,        o.stretch,
                            o.black_borders,  o.white_borders,
                            o.forcecolor,     o.forcepng,
                            o.mozjpeg,        o.maximizestrips,
                            o.delete_,        o.noKepub,
                            o.spreadshift,    o.norotate,
                            o.rotatefirst,    o.autolevel,
                            o.noautocontrast, o.colorautocontrast,
                            o.filefusion,     o.eraserainbow}) {
        EXPECT_TRUE(flag);
    }
}

// Spellings that must all reach the same fields: prefixes, attached values, clusters.
TEST(OptionsParser, PrefixesAndAttachedValues) {
    // Every row states all four fields, so a spelling that also touches a field it should not is
    // noticed.
    struct Case {
        Args args;
        std::string profile;
        bool righttoleft;
        int cropping;
        std::string title;
    };
    // In a cluster, flags are read letter by letter until one takes a value, which gets the rest:
    // -mpKO is -m with -p KO. If nothing is left, as in -mp, the next word is used. One equals
    // sign after a short option is dropped. An attached value may begin with a dash, so -t-x and
    // --title=-x both give the title "-x". Numbers may have spaces around them, while a title
    // keeps its text as it is.
    const std::vector<Case> cases = {
        {{"--prof", "KO"}, "KO", false, 2, "defaulttitle"},
        {{"--prof=KO"}, "KO", false, 2, "defaulttitle"},
        {{"--profile=KO"}, "KO", false, 2, "defaulttitle"},
        {{"-pKO"}, "KO", false, 2, "defaulttitle"},
        {{"-p=KO"}, "KO", false, 2, "defaulttitle"},
        {{"-mpKO"}, "KO", true, 2, "defaulttitle"},
        {{"-mp", "KO"}, "KO", true, 2, "defaulttitle"},
        {{"--manga"}, "KV", true, 2, "defaulttitle"},
        {{"--cropping", "1"}, "KV", false, 1, "defaulttitle"},  // exact name beats --croppingpower
        {{"-c1"}, "KV", false, 1, "defaulttitle"},
        {{"-c", " 1 "}, "KV", false, 1, "defaulttitle"},
        {{"-t-x"}, "KV", false, 2, "-x"},
        {{"--title=-x"}, "KV", false, 2, "-x"},
        {{"--title="}, "KV", false, 2, ""},
        {{"-t", "a b"}, "KV", false, 2, "a b"},
        {{"-p", "KO", "-p", "KoL"}, "KoL", false, 2, "defaulttitle"},  // the last one wins
    };
    for (const auto& c : cases) {
        const ParseResult result = parse(c.args);
        // Stops at the first error, because the options of a failed parse say nothing about the
        // spelling. The first argument serves as the label.
        ASSERT_FALSE(result.error) << c.args.front() << ": " << *result.error;
        EXPECT_EQ(result.options.profile, c.profile) << c.args.front();
        EXPECT_EQ(result.options.righttoleft, c.righttoleft) << c.args.front();
        EXPECT_EQ(result.options.cropping, c.cropping) << c.args.front();
        EXPECT_EQ(result.options.title, c.title) << c.args.front();
        // A value taken for an input instead would end up here.
        EXPECT_TRUE(result.options.input.empty()) << c.args.front();
    }

    // --targ is enough because only --targetsize begins that way; --ts is a second full name of
    // the same option.
    EXPECT_EQ(parse({"--targ", "7"}).options.targetsize, 7);
    EXPECT_EQ(parse({"--ts=7"}).options.targetsize, 7);
    // Floats accept surrounding spaces, a leading plus, a missing zero before the point and an
    // exponent.
    EXPECT_DOUBLE_EQ(parse({"-g", " +1.5 "}).options.gamma, 1.5);
    // A negative number has to be attached with the equals sign; as a separate word it would look
    // like an option.
    EXPECT_DOUBLE_EQ(parse({"--gamma=-1"}).options.gamma, -1.0);
    EXPECT_DOUBLE_EQ(parse({"--cp=.5"}).options.croppingp, 0.5);
    EXPECT_DOUBLE_EQ(parse({"-g1e-1"}).options.gamma, 0.1);
    // An underscore between digits is allowed as a separator and does not count: 1_000 is 1000.
    EXPECT_EQ(parse({"--ts", "1_000"}).options.targetsize, 1000);
}

TEST(OptionsParser, UsageErrors) {
    struct Case {
        Args args;
        std::string message;
    };
    // Unknown options are collected and reported together, which is why --foo a.cbz -x names both
    // but not the input. A separate word that starts with a dash never serves as a value in these
    // cases, not even -- or -5. A refused value is shown in single quotes, or in double quotes if
    // it contains a single one. An ambiguous prefix is quoted with its attached value and followed
    // by the candidates. It is an error even after -h, although a bad value there is not.
    const std::vector<Case> cases = {
        {{"--foo"}, "unrecognized arguments: --foo"},
        {{"--foo", "a.cbz", "-x"}, "unrecognized arguments: --foo -x"},
        {{"-x.cbz"}, "unrecognized arguments: -x.cbz"},
        {{"-p"}, "argument -p/--profile: expected one argument"},
        {{"-p", "-m"}, "argument -p/--profile: expected one argument"},
        {{"-t", "--", "a"}, "argument -t/--title: expected one argument"},
        {{"--customwidth", "-5"}, "argument --customwidth: expected one argument"},
        {{"--gamma", "x"}, "argument -g/--gamma: invalid float value: 'x'"},
        {{"--gamma", "nan"}, "argument -g/--gamma: invalid float value: 'nan'"},
        {{"--gamma=1,5"}, "argument -g/--gamma: invalid float value: '1,5'"},
        {{"-r", "1.5"}, "argument -r/--splitter: invalid int value: '1.5'"},
        {{"--ts", "big"}, "argument --ts/--targetsize: invalid int value: 'big'"},
        {{"--jpeg-quality", "99999999999"}, "argument --jpeg-quality: invalid int value: '99999999999'"},
        {{"-t", "x", "-c", "it's"}, "argument -c/--cropping: invalid int value: \"it's\""},
        {{"--hq=1"}, "argument -q/--hq: ignored explicit argument '1'"},
        {{"-m="}, "argument -m/--manga-style: ignored explicit argument ''"},
        {{"-mx"}, "argument -m/--manga-style: ignored explicit argument 'x'"},
        {{"--ma"}, "ambiguous option: --ma could match --manga-style, --maximizestrips"},
        {{"--cu=5"}, "ambiguous option: --cu=5 could match --customwidth, --customheight"},
        {{"--t", "x"}, "ambiguous option: --t could match --two-panel, --ts, --targetsize, --title"},
        {{"-h", "--ma"}, "ambiguous option: --ma could match --manga-style, --maximizestrips"},
    };
    for (const auto& c : cases) {
        const ParseResult result = parse(c.args);
        // Must stop the test here, since the next line dereferences the error.
        ASSERT_TRUE(result.error) << c.message;
        EXPECT_EQ(*result.error, c.message);
        // Error and help exclude each other: for -h --ma the error wins and help stays off.
        EXPECT_FALSE(result.help);
    }

    const ParseResult badProfile = parse({"-p", "XX", "a.cbz"});
    ASSERT_TRUE(badProfile.error);
    // Only the start and the end of the list are fixed, so a profile added in the middle does not
    // break this test.
    EXPECT_TRUE(badProfile.error->starts_with(
        "argument -p/--profile: invalid choice: 'XX' (choose from K1, K2, KDX, K34, K57, KPW, KV,"));
    EXPECT_TRUE(badProfile.error->ends_with(", Rmk2, RmkPP, RmkPPMove, OTHER)"));
    EXPECT_TRUE(parse({"-p", "Custom"}).error);  // made by custom sizes only

    // A typo of the format is refused, not turned into an EPUB; every value the GUI passes stays.
    for (const char* typo : {"cbz", "epub", "Mobi", "EPUB-100MB", ""}) {
        // Formats are matched in full and with their case: "cbz" and "Mobi" are refused although
        // CBZ and MOBI exist, and so is an empty value.
        const ParseResult badFormat = parse({"-f", typo, "a.cbz"});
        ASSERT_TRUE(badFormat.error) << typo;
        EXPECT_EQ(*badFormat.error,
                  std::string("argument -f/--format: invalid choice: '") + typo +
                      "' (choose from Auto, MOBI, EPUB, CBZ, KFX, MOBI+EPUB, PDF, EPUB-200MB, "
                      "MOBI+EPUB-200MB, AZW3, AZW3+EPUB)");
    }
    // Holds the same names as the message above. A new format has to be added to both lists.
    for (const char* format : {"Auto", "MOBI", "EPUB", "CBZ", "PDF", "KFX", "MOBI+EPUB", "EPUB-200MB",
                               "MOBI+EPUB-200MB", "AZW3", "AZW3+EPUB"}) {
        const ParseResult good = parse({"-f", format, "a.cbz"});
        EXPECT_FALSE(good.error) << format;
        EXPECT_EQ(good.options.format, format);
    }

    // The usage line comes first, then the error with the program name in front, and both end in a
    // newline.
    EXPECT_EQ(makeParser().formatError("unrecognized arguments: --foo"),
              "usage: ikm-z2i [options] [input]\nikm-z2i: error: unrecognized arguments: --foo\n");
}

TEST(OptionsParser, HelpRequest) {
    // Reading stops at the help request, so the bad profile XX after it goes unnoticed, also when
    // attached as in -hpXX. Unknown options such as --foo are reported only at the end of a parse,
    // so a later -h still wins over them.
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--he"}, Args{"a.cbz", "-h"}, Args{"-mh"},
                             Args{"--foo", "-h"}, Args{"-h", "-p", "XX"}, Args{"-hpXX"}}) {
        const ParseResult result = parse(args);
        EXPECT_TRUE(result.help) << args.back();
        EXPECT_FALSE(result.error) << args.back();
    }
    // What comes before the help request is still checked, as it was read first.
    EXPECT_TRUE(parse({"-p", "XX", "-h"}).error);
    // In contrast to -hpXX, the letter after h is not an option at all, and that makes the whole
    // cluster an error.
    EXPECT_TRUE(parse({"-hx"}).error);
}

TEST(OptionsParser, InputsAnywhere) {
    struct Case {
        Args args;
        Args input;
    };
    // Inputs may stand before, between and after options, and -p still takes its value from the
    // middle of them. Without a preceding --, a word that begins with a dash is normally an
    // option; the exceptions here are a lone dash and a word containing a space. An empty word
    // counts as an input too.
    const std::vector<Case> cases = {
        {{"a.cbz", "b dir", "-m", "-p", "KO"}, {"a.cbz", "b dir"}},
        {{"-m", "-p", "KO", "a.cbz", "b dir"}, {"a.cbz", "b dir"}},
        {{"a.cbz", "-m", "b dir", "-p", "KO", "c.pdf"}, {"a.cbz", "b dir", "c.pdf"}},
        {{"-m", "--", "-x.cbz", "-p"}, {"-x.cbz", "-p"}},  // "--" ends the options
        {{"./-x.cbz", "-", "", "-x y"}, {"./-x.cbz", "-", "", "-x y"}},
    };
    for (const auto& c : cases) {
        const ParseResult result = parse(c.args);
        ASSERT_FALSE(result.error) << *result.error;
        // Compares the order as well, so inputs must come out as they were typed, even with
        // options between them.
        EXPECT_EQ(result.options.input, c.input);
    }
    // The -p after -- is an input, so the profile keeps its default instead of failing for want of
    // a value.
    EXPECT_EQ(parse({"-m", "--", "-p"}).options.profile, "KV");
}

TEST(OptionsParser, HelpLayout) {
    const OptionsParser parser = makeParser();
    EXPECT_EQ(parser.formatUsage(), "usage: ikm-z2i [options] [input]\n");
    // The width is passed in, so the result does not depend on the terminal the tests run in.
    const std::string help = parser.formatHelp(80);

    // Descriptions start at column 24. "-p PROFILE, --profile PROFILE" is too long to fit in front
    // of that, so its text begins on the next line. The profile list breaks after K34 because
    // "K57," would take the line from 76 to 81 characters.
    EXPECT_TRUE(
        help.starts_with("usage: ikm-z2i [options] [input]\n"
                         "\n"
                         "MANDATORY:\n"
                         "  input                 Full path to comic folder or file(s) to be processed.\n"
                         "\n"
                         "MAIN:\n"
                         "  -p PROFILE, --profile PROFILE\n"
                         "                        Device profile (Available options: K1, K2, KDX, K34,\n"
                         "                        K57, KPW, KV, KPW34, K810, KO, K11, KPW5, KS1860,\n"));
    // Most of these span several lines, so they fix the line breaks and the indent as well as the
    // words. The --ts block also covers the blank line and caption that separate two groups.
    for (const char* block : {
             "                        KoF, KoS, KoE, Rmk1, Rmk2, RmkPP, RmkPPMove, OTHER)\n"
             "                        [Default=KV]\n"
             "  -m, --manga-style     Manga style (right-to-left reading and splitting)\n",
             "  --ts TARGETSIZE, --targetsize TARGETSIZE\n"
             "                        the maximal size of output file in MB. [Default=100MB\n"
             "                        for webtoon and 400MB for others]\n"
             "\n"
             "PROCESSING:\n"
             "  -n, --noprocessing    Do not modify image and ignore any profile or\n"
             "                        processing option\n",
             "  --cp CROPPINGP, --croppingpower CROPPINGP\n",
             "  --jpeg-quality JPEGQUALITY\n",
             "  --colorautocontrast   Autocontrast color pages too. Skipped for pages\n",
         }) {
        EXPECT_NE(help.find(block), std::string::npos) << block;
    }
    // Help is the last entry of the last group, and the text ends with a single newline.
    EXPECT_TRUE(
        help.ends_with("CUSTOM PROFILE:\n"
                       "  --customwidth CUSTOMWIDTH\n"
                       "                        Replace screen width provided by device profile\n"
                       "  --customheight CUSTOMHEIGHT\n"
                       "                        Replace screen height provided by device profile\n"
                       "\n"
                       "OTHER:\n"
                       "  --no-progress         Do not draw a progress bar on the terminal\n"
                       "  -h, --help            Show this help message and exit\n"));

    // Groups in order, each once.
    std::size_t at = 0;
    // The newlines around each caption make it match only as a line of its own, not as part of a
    // description.
    for (const char* caption : {"\nMANDATORY:\n", "\nMAIN:\n", "\nPROCESSING:\n", "\nOUTPUT SETTINGS:\n",
                                "\nCUSTOM PROFILE:\n", "\nOTHER:\n"}) {
        const std::size_t found = help.find(caption, at);
        ASSERT_NE(found, std::string::npos) << caption;
        // The next search starts behind this match, so a caption that stands too early in the text
        // is not found and the test fails.
        at = found + 1;
    }

    // A narrow terminal moves the help column in and breaks hyphenated words after a hyphen.
    const std::string narrow = parser.formatHelp(30);
    // At 30 columns the descriptions move from column 24 to 8. "-m, --manga-style" no longer fits
    // in front of them, so its text starts on the next line. "Manga style (right-" ends at column
    // 27, and adding "to-left" would pass the width.
    EXPECT_NE(narrow.find("  -m, --manga-style\n"
                          "        Manga style (right-\n"
                          "        to-left reading and\n"
                          "        splitting)\n"),
              std::string::npos)
        << narrow;
}

}  // namespace
}  // namespace ikm

/*
 * Checks how a splitter command line is turned into options, and the exact wording of its errors
 * and help. Accepted and refused forms sit in tables of arguments with expected results, each
 * passed to parseSplitterArgs. The parser reports a bad line through the optional error in its
 * result, which must be tested before it is read, and help and noProgress are kept beside the
 * options rather than in them.
 */
#include <gtest/gtest.h>

#include "webtoon/splitter_options.h"

namespace ikm::webtoon {
namespace {

TEST(SplitterOptions, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        int height, width;
        bool inPlace, merge, debug;
        std::vector<std::string> input;
    };
    // A height or width that is not given stays 0. In a cluster, flags are read letter by letter
    // until one takes a value, which is the rest of the argument: "-my1448" sets merge, then
    // height 1448. The parser checks only that a value is an integer, so -5 is accepted here.
    const Case cases[] = {
        {{}, 0, 0, false, false, false, {}},
        // The converter's call: "-y " + height and "-x" + width as single arguments.
        {{"-y 1448", "-x1072", "-i", "-m", "/w"}, 1448, 1072, true, true, false, {"/w"}},
        {{"-y", " 1448 ", "-x", "1072\t", "a", "b"}, 1448, 1072, false, false, false, {"a", "b"}},
        {{"--height=1448", "--width", "1072", "--in-place", "--merge", "--debug", "a"},
         1448,
         1072,
         true,
         true,
         true,
         {"a"}},
        {{"--hei", "10", "--wi=20", "--me", "--de", "a"}, 10, 20, false, true, true, {"a"}},  // unique
                                                                                              // prefixes
        {{"a", "-imd", "b", "-my1448"}, 1448, 0, true, true, true, {"a", "b"}},  // clusters, inputs anywhere
        {{"-y", "-5", "-x", "1_072", "a"}, -5, 1072, false, false, false, {"a"}},  // numbers as Python reads
                                                                                   // them
        {{"-y", "100", "--", "-x", "-"}, 100, 0, false, false, false, {"-x", "-"}},  // after "--" all are
                                                                                     // inputs
        {{"-y", "100", "-"}, 100, 0, false, false, false, {"-"}},
        {{"-y", "100", "a folder", "-y 200"}, 200, 0, false, false, false, {"a folder"}},  // the last value
                                                                                           // counts
    };
    for (const auto& c : cases) {
        const SplitterParse p = parseSplitterArgs(c.args);
        const std::string where = testing::PrintToString(c.args);
        // The message reads *p.error, which is valid because the streamed part is evaluated only
        // when the assertion fails, that is, when an error is set.
        ASSERT_FALSE(p.error) << where << ": " << *p.error;
        EXPECT_FALSE(p.help) << where;
        EXPECT_EQ(p.options.height, c.height) << where;
        EXPECT_EQ(p.options.width, c.width) << where;
        EXPECT_EQ(p.options.inPlace, c.inPlace) << where;
        EXPECT_EQ(p.options.merge, c.merge) << where;
        EXPECT_EQ(p.options.debug, c.debug) << where;
        EXPECT_EQ(p.options.input, c.input) << where;
    }
    // "--no-p" is a unique prefix of --no-progress, so long flags can be shortened just like
    // options with values.
    EXPECT_TRUE(parseSplitterArgs({"--no-p", "a"}).noProgress);
    EXPECT_FALSE(parseSplitterArgs({"-imd", "a"}).noProgress);
    EXPECT_TRUE(parseSplitterArgs({"a", "-h", "--bogus"}).help);
    EXPECT_TRUE(parseSplitterArgs({"--he=", "a"}).error);  // ambiguous even with a value
}

TEST(SplitterOptions, RefusedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Unknown options are gathered into one message, while the plain input "a" between them is
    // left out. "--merge" after "-y" counts as an option and not as its value, unlike "-5" above.
    // 99999999999 is made of digits only but exceeds a 32-bit int, whose maximum is 2147483647, so
    // it is refused as invalid.
    const Case cases[] = {
        {{"--bogus", "a", "-q"}, "unrecognized arguments: --bogus -q"},
        {{"-y"}, "argument -y/--height: expected one argument"},
        {{"-y", "--merge"}, "argument -y/--height: expected one argument"},
        {{"-x", "wide"}, "argument -x/--width: invalid int value: 'wide'"},
        {{"-y", "14.5"}, "argument -y/--height: invalid int value: '14.5'"},
        {{"-y", "99999999999"}, "argument -y/--height: invalid int value: '99999999999'"},
        {{"-y", ""}, "argument -y/--height: invalid int value: ''"},
        {{"--he", "5"}, "ambiguous option: --he could match --height, --help"},
        {{"-iq"}, "argument -i/--in-place: ignored explicit argument 'q'"},
        {{"--merge=yes"}, "argument -m/--merge: ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) {
        const SplitterParse p = parseSplitterArgs(c.args);
        ASSERT_TRUE(p.error) << testing::PrintToString(c.args);
        EXPECT_EQ(*p.error, c.error);
    }
    EXPECT_EQ(formatSplitterError("x"), "usage: ikm-c2p [options] [input]\nikm-c2p: error: x\n");
}

TEST(SplitterOptions, HelpListsTheGroupsInOrder) {
    const std::string help = formatSplitterHelp();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(help.rfind("usage: ikm-c2p [options] [input]\n\n", 0), 0u);
    std::size_t at = 0;
    for (const char* text :
         {"MANDATORY:", "input", "Full path to comic folder(s) to be processed. Separate",
          "MAIN:", "-y HEIGHT, --height HEIGHT", "Height of the target device screen",
          "-x WIDTH, --width WIDTH", "Width of the target device screen", "-i, --in-place",
          "Overwrite source directory", "-m, --merge", "Combine every directory into a single",
          "OTHER:", "-d, --debug", "Create debug file for every split image", "--no-progress",
          "Do not draw a progress bar on the terminal", "-h, --help", "Show this help message and exit"}) {
        // Each search starts where the previous text was found, which enforces the order. It also
        // keeps "input" from matching the usage line, which stands before "MANDATORY:".
        const std::size_t found = help.find(text, at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
    // The length end - start leaves out the newline, so a line may hold 80 characters. Text after
    // the last newline would not be measured.
    for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end - start, 80u);
    }
}

}  // namespace
}  // namespace ikm::webtoon

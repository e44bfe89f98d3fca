#pragma once
// The options record of the webtoon splitter and the command-line grammar of ikm-c2p.
//
// The grammar follows the same argparse conventions as ikm-z2i: long options may be
// shortened to any unambiguous prefix, "--opt=value", a short option's value attached to it
// ("-y1448", also after a blank inside the same argument: "-y 1448"), clustered flags
// ("-im"), "--" ends the options, and inputs may stand anywhere. Integer values may carry
// surrounding blanks (" 1448 ").
#include <optional>
#include <string>
#include <vector>

namespace ikm::argparse {
struct Grammar;
}

namespace ikm::webtoon {

struct SplitterOptions {
    std::vector<std::string> input;  // folders to process
    int height = 0;                  // target screen height in pixels
    int width = 0;                   // target screen width in pixels
    bool inPlace = false;            // accepted; processing is always in place
    bool merge = false;              // join each folder's images into one strip first
    bool debug = false;              // write a picture of the slices of every split strip
};

struct SplitterParse {
    SplitterOptions options;           // every field at its default unless given
    bool help = false;                 // -h/--help was given: print the help, exit 0
    bool noProgress = false;           // --no-progress: draw no progress bar on the terminal
    std::optional<std::string> error;  // malformed command line: print formatError, exit 2
};

// args: the arguments after the program name. Never throws for bad input.
SplitterParse parseSplitterArgs(const std::vector<std::string>& args);

// "usage: ikm-c2p [options] [input]\n"
std::string formatSplitterUsage();
// The usage line, a blank line, then the groups "MANDATORY", "MAIN" and "OTHER" with their
// options, wrapped to 80 columns.
std::string formatSplitterHelp();
// The usage line followed by "ikm-c2p: error: <message>\n".
std::string formatSplitterError(const std::string& message);
// The option table the help is made from (for the manual page and shell completion).
const argparse::Grammar& splitterGrammar();

}  // namespace ikm::webtoon

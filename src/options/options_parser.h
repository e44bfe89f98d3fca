#pragma once
// The command-line grammar of ikm-z2i.
//
// The grammar follows the conventions of Python's argparse, which users of the
// converter know: long options may be shortened to any unambiguous prefix (an exact
// name wins over a longer one that shares it), "--opt=value", short options with an
// attached value ("-pKV") or clustered flags ("-mq"), and "--" ends the options.
// Inputs may stand anywhere among the options (before, after or between them).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options/options.h"

namespace ikm {

namespace argparse {
struct Grammar;
}

struct ParseResult {
    Options options;                   // every command-line field, at its default unless given
    bool help = false;                 // -h/--help: print formatHelp() to stdout, exit 0
    bool noProgress = false;           // --no-progress: the command line draws no progress bar
                                       // (front-end policy, so not a field of the job's Options)
    std::optional<std::string> error;  // malformed command line: print formatError(*error)
                                       // to stderr, exit 2
};

class OptionsParser {
public:
    // args: the arguments after the program name. Never throws for bad input.
    ParseResult parse(const std::vector<std::string>& args) const;

    // "usage: ikm-z2i [options] [input]\n"
    std::string formatUsage() const;

    // The whole help text, groups in order, wrapped to `columns` (0: the COLUMNS
    // variable, else the width of the terminal on stdout, else 80).
    std::string formatHelp(int columns = 0) const;

    // The usage line followed by "ikm-z2i: error: <message>\n".
    std::string formatError(const std::string& message) const;

    const std::string& prog() const;
    // The option table the help is made from (for the manual page and shell completion).
    const argparse::Grammar& syntax() const;

    struct Grammar;  // the option table; immutable once built
    explicit OptionsParser(std::shared_ptr<const Grammar> grammar);

private:
    std::shared_ptr<const Grammar> grammar_;
};

// The parser for ikm-z2i. makeParser().parse({}).options is a record with all defaults.
OptionsParser makeParser();

}  // namespace ikm

#pragma once
// The argparse-style command-line engine behind ikm-z2i and ikm-c2p.
//
// It follows the conventions of Python's argparse, which users of both programs know: long
// options may be shortened to any unambiguous prefix (an exact name wins over a longer one
// that shares it), "--opt=value" (also "-o=value"), a short option's value attached to it
// ("-pKV", also after a blank inside the same word: "-y 1448"), clustered flags ("-mq",
// "-my1448"), "--" ends the options, and positionals stand anywhere. A word that looks like a
// negative number ("-5", "-1.5") is a value, unless some option itself looks like one (as
// ikm-z2i's "-2" does); then it is an option word like any other.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm::argparse {

enum class Action {
    Store,       // takes one value
    Flag,        // takes none
    Help,        // takes none; ends the parse with Outcome::help
    Positional,  // the inputs; listed in the help, filled by every positional word
};

struct Argument {
    std::size_t group = 0;           // index into Grammar::groups
    std::vector<std::string> flags;  // "-p", "--profile"; empty for the positional
    std::string metavar;             // the positional's name, or an option's value name
    Action action = Action::Store;
    std::string help;
    std::vector<std::string> choices;  // Store only; empty: any text

    // "-p/--profile", as error messages name the argument.
    std::string displayName() const;
    // "-p PROFILE, --profile PROFILE", as the help lists the argument.
    std::string invocation() const;
};

struct Grammar {
    std::string prog;                 // "ikm-z2i"
    std::string usage;                // "ikm-z2i [options] [input]"
    std::vector<std::string> groups;  // captions, in help order
    std::vector<Argument> arguments;  // in help order

    // Opens a new help group; the arguments added next belong to it.
    void group(std::string caption);
    // Adds an argument to the last group and returns its index. The help shows a positional
    // by `dest` and an option's value by `dest` in upper case.
    std::size_t add(std::vector<std::string> flags, const std::string& dest, Action action, std::string help,
                    std::vector<std::string> choices = {});
};

// Receives the command line in order. `value` converts and stores one option value and
// returns why it is refused ("invalid int value: 'x'"); the engine puts the argument's name
// in front. Choices are checked before `value` is called.
struct Sink {
    std::function<void(const std::string& word)> positional;
    std::function<void(std::size_t argument)> flag;
    std::function<std::optional<std::string>(std::size_t argument, const std::string& value)> value;
};

struct Outcome {
    bool help = false;                 // a Help argument was given; the parse stopped there
    std::optional<std::string> error;  // the argparse message, without usage or program name
};

// args: the words after the program name. Never throws for bad input; stops at the first
// error, so the sink may have seen part of the command line.
Outcome parse(const Grammar& grammar, const std::vector<std::string>& args, const Sink& sink);

// "usage: " + grammar.usage + "\n"
std::string formatUsage(const Grammar& grammar);
// The usage line followed by prog + ": error: " + message + "\n".
std::string formatError(const Grammar& grammar, const std::string& message);
// The usage line, a blank line, then each non-empty group with its arguments, laid out and
// wrapped like argparse's default help formatter to `columns` (0: the COLUMNS variable, else
// the width of the terminal on stdout, else 80).
std::string formatHelp(const Grammar& grammar, int columns = 0);

// Whole numbers as Python's int() reads them: blanks around, an optional sign, digits with
// single underscores between them. Values beyond int are refused rather than wrapped.
std::optional<int> parseInt(std::string_view text);
// Decimal real numbers (locale-independent), blanks around. Infinity and NaN are refused.
std::optional<double> parseReal(std::string_view text);
// "invalid <type> value: 'text'", the text quoted as Python's repr() quotes it.
std::string invalidValue(std::string_view type, const std::string& text);

}  // namespace ikm::argparse

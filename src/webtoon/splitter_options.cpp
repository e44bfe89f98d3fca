/*
 * Turns the command-line words of ikm-c2p into a SplitterParse and renders its usage, help and
 * error texts. One grammar table drives both jobs, so an option added there reaches the parser and
 * the help together. The parser reports what it finds through three callbacks, which identify an
 * option by its index in that table and write straight into the result.
 */
#include "webtoon/splitter_options.h"

#include <cstddef>

#include "startup/shared/argparse.h"

namespace ikm::webtoon {

namespace {

// Argument indexes of the grammar below, in help order.
enum Index : std::size_t { Input, Height, Width, InPlace, Merge, Debug, NoProgress, Help };

// The add calls must stay in the order of Index: parseSplitterArgs compares the reported positions
// with those names, so "--height", added second, has to match Height = 1.
argparse::Grammar makeGrammar() {
    using argparse::Action;
    argparse::Grammar g;
    g.prog = "ikm-c2p";
    g.usage = "ikm-c2p [options] [input]";
    g.group("MANDATORY");
    g.add({}, "input", Action::Positional,
          "Full path to comic folder(s) to be processed. Separate multiple inputs with spaces.");
    g.group("MAIN");
    g.add({"-y", "--height"}, "height", Action::Store, "Height of the target device screen");
    g.add({"-x", "--width"}, "width", Action::Store, "Width of the target device screen");
    g.add({"-i", "--in-place"}, "in_place", Action::Flag, "Overwrite source directory");
    g.add({"-m", "--merge"}, "merge", Action::Flag,
          "Combine every directory into a single image before splitting");
    g.group("OTHER");
    g.add({"-d", "--debug"}, "debug", Action::Flag, "Create debug file for every split image");
    g.add({"--no-progress"}, "no_progress", Action::Flag, "Do not draw a progress bar on the terminal");
    g.add({"-h", "--help"}, "help", Action::Help, "Show this help message and exit");
    return g;
}

// Built on the first call and then shared, so the reference splitterGrammar hands out stays valid
// until the program exits.
const argparse::Grammar& grammar() {
    static const argparse::Grammar instance = makeGrammar();
    return instance;
}

}  // namespace

SplitterParse parseSplitterArgs(const std::vector<std::string>& args) {
    SplitterParse result;
    SplitterOptions& o = result.options;
    // The callbacks hold references to result, so it must outlive the parse call. In the flag
    // callback debug is the fallback: a new flag without its own case would switch debug on.
    const argparse::Sink sink{
        [&](const std::string& word) { o.input.push_back(word); },
        [&](std::size_t argument) {
            (argument == InPlace      ? o.inPlace
             : argument == Merge      ? o.merge
             : argument == NoProgress ? result.noProgress
                                      : o.debug) = true;
        },
        [&](std::size_t argument, const std::string& value) -> std::optional<std::string> {
            // Text that is no integer leaves the field unchanged and returns the message. Range is
            // not checked here: a height of 0 is stored, and splitWebtoon rejects it.
            const auto number = argparse::parseInt(value);
            if (!number) {
                return argparse::invalidValue("int", value);
            }
            (argument == Height ? o.height : o.width) = *number;
            return std::nullopt;
        },
    };
    argparse::Outcome outcome = argparse::parse(grammar(), args, sink);
    result.help = outcome.help;
    result.error = std::move(outcome.error);
    return result;
}

std::string formatSplitterUsage() { return argparse::formatUsage(grammar()); }

std::string formatSplitterError(const std::string& message) {
    return argparse::formatError(grammar(), message);
}

const argparse::Grammar& splitterGrammar() { return grammar(); }

std::string formatSplitterHelp() {
    return argparse::formatHelp(grammar(), 80);  // fixed width, whatever the terminal
}

}  // namespace ikm::webtoon

/*
 * Builds a bash completion script as one string from an option table and hints about which values
 * are paths. The hints are checked against the table first; then one pass over the arguments sorts
 * flags into long and short ones and gives options that take a value a branch in a case on the
 * previous word. Flags and choices go into the script through checkedWord, which throws instead of
 * quoting.
 */
#include "startup/shell_completion.h"

#include <algorithm>
#include <stdexcept>

#include "startup/shared/joined.h"

namespace ikm {

namespace {

// bash's function names take no '-'.
std::string functionName(const std::string& prog) {
    // "ikm-z2i" gives "_ikm_z2i".
    std::string name = "_" + prog;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Words of the table are options and profile codes; anything else would need quoting.
const std::string& checkedWord(const std::string& word) {
    // An empty word is refused too: it would vanish from a space-separated list.
    if (word.empty() ||
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-+_.") !=
            std::string::npos) {
        throw std::logic_error("completion word needs quoting: '" + word + "'");
    }
    return word;
}

std::string words(const std::vector<std::string>& list) {
    std::vector<std::string> checked;
    for (const std::string& w : list) {
        checked.push_back(checkedWord(w));
    }
    return joined(checked, " ");
}

// Flags "-o" and "--output" would give "-o|--output", a case pattern that matches either spelling.
std::string pattern(const argparse::Argument& a) {
    std::vector<std::string> checked;
    for (const std::string& f : a.flags) {
        checked.push_back(checkedWord(f));
    }
    return joined(checked, "|");
}

}  // namespace

std::string bashCompletion(const argparse::Grammar& grammar, const CompletionHints& hints) {
    // Without this check a misspelt hint would go unnoticed and its option would complete to
    // nothing. Flags that take no value are refused as well, since no branch is written for them.
    for (const std::string& option : hints.pathOptions) {
        const bool known =
            std::any_of(grammar.arguments.begin(), grammar.arguments.end(), [&](const auto& a) {
                return a.action == argparse::Action::Store &&
                       std::find(a.flags.begin(), a.flags.end(), option) != a.flags.end();
            });
        if (!known) {
            throw std::logic_error(grammar.prog + " has no option " + option + " that takes a value");
        }
    }
    const std::string fn = functionName(grammar.prog);
    std::string out = "# bash completion for " + grammar.prog + ", written from its option table.\n";
    out += fn + "()\n{\n";
    out += "    local cur prev words cword split\n";
    // With -s, bash-completion splits "--opt=value": prev becomes the option, cur the value, and
    // split is set to true. One case therefore serves both ways of writing a value.
    out += "    _init_completion -s || return\n\n";
    out += "    case $prev in\n";
    std::vector<std::string> longOptions;
    std::vector<std::string> shortOptions;
    std::vector<std::string> freeValues;
    std::vector<std::string> pathValues;
    for (const argparse::Argument& a : grammar.arguments) {
        for (const std::string& f : a.flags) {
            (f.rfind("--", 0) == 0 ? longOptions : shortOptions).push_back(f);
        }
        // After a switch the next word is an ordinary one, so it must reach the general part below
        // the case.
        if (a.action != argparse::Action::Store) {
            continue;
        }
        const bool path = std::any_of(a.flags.begin(), a.flags.end(), [&](const std::string& f) {
            return std::find(hints.pathOptions.begin(), hints.pathOptions.end(), f) !=
                   hints.pathOptions.end();
        });
        // Choices win over a path hint, so an option lands in exactly one branch.
        if (!a.choices.empty()) {
            out += "        " + pattern(a) + ")\n";
            out += "            COMPREPLY=($(compgen -W '" + words(a.choices) + "' -- \"$cur\"))\n";
            out += "            return\n            ;;\n";
        } else if (path) {
            pathValues.push_back(pattern(a));
        } else {
            freeValues.push_back(pattern(a));
        }
    }
    // An empty list must write nothing: a branch without a pattern is a syntax error in bash.
    if (!pathValues.empty()) {
        out += "        " + joined(pathValues, "|") +
               ")\n            _filedir\n            return\n            ;;\n";
    }
    if (!freeValues.empty()) {
        // Numbers and free text: nothing to offer.
        out += "        " + joined(freeValues, "|") + ")\n            return\n            ;;\n";
    }
    out += "    esac\n";
    // Reached with split true only for a "--opt=" that no branch handled; input files must not be
    // offered as its value.
    out += "    $split && return\n\n";
    out += "    if [[ $cur == -* ]]; then\n";
    out += "        COMPREPLY=($(compgen -W '" + words(longOptions) + " " + words(shortOptions) +
           "' -- \"$cur\"))\n";
    out += "        return\n    fi\n";
    out += hints.inputs == CompletionHints::Paths::Folders ? "    _filedir -d\n" : "    _filedir\n";
    out += "} &&\n    complete -F " + fn + " " + grammar.prog + "\n";
    return out;
}

CompletionHints converterCompletionHints() { return {CompletionHints::Paths::Files, {"-o"}}; }

CompletionHints splitterCompletionHints() { return {CompletionHints::Paths::Folders, {}}; }

}  // namespace ikm

#pragma once
// Shell completion of the commands, written from their option tables, so that it offers
// exactly the options and choices the parser takes.
#include <string>
#include <vector>

#include "startup/shared/argparse.h"

namespace ikm {

// What the table does not say: which values name files.
struct CompletionHints {
    enum class Paths { Files, Folders };
    Paths inputs = Paths::Files;           // the positional words
    std::vector<std::string> pathOptions;  // options whose value names a file or folder ("-o")
};

// A bash script for bash-completion (installed as completions/<prog>): the long and short
// options after "-", an option's choices after it (also "--opt=value"), files or folders
// otherwise. Throws std::logic_error for a hint naming no option of the table.
std::string bashCompletion(const argparse::Grammar& grammar, const CompletionHints& hints);

// The hints of ikm-z2i and ikm-c2p.
CompletionHints converterCompletionHints();
CompletionHints splitterCompletionHints();

}  // namespace ikm

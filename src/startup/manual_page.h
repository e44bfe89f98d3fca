#pragma once
// Manual pages of the commands, written from their option tables, so that the page lists
// exactly the options and help texts of "-h".
#include <string>
#include <utility>
#include <vector>

#include "startup/shared/argparse.h"

namespace ikm {

struct ManualSection {
    std::string title;                                       // "EXIT STATUS"
    std::vector<std::string> paragraphs;                     // plain text, filled by man
    std::vector<std::pair<std::string, std::string>> items;  // term, its text (after the paragraphs)
};

struct ManualPage {
    std::string name;      // "ikm-z2i"
    std::string summary;   // the NAME line's text after the dash
    std::string synopsis;  // plain text after the name: "[options] [input]..."
    std::vector<std::string> description;
    // OPTIONS, one sub-section per help group, from the table; none when null.
    const argparse::Grammar* options = nullptr;
    std::vector<ManualSection> sections;  // after OPTIONS
    std::vector<std::string> seeAlso;     // "ikm-c2p(1)"
};

// The page in man(7) format, section 1. Text is escaped for roff: "-" at the start of a word
// (options, all of its hyphens) becomes a minus sign; hyphens inside other words stay hyphens.
std::string formatManualPage(const ManualPage& page, const std::string& version);

// The pages of ikm-z2i, ikm-c2p and ikm.
ManualPage converterManual();
ManualPage splitterManual();
ManualPage guiManual();

}  // namespace ikm

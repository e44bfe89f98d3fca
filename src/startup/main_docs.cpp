// ikm-docs: writes the manual pages and the bash completion of the commands into a folder,
// from the option tables that their help is made from. Run by the build, not installed.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "options/options_parser.h"
#include "startup/manual_page.h"
#include "startup/shell_completion.h"
#include "webtoon/splitter_options.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ikm-docs FOLDER" << std::endl;
        return 2;
    }
    try {
        const std::filesystem::path folder(argv[1]);
        for (const ikm::ManualPage& page :
             {ikm::converterManual(), ikm::splitterManual(), ikm::guiManual()}) {
            write(folder / "man" / (page.name + ".1"), ikm::formatManualPage(page, IKM_VERSION));
        }
        write(folder / "bash-completion" / "ikm-z2i",
              ikm::bashCompletion(ikm::makeParser().syntax(), ikm::converterCompletionHints()));
        write(folder / "bash-completion" / "ikm-c2p",
              ikm::bashCompletion(ikm::webtoon::splitterGrammar(), ikm::splitterCompletionHints()));
    } catch (const std::exception& e) {
        std::cerr << "ikm-docs: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

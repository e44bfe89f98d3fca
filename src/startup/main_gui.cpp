// ikm: the desktop GUI.
#include <QByteArray>
#include <QtGlobal>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/gui_start.h"
#include "startup/dependency_check.h"
#include "startup/search_path.h"

int main(int argc, char** argv) {
    ikm::extendSearchPath();
    // Sources named relative to where the user started the program keep their meaning after
    // the move into the program's own folder.
    std::vector<std::string> arguments;
    arguments.emplace_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const std::filesystem::path given(argv[i]);
        const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
        arguments.push_back(ec || !std::filesystem::exists(given, ec) ? std::string(argv[i])
                                                                      : absolute.string());
    }
    if (const std::filesystem::path own = ikm::executableFolder(); !own.empty()) {
        std::error_code ec;
        std::filesystem::current_path(own, ec);
    }
    ikm::dependencyCheck(3, std::string(qVersion()), true);
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", QByteArray("1"));
    std::vector<char*> pointers;
    for (std::string& a : arguments) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    int count = argc;
    return ikm::runGui(count, pointers.data());
}

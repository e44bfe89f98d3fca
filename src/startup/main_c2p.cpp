// ikm-c2p: the command-line webtoon splitter.
#include <iostream>
#include <string>
#include <vector>

#include "startup/dependency_check.h"
#include "startup/search_path.h"

int main(int argc, char** argv) {
    ikm::extendSearchPath();
    ikm::dependencyCheck(1);
    std::cout << "redad2izuzu v" IKM_VERSION " - Written by Tebbworth." << std::endl;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::cerr << "The webtoon splitter is not built yet." << std::endl;
    return 1;
}

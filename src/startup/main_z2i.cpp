// ikm-z2i: the command-line converter.
#include <iostream>
#include <string>
#include <vector>

#include "startup/allocator.h"
#include "startup/dependency_check.h"
#include "startup/search_path.h"
#include "startup/shared/stop_signals.h"
#include "startup/z2i.h"

int main(int argc, char** argv) {
    ikm::tuneAllocator();
    // Before any thread starts: every thread has the interrupts blocked, one takes them.
    const ikm::StopSignals signals;
    ikm::extendSearchPath();
    ikm::dependencyCheck(2);
    std::cout << "zovir2avira v" IKM_VERSION " - Written by Tebbworth." << std::endl;
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ikm::z2iMain(args, signals);
}

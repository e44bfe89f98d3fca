// Times the native KF8 writer on one EPUB book: the book is unpacked into a temporary folder
// once, then its AZW3 is written R times and the best time is printed.
//   usage: bench_azw3 BOOK.epub [--repeat R]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "packaging/kf8/azw3.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_azw3 BOOK.epub [--repeat R]\n";
        return 2;
    }
    const fs::path epub = argv[1];
    int repeat = 3;
    if (argc >= 4 && std::string(argv[2]) == "--repeat") {
        repeat = std::max(1, std::atoi(argv[3]));
    }
    const ikm::TempFolder work({}, "azw3bench.");
    const fs::path volume = work.path() / "volume";
    ikm::RunOptions quiet;
    quiet.captureStdout = true;
    quiet.check = true;
    ikm::subprocess_run({"unzip", "-q", epub.string(), "-d", volume.string()}, quiet);
    double best = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ikm::writeAZW3(volume, work.path() / "book.azw3");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = r == 0 ? seconds : std::min(best, seconds);
    }
    std::cout << "writeAZW3: " << best << " seconds, " << fs::file_size(work.path() / "book.azw3")
              << " bytes\n";
    return 0;
}

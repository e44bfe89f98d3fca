// Times the native KF8 writer on one EPUB book: the book is unpacked into a temporary folder
// once, then after a first run its AZW3 is written R times and the best time is printed, with
// how far the process's peak memory rose while writing (the most of the R runs) beside the
// size of the book's largest image file.
//   usage: bench_azw3 BOOK.epub [--repeat R]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "packaging/kf8/azw3.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A line "Name:   N kB" of /proc/self/status, in bytes.
std::uintmax_t statusBytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Sets the peak resident size back to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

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
    std::uintmax_t largestImage = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(volume)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif")) {
            largestImage = std::max(largestImage, e.file_size());
        }
    }
    // A first run loads the writer's code and warms the allocator: not counted.
    ikm::writeAZW3(volume, work.path() / "book.azw3");
    double best = 0;
    std::uintmax_t rise = 0;
    for (int r = 0; r < repeat; ++r) {
        resetPeak();
        const std::uintmax_t before = statusBytes("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        ikm::writeAZW3(volume, work.path() / "book.azw3");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = r == 0 ? seconds : std::min(best, seconds);
        const std::uintmax_t peak = statusBytes("VmHWM");
        rise = std::max(rise, peak > before ? peak - before : 0);
    }
    std::cout << "writeAZW3: " << best << " seconds, " << fs::file_size(work.path() / "book.azw3")
              << " bytes, peak rise " << rise / 1024 << " kB, largest image " << largestImage / 1024
              << " kB\n";
    return 0;
}

// Unpacking one archive, our ZIP reader against the 7-Zip command the tools' way runs:
//   bench_zip_read ARCHIVE [RUNS]
// Prints the median seconds of each over RUNS runs (default 9), each into a fresh folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sources/comic_archive.h"
#include "sources/zip_reader.h"
#include "startup/shared/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Each run gets its own folder, made before the clock starts and dropped after the time is stored,
// so neither step is counted. `runs` must be at least 1, or the index below reads an empty vector;
// with an even count the upper middle is taken (4 runs give index 2, the third fastest).
template <typename Run>
double median(int runs, Run&& run) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        ikm::TempFolder target;
        const auto start = std::chrono::steady_clock::now();
        run(target.path());
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_zip_read ARCHIVE [RUNS]\n";
        return 2;
    }
    const fs::path archive = fs::absolute(argv[1]);
    // atoi gives 0 for text that is no number, so "abc" still means one run.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    // Checked once up front, because the timed runs dereference the result of the same open call
    // without testing it.
    if (!ikm::ZipReader::open(archive, 100'000)) {
        std::cerr << archive << " is not a ZIP our reader takes\n";
        return 1;
    }
    const auto ours = [&](unsigned threads) {
        return median(runs, [&](const fs::path& target) {
            // Opening is inside the timed part, as 7-Zip also has to open the archive in each of
            // its runs.
            if (ikm::ZipReader::open(archive, 100'000)->extract(target, {}, threads) !=
                ikm::ZipExtraction::Done) {
                std::abort();
            }
        });
    };
    const double one = ours(1);
    const double chosen = ours(0);
    const double extract =
        median(runs, [&](const fs::path& target) { ikm::ComicArchive(archive).extract(target); });
    const double sevenZip = median(runs, [&](const fs::path& target) {
        // -y and -pX answer any prompt in advance, so that a run can't stall waiting for input.
        const std::string command = std::string(ikm::SEVENZIP) + " x -y -pX '-o" + target.string() + "' '" +
                                    archive.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
    });
    std::printf("reader, 1 thread      %.4f s\n", one);
    std::printf("reader, its threads   %.4f s\n", chosen);
    std::printf("ComicArchive::extract %.4f s\n", extract);
    std::printf("7-Zip x alone         %.4f s\n", sevenZip);
    return 0;
}

// Times the CBZ writer alone on a folder of processed pages: the pages' ComicInfo list, the
// archive, and the flush to disk that placing a book ends with. The pages are copied into a
// temporary folder once (the page cache holds them, as after the page stage), then the book is
// written R times; the median of each part is printed.
//   usage: bench_cbz PAGES [--repeat R]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "packaging/cbz.h"
#include "packaging/zip.h"
#include "startup/shared/reporter.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_cbz PAGES [--repeat R]\n";
        return 2;
    }
    int repeat = 10;
    if (argc >= 4 && std::string(argv[2]) == "--repeat") {
        repeat = std::max(1, std::atoi(argv[3]));
    }
    const ikm::TempFolder work({}, "cbzbench.");
    const fs::path images = work.path() / "Images";
    fs::copy(argv[1], images, fs::copy_options::recursive);
    ikm::SilentReporter quiet;
    // Per run: the page list, the archive, the flush.
    std::vector<std::array<double, 3>> runs;
    std::uintmax_t bytes = 0;
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    for (int r = 0; r < repeat; ++r) {
        const fs::path book = work.path() / ("book" + std::to_string(r));
        std::array<double, 3> run{};
        auto start = Clock::now();
        ikm::BookComicInfo info{"Bench", {}, {}, false, ikm::comicInfoPages(images), {}};
        run[0] = since(start);
        start = Clock::now();
        const std::string made = ikm::makeCBZ(book, images, ikm::writeComicInfo(info), quiet);
        run[1] = since(start);
        start = Clock::now();
        const ikm::UniqueFd fd(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
        ::fsync(fd.get());
        run[2] = since(start);
        runs.push_back(run);
        bytes = fs::file_size(made);
        fs::remove(made);
    }
    const auto median = [&runs](std::size_t i) {
        std::vector<double> v;
        for (const auto& run : runs) {
            v.push_back(run[i]);
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::cout << "bench_cbz: " << bytes << " bytes; median of " << repeat << ": page list " << median(0)
              << " s, archive " << median(1) << " s, flush " << median(2) << " s\n";
    return 0;
}

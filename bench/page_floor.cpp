// The decode + encode floor of the page chain: every page below IN is decoded and encoded
// again as JPEG quality 85 at its own size, through the same codecs and the same kind of
// thread pool (one thread per core) as the page stage, and written to OUT. Whatever the
// chain does beyond this is its own cost. Pages start largest file first, as in the stage.
//
//   page_floor IN OUT [--threads T] [--decode-only]
//
// Prints "page_floor: N pages, T threads, S seconds" (decode, encode and write only; the
// tree walk is not timed). With --decode-only the pages are only decoded (OUT stays empty):
// the bound that no chain decoding every page at full size can beat. Exit status 1 when a
// page fails.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "startup/shared/worker_pool.h"

namespace {

using namespace ikm;
namespace fs = std::filesystem;

struct Arguments {
    fs::path in;
    fs::path out;
    unsigned threads = 0;
    bool decodeOnly = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < 0 || v > 1024) {
                return std::nullopt;
            }
            a.threads = static_cast<unsigned>(v);
        } else if (arg == "--decode-only") {
            a.decodeOnly = true;
        } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return std::nullopt;
    }
    a.in = positional[0];
    a.out = positional[1];
    return a;
}

struct Outcome {
    std::string error;  // empty on success
};

int run(const Arguments& args) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(args.in)) {
        if (e.is_regular_file() && e.path().extension() != ".tsv") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    fs::create_directories(args.out);
    // Largest files first, as the page stage schedules them.
    std::vector<std::uintmax_t> sizes;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < files.size(); ++i) {
        sizes.push_back(fs::file_size(files[i]));
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

    const unsigned threads = args.threads == 0 ? coreCount() : args.threads;
    const auto started = std::chrono::steady_clock::now();
    int failures = 0;
    {
        WorkerPool<Outcome> pool(threads);
        for (const std::size_t i : order) {
            // Numbered output names: pages of different sub-folders may share a name.
            fs::path target = args.out / (std::to_string(i) + "-" + files[i].stem().string() + ".jpg");
            pool.submit(
                [source = files[i], target = std::move(target), decodeOnly = args.decodeOnly]() -> Outcome {
                    try {
                        const Image page = decodeImage(source);
                        if (!decodeOnly) {
                            writeFile(target, encodeJpeg(page, JpegSettings{.quality = 85}));
                        }
                        return {};
                    } catch (const std::exception& e) {
                        return {source.string() + ": " + e.what()};
                    }
                });
        }
        pool.waitAll([&failures](Outcome& o) {
            if (!o.error.empty()) {
                std::cerr << "page_floor: " << o.error << '\n';
                ++failures;
            }
        });
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::cout << "page_floor: " << files.size() << " pages, " << threads << " threads, " << elapsed.count()
              << " seconds" << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: page_floor IN OUT [--threads T] [--decode-only]\n";
        return 2;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "page_floor: " << e.what() << '\n';
        return 1;
    }
}

// The floor of the page chain: what no chain can avoid. Every page below IN is decoded at
// full size, shrunk to the screen by nearest neighbour (no filtering; a spread, wider than
// high, as its two halves, as the chain writes it) and encoded as JPEG quality 85 at that
// written size, through the same codecs and the same kind of thread pool (one thread per
// usable core) as the page stage, and written to OUT. Whatever the chain does beyond this is
// its own cost. Pages start largest file first, as in the stage.
//
//   page_floor IN OUT [--threads T] [--screen WxH] [--decode-only]
//
// --screen is the box pages are shrunk into (default 1072x1448, the KV profile); a page that
// fits already keeps its size. Prints "page_floor: N pages, T threads, S seconds" (decode,
// shrink, encode and write only; the tree walk is not timed). With --decode-only the pages
// are only decoded (OUT stays empty): the bound that no chain decoding every page at full
// size can beat. Exit status 1 when a page fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "image/fit.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/worker_pool.h"

namespace {

using namespace ikm;
namespace fs = std::filesystem;

struct Arguments {
    fs::path in;
    fs::path out;
    unsigned threads = 0;
    Size screen{1072, 1448};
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
        } else if (arg == "--screen" && i + 1 < argc) {
            int w = 0;
            int h = 0;
            char x = 0;
            if (std::sscanf(argv[++i], "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w <= 0 || h <= 0) {
                return std::nullopt;
            }
            a.screen = {w, h};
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

// Nearest-neighbour shrink of the columns [left, left + width) into the screen box, keeping
// the aspect ratio: the cheapest way to reach the written size.
Image shrinkNearest(const Image& page, int left, int width, Size screen) {
    const Size target = containSize({width, page.height()}, screen);
    if (target.width >= width && target.height >= page.height() && left == 0 && width == page.width()) {
        return page;
    }
    const int w = std::min(target.width, width);
    const int h = std::min(target.height, page.height());
    const int channels = page.channels();
    Image out(w, h, page.mode(), Uninitialised{});
    std::vector<int> columns(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) {
        columns[static_cast<std::size_t>(x)] =
            (left + static_cast<int>(static_cast<long long>(x) * width / w)) * channels;
    }
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = page.row(static_cast<int>(static_cast<long long>(y) * page.height() / h));
        std::uint8_t* dst = out.row(y);
        if (channels == 1) {
            for (int x = 0; x < w; ++x) {
                dst[x] = src[columns[static_cast<std::size_t>(x)]];
            }
        } else {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = src + columns[static_cast<std::size_t>(x)];
                dst[3 * x] = p[0];
                dst[3 * x + 1] = p[1];
                dst[3 * x + 2] = p[2];
            }
        }
    }
    return out;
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
            pool.submit([source = files[i], target = std::move(target), decodeOnly = args.decodeOnly,
                         screen = args.screen]() -> Outcome {
                try {
                    const Image page = decodeImage(source);
                    if (decodeOnly) {
                        return {};
                    }
                    const JpegSettings q85{.quality = 85};
                    if (page.width() > page.height()) {
                        const int half = page.width() / 2;
                        fs::path second = target;
                        second.replace_filename(target.stem().string() + "-2.jpg");
                        writeFile(target, encodeJpeg(shrinkNearest(page, 0, half, screen), q85));
                        writeFile(second,
                                  encodeJpeg(shrinkNearest(page, half, page.width() - half, screen), q85));
                    } else {
                        writeFile(target, encodeJpeg(shrinkNearest(page, 0, page.width(), screen), q85));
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
        std::cerr << "usage: page_floor IN OUT [--threads T] [--screen WxH] [--decode-only]\n";
        return 2;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "page_floor: " << e.what() << '\n';
        return 1;
    }
}

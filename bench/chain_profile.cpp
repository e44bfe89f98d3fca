// Where the page chain spends its time: every page below IN goes through the steps of the page
// stage of `ikm-z2i -p KV -f CBZ` (default options) one after the other on one thread, and
// the time of each step is summed over all pages. The decode + JPEG q85 encode floor of the
// same pages is timed the same way, so the table shows each step as a share of the floor.
//
//   chain_profile IN [--repeat R] [-- OPTIONS...]
//
// OPTIONS are ikm-z2i options (default "-p KV -f CBZ"). Work happens in a fresh folder in
// $TMPDIR (removed at the end); pages are copied there, as the page stage finds them in its
// work folder. One thread keeps the figures steady on a shared machine; with R > 1 each step
// keeps its best total of R runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/comic_page_parser.h"
#include "image/mozjpeg.h"
#include "image/page_settings.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/page_stage.h"
#include "startup/shared/temp_folder.h"

namespace {

using namespace ikm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Step name -> seconds, in the order the steps first ran.
class Timings {
public:
    template <typename F>
    void time(const std::string& step, F&& f) {
        const auto started = Clock::now();
        f();
        add(step, std::chrono::duration<double>(Clock::now() - started).count());
    }
    void add(const std::string& step, double seconds) {
        if (!seconds_.contains(step)) {
            order_.push_back(step);
        }
        seconds_[step] += seconds;
    }
    const std::vector<std::string>& order() const { return order_; }
    double operator[](const std::string& step) const {
        const auto it = seconds_.find(step);
        return it == seconds_.end() ? 0.0 : it->second;
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, double> seconds_;
};

void runChain(const PageSettings& opt, const fs::path& folder, const std::string& name, Timings& t) {
    std::vector<ParsedPage> payload;
    t.time("parse (decode, fill, split)", [&] {
        payload = ComicPageParser(SourceFile{folder, name}, opt).payload;
    });
    for (ParsedPage& parsed : payload) {
        processPage(opt, std::move(parsed), [&](const char* step, const auto& work) { t.time(step, work); });
    }
}

int run(const fs::path& in, int repeat, std::vector<std::string> args) {
    if (args.empty()) {
        args = {"-p", "KV", "-f", "CBZ"};
    }
    args.push_back("unused");
    ParseResult parsed = makeParser().parse(args);
    if (parsed.error) {
        std::cerr << "chain_profile: " << *parsed.error << '\n';
        return 2;
    }
    const Options opt = checkOptions(parsed.options);
    const PageSettings settings = pageSettings(opt, opt.mozjpeg ? findJpegtran() : std::nullopt);

    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(in)) {
        if (e.is_regular_file() && e.path().extension() != ".tsv") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());

    TempFolder work;
    Timings best;
    double bestFloor = 0;
    double bestChain = 0;
    for (int r = 0; r < repeat; ++r) {
        Timings t;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string name = std::to_string(i) + files[i].extension().string();
            fs::copy_file(files[i], work.path() / name, fs::copy_options::overwrite_existing);
            Image decoded;
            t.time("floor: decode", [&] { decoded = decodeImage(files[i]); });
            t.time("floor: encode q85", [&] { (void)encodeJpeg(decoded, JpegSettings{.quality = 85}); });
            runChain(settings, work.path(), name, t);
            for (const auto& e : fs::directory_iterator(work.path())) {
                fs::remove(e.path());
            }
        }
        const double floor = t["floor: decode"] + t["floor: encode q85"];
        double chain = 0;
        for (const std::string& step : t.order()) {
            if (!step.starts_with("floor")) {
                chain += t[step];
            }
        }
        for (const std::string& step : t.order()) {
            if (r == 0 || t[step] < best[step]) {
                best.add(step, t[step] - best[step]);
            }
        }
        bestFloor = r == 0 ? floor : std::min(bestFloor, floor);
        bestChain = r == 0 ? chain : std::min(bestChain, chain);
    }

    std::cout << "chain_profile: " << files.size() << " files, one thread, best of " << repeat << '\n';
    std::cout << std::fixed << std::setprecision(3);
    for (const std::string& step : best.order()) {
        const double s = best[step];
        std::cout << "  " << std::left << std::setw(30) << step << std::right << std::setw(9) << s << " s  "
                  << std::setw(6) << s / bestFloor << " x floor\n";
    }
    std::cout << "  " << std::left << std::setw(30) << "floor (decode + encode)" << std::right << std::setw(9)
              << bestFloor << " s\n";
    std::cout << "  " << std::left << std::setw(30) << "chain" << std::right << std::setw(9) << bestChain
              << " s  " << std::setw(6) << bestChain / bestFloor << " x floor\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest;
    fs::path in;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            rest.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (in.empty() && !arg.starts_with("-")) {
            in = arg;
        } else {
            in.clear();
            break;
        }
    }
    if (in.empty()) {
        std::cerr << "usage: chain_profile IN [--repeat R] [-- OPTIONS...]\n";
        return 2;
    }
    try {
        return run(in, repeat, rest);
    } catch (const std::exception& e) {
        std::cerr << "chain_profile: " << e.what() << '\n';
        return 1;
    }
}

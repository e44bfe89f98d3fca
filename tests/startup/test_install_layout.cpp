// The programs as `cmake --install` lays them out: commands in <prefix>/bin, ikm-worker and
// MozJPEG's jpegtran in <prefix>/lib/inkmason, found there relative to the programs' own folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/worker_protocol.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    o.input = std::move(input);
    return subprocess_run(args, o);
}

// Progressive JPEG (SOF2): MozJPEG's jpegtran wrote it; the page chain alone writes baseline.
bool isProgressiveJpeg(const std::string& bytes) {
    for (std::size_t i = 2; i + 3 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) {
            return false;
        }
        const auto marker = static_cast<unsigned char>(bytes[i + 1]);
        if (marker == 0xC2) {
            return true;
        }
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xDA) {
            return false;
        }
        const std::size_t length =
            static_cast<unsigned char>(bytes[i + 2]) * 256u + static_cast<unsigned char>(bytes[i + 3]);
        i += 2 + length;
    }
    return false;
}

// The JPEG pages of a CBZ, unpacked into `into`.
std::vector<fs::path> jpegPages(const fs::path& cbz, const fs::path& into) {
    run({"unzip", "-q", "-o", cbz.string(), "-d", into.string()});
    std::vector<fs::path> pages;
    for (const std::string& name : test::listFiles(into)) {
        if (fs::path(name).extension() == ".jpg") {
            pages.push_back(into / name);
        }
    }
    return pages;
}

void expectMozjpegPages(const fs::path& cbz, const fs::path& into) {
    const std::vector<fs::path> pages = jpegPages(cbz, into);
    ASSERT_FALSE(pages.empty()) << cbz;
    for (const fs::path& page : pages) {
        EXPECT_TRUE(isProgressiveJpeg(test::readFile(page))) << page;
    }
}

TEST(InstalledLayout, CommandsAndWorkerFindTheBundledJpegtran) {
    if (!fs::exists(fs::path(IKM_TOOLS_DIR) / "jpegtran")) {
        GTEST_SKIP() << "MozJPEG's jpegtran is not built (scripts/setup.sh)";
    }
    const test::ScratchDir dir;
    const fs::path prefix = dir / "prefix";
    const RunResult install = run({IKM_CMAKE_COMMAND, "--install", IKM_BINARY_DIR, "--prefix",
                                   prefix.string(), "--component", "programs"});
    ASSERT_EQ(install.status, 0) << install.out;
    EXPECT_EQ(test::listFiles(prefix),
              (std::vector<std::string>{"bin/ikm-c2p", "bin/ikm-z2i", "lib/inkmason/ikm-worker",
                                        "lib/inkmason/jpegtran"}));

    // Nothing points at the build tree, and a jpegtran planted beside the command (as
    // libjpeg-turbo's lies beside /usr/bin/ikm-z2i) that claims to be MozJPEG is not taken.
    const ScopedEnv toolsDir("IKM_TOOLS_DIR", std::nullopt);
    const ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
    const ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    {
        std::ofstream fake(prefix / "bin" / "jpegtran");
        fake << "#!/bin/sh\necho mozjpeg version 3.2 >&2\nexit 0\n";
    }
    fs::permissions(prefix / "bin" / "jpegtran", fs::perms::owner_all);

    const fs::path source = dir / "in" / "comic";
    fs::create_directories(source.parent_path());
    fs::copy(fs::path(IKM_SOURCE_DIR) / "samples" / "sample-comic", source);

    const fs::path cliOut = dir / "cli";
    const RunResult cli = run({(prefix / "bin" / "ikm-z2i").string(), "--mozjpeg", "-p", "KV", "-f", "CBZ",
                               "-o", cliOut.string(), source.string()});
    ASSERT_EQ(cli.status, 0) << cli.out;
    expectMozjpegPages(cliOut / "comic.cbz", dir / "cli-pages");

    // The installed worker, as the window starts it.
    const fs::path workerOut = dir / "worker";
    fs::create_directories(workerOut);
    const Options resolved = checkOptions(
        makeParser()
            .parse({"--mozjpeg", "-p", "KV", "-f", "CBZ", "-o", workerOut.string(), source.string()})
            .options);
    const RunResult worker =
        run({(prefix / "lib" / "inkmason" / "ikm-worker").string()}, encodeOptions(resolved));
    ASSERT_EQ(worker.status, 0) << worker.out;
    EXPECT_EQ(worker.out.find("jpegtran was not found"), std::string::npos) << worker.out;
    expectMozjpegPages(workerOut / "comic.cbz", dir / "worker-pages");
}

}  // namespace
}  // namespace ikm

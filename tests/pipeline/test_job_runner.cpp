#include "pipeline/job_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "options/options_parser.h"
#include "startup/shared/errors.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

Options parsed(std::vector<std::string> args) { return makeParser().parse(args).options; }

void writePages(const fs::path& folder) {
    for (int i = 1; i <= 2; ++i) {
        test::copyFixture("images/mcomix/portrait-no-exif.jpg", folder, "p" + std::to_string(i) + ".jpg");
    }
}

// What a run told its front end, one line per event.
struct Recorder final : RunEvents {
    std::vector<std::string> seen;
    void fused(const fs::path& folder) override { seen.push_back("fused " + folder.filename().string()); }
    void jobStarting(const Job&, const std::string& source) override {
        seen.push_back("job " + fs::path(source).filename().string());
    }
    void volumesWritten(const std::vector<VolumeResult>& volumes) override {
        seen.push_back("volumes " + std::to_string(volumes.size()));
    }
    void placed(const fs::path& file) override { seen.push_back("placed " + file.filename().string()); }
    void sourceRemoving() override { seen.push_back("removing"); }
    void sourceKept(const std::string& source) override {
        seen.push_back("kept " + fs::path(source).filename().string());
    }
};

TEST(JobRunner, SourcesAndTitlesAreJudgedOnceForEveryFrontEnd) {
    struct Separators {
        std::string given, named;
    };
    for (const Separators& c : std::vector<Separators>{{"/a/b/", "/a/b"},
                                                       {"/a/b//", "/a/b"},
                                                       {"a\\\\", "a"},
                                                       {"a\\/", "a\\"},
                                                       {"/", "/"},
                                                       {"a", "a"}}) {
        EXPECT_EQ(withoutTrailingSeparators(c.given), c.named) << c.given;
    }
    for (const char* archive : {"a.cbz", "A.CBR", "b.7z", "c.Zip", "d.rar", "e.cb7"}) {
        EXPECT_TRUE(isArchiveSource(archive)) << archive;
    }
    for (const char* other : {"a.pdf", "folder", "a.cbz.txt", "cbz"}) {
        EXPECT_FALSE(isArchiveSource(other)) << other;
    }
    Options titled = parsed({"-t", "Mine", "x"});
    EXPECT_FALSE(sharedTitleRefusal(titled, 1));
    EXPECT_EQ(sharedTitleRefusal(titled, 2),
              "Process Failed. Custom title can't be set when processing more than 1 source.");
    titled.filefusion = true;
    EXPECT_FALSE(sharedTitleRefusal(titled, 2));
    EXPECT_FALSE(sharedTitleRefusal(parsed({"x"}), 3));
}

TEST(JobRunner, ASourceHoldingALaterJobsSourceIsKeptAgainstDelete) {
    ScratchDir dir;
    const std::string series = (dir / "Series").string();
    const std::string volume = (dir / "Series" / "v1").string();
    const std::string other = (dir / "Other").string();
    const std::vector<std::string> sources = {series, other, volume};
    const Options options = parsed({"-f", "CBZ", "--delete", "x"});
    const JobPlan first = planJob(options, sources, 0);
    EXPECT_TRUE(first.keepsSource);
    EXPECT_FALSE(first.options.delete_);
    EXPECT_EQ(first.options.format, "CBZ");
    for (std::size_t i : {1u, 2u}) {
        const JobPlan plan = planJob(options, sources, i);
        EXPECT_FALSE(plan.keepsSource) << i;
        EXPECT_TRUE(plan.options.delete_) << i;
    }
    // A record resolved already is taken as it is: resolving "MOBI+EPUB" twice would lose keep_epub.
    Options resolved = parsed({"-p", "KV", "-f", "MOBI+EPUB", "x"});
    const JobPlan once = planJob(resolved, sources, 1);
    EXPECT_TRUE(once.options.keep_epub);
    EXPECT_TRUE(planJob(once.options, sources, 1, true).options.keep_epub);
}

TEST(JobRunner, JobsRunInOrderAndTellTheirFilesTheKeptSourceAndTheRemoval) {
    ScratchDir dir;
    writePages(dir / "Series" / "v1");
    writePages(dir / "Series" / "v2");
    test::RecordingReporter reporter;
    Recorder events;
    const std::vector<std::string> sources = {(dir / "Series").string() + "/",
                                              (dir / "Series" / "v1").string()};
    const RunOutcome outcome = runJobs(parsed({"-f", "CBZ", "--delete", "x"}), sources, reporter, Tools{},
                                       std::stop_source{}, events);
    EXPECT_FALSE(outcome.deleteRefused);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.finished, 2u);
    EXPECT_EQ(events.seen,
              (std::vector<std::string>{"job Series", "placed Series.cbz", "volumes 1", "kept Series",
                                        "job v1", "placed v1.cbz", "volumes 1", "removing"}));
    EXPECT_EQ(
        test::listFiles(dir.path()),
        (std::vector<std::string>{"Series.cbz", "Series/v1.cbz", "Series/v2/p1.jpg", "Series/v2/p2.jpg"}));
}

TEST(JobRunner, ARefusedDeleteConvertsNothingAndAFusionLeavesNoFolder) {
    ScratchDir dir;
    writePages(dir / "A");
    writePages(dir / "B");
    test::RecordingReporter reporter;
    Recorder events;
    const std::string a = (dir / "A").string();
    const std::string b = (dir / "B").string();
    const RunOutcome refused = runJobs(parsed({"-f", "CBZ", "--delete", "-o", a, "x"}), {b, a}, reporter,
                                       Tools{}, std::stop_source{}, events);
    ASSERT_TRUE(refused.deleteRefused);
    EXPECT_NE(refused.deleteRefused->find(a), std::string::npos);
    EXPECT_EQ(refused.finished, 0u);
    EXPECT_TRUE(events.seen.empty());

    const test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    const RunOutcome fused = runJobs(parsed({"-f", "CBZ", "--filefusion", "x"}), {a, b}, reporter, Tools{},
                                     std::stop_source{}, events);
    EXPECT_EQ(fused.finished, 1u);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"fused A [fused]", "job A [fused]",
                                                     "placed A [fused].cbz", "volumes 1"}));
    EXPECT_TRUE(fs::exists(dir / "A [fused].cbz"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // A job that fails takes its fused folder with it.
    std::stop_source stopped;
    stopped.request_stop();
    events.seen.clear();
    EXPECT_THROW(
        runJobs(parsed({"-f", "CBZ", "--filefusion", "x"}), {a, b}, reporter, Tools{}, stopped, events),
        UserWarning);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace ikm

/*
 * Checks how a list of sources becomes a run of conversion jobs: what is refused, which sources
 * survive a delete, in which order events and reports come out, and what is left on disk. The
 * small tests call the planning functions directly, while the larger ones pass real page folders
 * to runJobs and record its reports and events. Overlapping runs are measured against a run with
 * one job at a time, whose output serves as the expected result. Tests that inspect temporary
 * folders point TMPDIR into their own scratch folder before the run starts, so leftovers can be
 * seen there. Hooks in the recording class hold, fail or stop a run at a chosen event.
 */
#include "pipeline/job_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "options/options_parser.h"
#include "startup/shared/errors.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Only parses and does not resolve the options. The runs take their sources from a separate list,
// so the "x" that many tests add merely serves as the parser's positional argument.
Options parsed(std::vector<std::string> args) { return makeParser().parse(args).options; }

// Copies one and the same fixture as p1.jpg, p2.jpg and so on up to count, so books can be told
// apart by their number of pages but not by their content.
void writePages(const fs::path& folder, int count = 2) {
    for (int i = 1; i <= count; ++i) {
        test::copyFixture("images/mcomix/portrait-no-exif.jpg", folder, "p" + std::to_string(i) + ".jpg");
    }
}

// What a run told its front end, one line per event.
struct Recorder final : RunEvents {
    // Only the last part of each path is recorded, so the expected lists need no scratch path.
    std::vector<std::string> seen;
    void fused(const fs::path& folder) override { seen.push_back("fused " + folder.filename().string()); }
    void jobStarting(const Job&, const std::string& source) override {
        // A path ending in a slash has an empty filename, so "job Series" is seen only if the run
        // passes on the source without its trailing separator.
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
    // Only a run of the same separator as the last character goes: two backslashes after "a" both
    // vanish, but in "a", backslash, slash only the slash does. A lone "/" stays, as nothing would
    // be left of the root.
    for (const Separators& c : std::vector<Separators>{{"/a/b/", "/a/b"},
                                                       {"/a/b//", "/a/b"},
                                                       {"a\\\\", "a"},
                                                       {"a\\/", "a\\"},
                                                       {"/", "/"},
                                                       {"a", "a"}}) {
        EXPECT_EQ(withoutTrailingSeparators(c.given), c.named) << c.given;
    }
    // The extension is compared without regard to case.
    for (const char* archive : {"a.cbz", "A.CBR", "b.7z", "c.Zip", "d.rar", "e.cb7"}) {
        EXPECT_TRUE(isArchiveSource(archive)) << archive;
    }
    // Only the last extension counts, so "a.cbz.txt" is no archive, and a bare "cbz" has no
    // extension at all.
    for (const char* other : {"a.pdf", "folder", "a.cbz.txt", "cbz"}) {
        EXPECT_FALSE(isArchiveSource(other)) << other;
    }
    Options titled = parsed({"-t", "Mine", "x"});
    // The second argument is the number of sources. One title fits one book, so two sources are
    // refused, unless file fusion joins them into a single book, and without a custom title the
    // number does not matter.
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
    // The order matters: "Series" comes first and holds "v1", which a later job still has to read.
    const std::vector<std::string> sources = {series, other, volume};
    const Options options = parsed({"-f", "CBZ", "--delete", "x"});
    const JobPlan first = planJob(options, sources, 0);
    // Deletion is switched off in the options of this one job, while its other options, such as
    // the format, are carried over.
    EXPECT_TRUE(first.keepsSource);
    EXPECT_FALSE(first.options.delete_);
    EXPECT_EQ(first.options.format, "CBZ");
    // "Other" holds no other source, and "Series/v1" lies inside an earlier source but holds no
    // later one, so both are still deleted.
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
    // The first source ends in a slash and contains the second one, so this run covers the
    // trimming of the name as well as the kept source.
    const std::vector<std::string> sources = {(dir / "Series").string() + "/",
                                              (dir / "Series" / "v1").string()};
    const RunOutcome outcome = runJobs(parsed({"-f", "CBZ", "--delete", "x"}), sources, reporter, Tools{},
                                       std::stop_source{}, events);
    EXPECT_FALSE(outcome.deleteRefused);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.finished, 2u);
    // Each book is reported as placed before its job's volumes are. The first job ends with "kept"
    // where the second one ends with "removing".
    EXPECT_EQ(events.seen,
              (std::vector<std::string>{"job Series", "placed Series.cbz", "volumes 1", "kept Series",
                                        "job v1", "placed v1.cbz", "volumes 1", "removing"}));
    // Without an output folder a book goes beside its source, so v1.cbz lands inside "Series". The
    // folder v1 is gone, while v2 remains because "Series" was kept.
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
    // The output folder is itself a source that would be deleted, and the books with it. The whole
    // run is refused before its first job, although that job's source is the harmless B.
    const RunOutcome refused = runJobs(parsed({"-f", "CBZ", "--delete", "-o", a, "x"}), {b, a}, reporter,
                                       Tools{}, std::stop_source{}, events);
    // Stops the test if there is no refusal, because the next line reads the message.
    ASSERT_TRUE(refused.deleteRefused);
    EXPECT_NE(refused.deleteRefused->find(a), std::string::npos);
    EXPECT_EQ(refused.finished, 0u);
    EXPECT_TRUE(events.seen.empty());

    // The fused folder is made below TMPDIR, so this has to be set before the run for the
    // emptiness checks to look in the right place.
    const test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    const RunOutcome fused = runJobs(parsed({"-f", "CBZ", "--filefusion", "x"}), {a, b}, reporter, Tools{},
                                     std::stop_source{}, events);
    EXPECT_EQ(fused.finished, 1u);
    // The refused run left the event list empty, so it holds just the events of this run. The
    // fused folder is named after the first source, and the book takes its name from that folder.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"fused A [fused]", "job A [fused]",
                                                     "placed A [fused].cbz", "volumes 1"}));
    EXPECT_TRUE(fs::exists(dir / "A [fused].cbz"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // A job that fails takes its fused folder with it.
    std::stop_source stopped;
    // The stop is requested before the run begins, so the run has to end with the interruption and
    // still clear away what it put in the temporary folder.
    stopped.request_stop();
    events.seen.clear();
    EXPECT_THROW(
        runJobs(parsed({"-f", "CBZ", "--filefusion", "x"}), {a, b}, reporter, Tools{}, stopped, events),
        UserWarning);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// text with the scratch folder's path as "@", temporary folders' names without their random
// part and timing figures as N.
std::string comparable(std::string text, const std::string& scratch) {
    // Also covers exponents, so "1.5e-05 seconds" becomes "N seconds".
    static const std::regex seconds("[0-9.e-]+ seconds");
    static const std::regex temporary("IKM-[A-Za-z0-9]{6}");
    text = std::regex_replace(text, seconds, "N seconds");
    text = std::regex_replace(text, temporary, "IKM-");
    // Every occurrence is replaced, as one line may name several paths: "/tmp/s/in/A" with scratch
    // "/tmp/s" becomes "@/in/A". The scratch path must not be empty, because an empty string is
    // found again at once and the loop would not end.
    for (std::size_t at = text.find(scratch); at != std::string::npos; at = text.find(scratch)) {
        text.replace(at, scratch.size(), "@");
    }
    return text;
}

// Everything a run shows, reports and events alike, in the order it came: timing figures and the
// scratch folder's path left out, so that two runs of the same case compare line by line.
class Witness final : public Reporter, public RunEvents {
public:
    explicit Witness(fs::path scratch) : scratch_(std::move(scratch).string()) {}
    void consoleLine(const std::string& text) override { add("line " + text); }
    void progressBarTick(const std::string& text) override { add("progress " + text); }
    void addMessage(const std::string& text, const std::string& icon, bool replace) override {
        add("row " + icon + " " + text + (replace ? " (replacing)" : ""));
    }
    void fused(const fs::path& folder) override { add("fused " + folder.filename().string()); }
    void jobStarting(const Job&, const std::string& source) override {
        add("job " + source);
        // The hook runs after the line is recorded and the lock is released. A hook that throws
        // therefore still leaves its "job" line as the last one, which a test below relies on.
        if (onStarting) {
            onStarting(source);
        }
    }
    void volumesWritten(const std::vector<VolumeResult>& volumes) override {
        for (const VolumeResult& v : volumes) {
            add("volume " + v.path.string());
        }
    }
    void placed(const fs::path& file) override {
        add("placed " + file.string());
        if (onPlaced) {
            onPlaced(file);
        }
    }
    void sourceRemoving() override { add("removing"); }
    void sourceKept(const std::string& source) override { add("kept " + source); }

    // Returns a copy made under the lock, so the caller can go through it while reports may still
    // arrive.
    std::vector<std::string> seen() const {
        const std::lock_guard lock(m_);
        return seen_;
    }
    // Both hooks are optional and are set before the run starts. They run inside the event call,
    // so a hook that sleeps holds up the job that raised the event, and one that throws throws
    // into the run.
    std::function<void(const fs::path&)> onPlaced;
    std::function<void(const std::string&)> onStarting;

private:
    // Reports and events share this one list and lock, so their order relative to each other is
    // kept even when they come from different threads.
    void add(const std::string& text) {
        const std::lock_guard lock(m_);
        seen_.push_back(comparable(text, scratch_));
    }
    std::string scratch_;
    mutable std::mutex m_;
    std::vector<std::string> seen_;
};

// The number of page images in a ZIP book.
int pagesOf(const fs::path& book) {
    RunOptions o;
    o.captureStdout = true;
    o.text = true;
    // Lists the archive's entry names one to a line. Counting ".jpg" together with the line end
    // skips names that merely contain ".jpg" in the middle.
    const std::string listing = subprocess_run({"unzip", "-Z1", book.string()}, o).out;
    int pages = 0;
    for (std::size_t at = listing.find(".jpg\n"); at != std::string::npos;
         at = listing.find(".jpg\n", at + 1)) {
        ++pages;
    }
    return pages;
}

// What one run of a library case leaves: its reports, how it ended, the files in its folder.
struct LibraryRun {
    std::vector<std::string> seen;
    std::string failure;  // the message the run ended with, if any
    // Stays 0 when the run throws, because the outcome is then not returned.
    std::size_t finished = 0;
    // below the scratch folder, the temporary folder aside; a book with its number of pages, a
    // folder with a slash
    std::vector<std::string> files;
    // True if no work folder or other temporary file outlived the run.
    bool tmpEmpty = false;
};

struct LibraryCase {
    const char* name;
    // Fills the scratch folder and returns the sources, in order.
    std::function<std::vector<std::string>(const fs::path&)> make;
    std::vector<std::string> args;  // "@" stands for the scratch folder
    std::string failure;            // what the run ends with (a part of it); empty: no failure
};

// Runs one case in a scratch folder of its own with the given number of jobs at once. Two calls
// with the same case start from the same files, and since paths are reduced to "@", their results
// can be compared directly.
LibraryRun runLibrary(const LibraryCase& c, std::size_t atOnce) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const std::vector<std::string> sources = c.make(dir.path());
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        // Drops the "@/" and appends the rest, so "@/out" becomes "out" in the scratch folder. The
        // slash has to go too, because joining a path with an absolute one gives just the absolute
        // one.
        args.push_back(a.starts_with("@") ? (dir / a.substr(2)).string() : a);
    }
    args.push_back("x");
    Witness witness(dir.path());
    RunSettings settings;
    settings.jobsAtOnce = atOnce;
    LibraryRun run;
    try {
        run.finished =
            runJobs(parsed(args), sources, witness, Tools{}, std::stop_source{}, witness, settings).finished;
    } catch (const std::exception& e) {
        // A failure is a result here and not an error of the test: its message is kept for the
        // comparison, and the files left behind are still collected below.
        run.failure = comparable(e.what(), dir.path().string());
    }
    run.seen = witness.seen();
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const std::string file = fs::relative(e.path(), dir.path()).generic_string();
        // Folders are gathered on their own, so that an empty folder left by a job shows up in the
        // comparison too. The temporary folder is skipped, since its name and emptiness are dealt
        // with separately.
        if (file == "tmp" || file.starts_with("tmp/") || !e.is_directory()) {
            continue;
        }
        run.files.push_back(file + "/");
    }
    for (const std::string& file : test::listFiles(dir.path())) {
        if (file.starts_with("tmp/")) {
            continue;
        }
        const bool book = file.ends_with(".cbz") || file.ends_with(".epub");
        // The page count shows which source a book was made from, for example "out/A.cbz 3", even
        // where several books compete for one name.
        run.files.push_back(book ? file + " " + std::to_string(pagesOf(dir / file)) : file);
    }
    // Directory iteration has no fixed order, and folders and files were added one after the
    // other, so two runs compare only once sorted.
    std::sort(run.files.begin(), run.files.end());
    run.tmpEmpty = fs::is_empty(tmp);
    return run;
}

// A folder of `pages` pages named after its count, so that a book's name tells whose it is.
std::string folderOf(const fs::path& at, int pages) {
    writePages(at, pages);
    return at.string();
}

// Jobs that overlap show what jobs one after another show: the same lines, progress and rows in
// the same order, the same books under the same names, the same end, and nothing of the jobs
// after a failed one.
TEST(JobRunner, OverlappingJobsShowWhatJobsOneAfterAnotherShow) {
    const std::vector<LibraryCase> cases{
        {"plain run",
         [](const fs::path& d) {
             return std::vector<std::string>{folderOf(d / "in" / "A", 3), folderOf(d / "in" / "B", 1),
                                             folderOf(d / "in" / "C", 2), folderOf(d / "in" / "D", 1)};
         },
         {"-f", "CBZ"}},
        {"a failing job in the middle",
         [](const fs::path& d) {
             // The text under an image's name makes this job fail while the jobs after it may
             // already be at work. Their lines and books must not appear.
             test::writeFile(d / "in" / "B" / "p1.jpg", "not an image");
             return std::vector<std::string>{folderOf(d / "in" / "A", 3), (d / "in" / "B").string(),
                                             folderOf(d / "in" / "C", 1), folderOf(d / "in" / "D", 2)};
         },
         {"-f", "CBZ", "-o", "@/out"},
         "@/in/B/p1.jpg is corrupted"},
        {"the first job failing before its output folder is made",
         [](const fs::path& d) {
             // No output folder may be left here: a later job that made it ahead of its turn would
             // add "books/" to the list of files.
             test::writeFile(d / "in" / "A" / "p1.jpg", "not an image");
             return std::vector<std::string>{(d / "in" / "A").string(), folderOf(d / "in" / "B", 1),
                                             folderOf(d / "in" / "C", 2)};
         },
         {"-f", "EPUB", "-o", "@/books"},
         "@/in/A/p1.jpg is corrupted"},
        {"--delete",
         [](const fs::path& d) {
             return std::vector<std::string>{folderOf(d / "in" / "A", 2), folderOf(d / "in" / "B", 1),
                                             folderOf(d / "in" / "C", 3)};
         },
         {"-f", "CBZ", "--delete"}},
        {"one name for every book in one folder",
         [](const fs::path& d) {
             // Four sources share the name "book" and one output folder, so the names given out
             // depend on the order of the jobs. The page counts reveal a book that took another
             // one's name.
             return std::vector<std::string>{folderOf(d / "x" / "book", 1), folderOf(d / "y" / "book", 2),
                                             folderOf(d / "z" / "book", 3), folderOf(d / "w" / "book", 1)};
         },
         {"-f", "CBZ", "-o", "@/out"}},
        {"nested sources with --delete",
         [](const fs::path& d) {
             // S contains both v1, which the job before it deletes, and v2, which a later job
             // needs. S must be read only after v1 is gone, or its book would have a page too
             // many, and it must be kept for v2.
             writePages(d / "S" / "v2", 2);
             return std::vector<std::string>{folderOf(d / "S" / "v1", 1), folderOf(d / "S", 3),
                                             (d / "S" / "v2").string(), folderOf(d / "T", 1)};
         },
         {"-f", "CBZ", "--delete"}},
        {"a book written into a later source",
         [](const fs::path& d) {
             // A's book is written inside B, which the second job reads, so B has to be taken in
             // only after that book is in place.
             return std::vector<std::string>{folderOf(d / "A", 2), folderOf(d / "B", 1)};
         },
         {"-f", "EPUB", "-o", "@/B/books"}},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The run with one job at a time is the reference, and each overlapping run is compared
        // with it field by field.
        const LibraryRun alone = runLibrary(c, 1);
        EXPECT_TRUE(alone.tmpEmpty);
        for (const std::size_t atOnce : {std::size_t{3}, std::size_t{0}}) {
            SCOPED_TRACE(atOnce);
            const LibraryRun overlapped = runLibrary(c, atOnce);
            EXPECT_EQ(overlapped.seen, alone.seen);
            EXPECT_EQ(overlapped.failure, alone.failure);
            EXPECT_EQ(overlapped.finished, alone.finished);
            EXPECT_EQ(overlapped.files, alone.files);
            EXPECT_TRUE(overlapped.tmpEmpty);
        }
        if (c.failure.empty()) {
            EXPECT_EQ(alone.failure, "");
        } else {
            // Checking the reference run is enough, because the loop above has already compared
            // the other failures with it.
            EXPECT_NE(alone.failure.find(c.failure), std::string::npos) << alone.failure;
        }
    }
}

// The cases above would pass with jobs one after another too: here the next jobs must be seen
// at work while the first one places its book.
TEST(JobRunner, LaterJobsTakeTheirSourcesInWhileAnEarlierOnePlacesItsBook) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const std::vector<std::string> sources{folderOf(dir / "A", 1), folderOf(dir / "B", 1),
                                           folderOf(dir / "C", 1)};
    Witness witness(dir.path());
    std::size_t workFolders = 0;
    // Runs while A places its book and holds A there, so A's own work folder still exists and
    // counts as one of the three.
    witness.onPlaced = [&](const fs::path& file) {
        if (file.filename() != "A.cbz") {
            return;
        }
        // The work folders of A, B and C, for as long as it takes B and C to get there.
        for (int i = 0; i < 2000 && workFolders < 3; ++i) {
            // Counts afresh each round, since folders may appear while the directory is being
            // read.
            workFolders = 0;
            for (const auto& e : fs::directory_iterator(tmp)) {
                workFolders += e.path().filename().string().starts_with("IKM-") ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    RunSettings settings;
    settings.jobsAtOnce = 3;
    const RunOutcome outcome =
        runJobs(parsed({"-f", "CBZ", "x"}), sources, witness, Tools{}, std::stop_source{}, witness, settings);
    EXPECT_EQ(outcome.finished, 3u);
    EXPECT_EQ(workFolders, 3u);
    EXPECT_EQ(test::listFiles(dir.path()),
              (std::vector<std::string>{"A.cbz", "A/p1.jpg", "B.cbz", "B/p1.jpg", "C.cbz", "C/p1.jpg"}));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Without room in the temporary folder beside the jobs at work, no job starts ahead of its turn:
// jobs one after another would each have it to themselves.
TEST(JobRunner, NoJobStartsAheadWithoutRoomForItInTheTemporaryFolder) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const std::vector<std::string> sources{folderOf(dir / "A", 1), folderOf(dir / "B", 1),
                                           folderOf(dir / "C", 1)};
    // The three sources hold the same single page, so its size is the measure for the room given
    // below.
    const std::uintmax_t page = fs::file_size(dir / "A" / "p1.jpg");
    Witness witness(dir.path());
    std::size_t workFolders = 0;
    witness.onPlaced = [&](const fs::path& file) {
        if (file.filename() != "A.cbz") {
            return;
        }
        // Gives B and C time to start wrongly. The one folder expected afterwards is A's own.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        workFolders = 0;
        for (const auto& e : fs::directory_iterator(tmp)) {
            workFolders += e.path().filename().string().starts_with("IKM-") ? 1 : 0;
        }
        EXPECT_EQ(workFolders, 1u) << "only the job whose turn it is";
    };
    RunSettings settings;
    settings.jobsAtOnce = 3;
    // Room for one job's intake (2.5 x its page), not for two.
    settings.temporarySpace = [page] { return page * 4; };
    const RunOutcome outcome =
        runJobs(parsed({"-f", "CBZ", "x"}), sources, witness, Tools{}, std::stop_source{}, witness, settings);
    // The lack of room only delays the jobs: all three still finish and leave the same books as
    // usual.
    EXPECT_EQ(outcome.finished, 3u);
    EXPECT_EQ(test::listFiles(dir.path()),
              (std::vector<std::string>{"A.cbz", "A/p1.jpg", "B.cbz", "B/p1.jpg", "C.cbz", "C/p1.jpg"}));
}

// A job refused at its turn (a missing tool) after it worked ahead: the run ends with the
// refusal, and that job and the ones after it show nothing and leave nothing.
TEST(JobRunner, AJobRefusedAtItsTurnLeavesNothingOfItsWorkAhead) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    std::vector<std::string> sources;
    for (const char* name : {"A", "B", "C"}) {
        sources.push_back(folderOf(dir / "in" / name, 2));
    }
    Witness witness(dir.path());
    witness.onStarting = [&](const std::string& source) {
        // The event comes at B's turn, after A is done, so the exception stands for a refusal in
        // the middle of the run.
        if (source == sources[1]) {
            // By now B and C have done their intake and pages.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            throw std::domain_error("a tool is missing");
        }
    };
    RunSettings settings;
    settings.jobsAtOnce = 3;
    EXPECT_THROW(runJobs(parsed({"-f", "CBZ", "-o", (dir / "out").string(), "x"}), sources, witness, Tools{},
                         std::stop_source{}, witness, settings),
                 std::domain_error);
    // The books of B and C must not reach the output folder, whatever was prepared for them.
    EXPECT_EQ(test::listFiles(dir / "out"), std::vector<std::string>{"A.cbz"});
    const std::vector<std::string> seen = witness.seen();
    ASSERT_FALSE(seen.empty());
    // The event's line is recorded before the hook throws, so it is the last thing shown, and
    // nothing of C follows it.
    EXPECT_EQ(seen.back(), "job @/in/B");
    // B and C may have prepared their images too, but their reports are held back until their
    // turn, which does not come.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "line Preparing source images..."), 1) << "A's alone";
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A stop while a later job places its book: the books of the jobs before stay, that job's go,
// the jobs after it leave nothing, and the run ends with the interruption.
TEST(JobRunner, AStopMidRunTakesAwayTheBooksOfTheJobItCut) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    std::vector<std::string> sources;
    for (const char* name : {"A", "B", "C", "D"}) {
        sources.push_back(folderOf(dir / "in" / name, 2));
    }
    Witness witness(dir.path());
    const std::stop_source run;
    witness.onPlaced = [&](const fs::path& file) {
        if (file.filename() == "B.cbz") {
            // Copies of a stop source share one stop state, so a request made through this
            // temporary copy reaches the run. The copy is needed because the original is const.
            std::stop_source(run).request_stop();
        }
    };
    EXPECT_THROW(runJobs(parsed({"-f", "CBZ", "-o", (dir / "out").string(), "x"}), sources, witness, Tools{},
                         run, witness),
                 UserWarning);
    // B.cbz was already in place when the stop came, so its absence shows that the cut job's books
    // are removed again.
    EXPECT_EQ(test::listFiles(dir / "out"), std::vector<std::string>{"A.cbz"});
    const std::vector<std::string> seen = witness.seen();
    // C gets no turn after the stop, so not even its starting line is shown, and the check below
    // finds no line that names a path of D.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "job @/in/C"), 0);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.find("/D") != s.npos; }),
        0);
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(JobRunner, AJobWaitsBeforeItsIntakeForTheEarlierJobsThatChangeItsSource) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;  // below /l
        std::vector<std::string> args;
        // The index of the latest earlier job that has to be finished first, or nothing if the
        // intake may start at once.
        std::optional<std::size_t> waitsFor;  // of the last source
    };
    // Judged from paths and options alone: the test creates none of these files. A job waits if an
    // earlier one deletes its source or part of it, or may write a book into it or under its name.
    // In "an earlier book's folder is it" both A and C write into B, so the answer is the later of
    // them, 1. "Series 10.cbz" is not a name that the book of "Series 1" could take, so nothing
    // waits there.
    const std::vector<Case> cases{
        {"unrelated sources", {"a.cbz", "b.cbz"}, {"--delete"}, std::nullopt},
        {"beside an earlier book", {"books/a.cbz", "books/b.cbz"}, {}, std::nullopt},
        {"a similar name", {"Series 1", "Series 10.cbz"}, {"-f", "CBZ"}, std::nullopt},
        {"inside a source kept for it", {"S", "T", "S/v1"}, {"--delete"}, std::nullopt},
        {"holding a source deleted before", {"S/v1", "T", "S"}, {"--delete"}, 0},
        {"the same source deleted before", {"a.cbz", "a.cbz"}, {"--delete"}, 0},
        {"inside a source kept", {"S", "S/v1"}, {}, std::nullopt},
        {"an earlier book's folder inside", {"A", "B"}, {"-o", "/l/B/books"}, 0},
        {"an earlier book's folder is it", {"A", "C", "B"}, {"-o", "/l/B"}, 1},
        {"a name an earlier book may take", {"A", "x.cbz", "A.cbz"}, {"-f", "CBZ"}, 0},
        {"a volume's name an earlier book may take", {"A", "A 2_ikm0.cbz"}, {"-f", "CBZ"}, 0},
        {"the name wanted for an earlier book", {"A", "out.cbz"}, {"-f", "CBZ", "-o", "/l/out.cbz"}, 0},
        {"a Kobo book's name", {"My  Comic.cbz", "My_Comic.kepub.epub"}, {"-p", "KoL", "-f", "EPUB"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("x");
        std::vector<Options> jobs;
        std::vector<std::string> sources;
        for (const std::string& s : c.sources) {
            sources.push_back("/l/" + s);
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // Planned with the whole list of sources, so that a source kept for a later job no
            // longer counts as deleted.
            jobs.push_back(planJob(parsed(args), sources, i).options);
        }
        EXPECT_EQ(intakeWaitsFor(jobs, sources, sources.size() - 1), c.waitsFor);
        // The first job has none before it and so nothing to wait for.
        EXPECT_EQ(intakeWaitsFor(jobs, sources, 0), std::nullopt);
    }
}

TEST(JobRunner, HeldReportsComeOutInOrderAtTheJobsTurn) {
    test::RecordingReporter to;
    HeldReporter held(to);
    held.consoleLine("one");
    held.progressBarTick("3");
    held.addMessage("row", "warning", false);
    // Before the release nothing gets through, neither lines nor progress.
    EXPECT_TRUE(to.lines().empty());
    EXPECT_TRUE(to.ticks().empty());
    held.release();
    // After the release reports go straight on, behind the ones that were held.
    held.consoleLine("two");
    EXPECT_EQ(to.lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(to.ticks(), std::vector<std::string>{"3"});
    EXPECT_EQ(to.messages().size(), 1u);

    OrderedGate gate;
    gate.open(0);
    // The turn is open already, so this returns at once. The empty stop token can't be triggered.
    gate.wait(0, {});
    std::stop_source stop;
    // Turn 2 is not open yet, so the wait below blocks until this thread asks for the stop after
    // 20 ms, and then ends with the interruption.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_THROW(gate.wait(2, stop.get_token()), UserWarning);
    // A thread has to be joined before its object is destroyed, or the program is terminated.
    stopper.join();
    std::thread opener([&] { gate.open(2); });
    gate.wait(1, {});  // opening a later job's turn opens the earlier ones' too
    opener.join();
}

}  // namespace
}  // namespace ikm

// The driver's volume names, identifiers and progress protocol.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/killed_run.h"
#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/image.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/driver.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/errors.h"
#include "startup/shared/reporter.h"
#include "startup/shared/temp_folder.h"

namespace ikm::test {
namespace {

TEST(Driver, VolumeTitlesAndSuffixes) {
    struct Case {
        int n, count;
        std::string title, suffix;
    };
    // The title pads the volume number to as many digits as the count has, so 3 of 12 gives
    // "03/12" but 2 of 3 gives "2/3". The suffix is never padded, and a single volume gets
    // neither.
    for (const Case& c : std::vector<Case>{{0, 1, "T", ""},
                                           {1, 2, "T [1/2]", " 1"},
                                           {2, 2, "T [2/2]", " 2"},
                                           {2, 3, "T [2/3]", " 2"},
                                           {9, 9, "T [9/9]", " 9"},
                                           {3, 12, "T [03/12]", " 3"},
                                           {12, 12, "T [12/12]", " 12"},
                                           {100, 120, "T [100/120]", " 100"}}) {
        EXPECT_EQ(volumeTitle("T", c.n, c.count), c.title);
        EXPECT_EQ(volumeSuffix(c.n, c.count), c.suffix);
    }
}

TEST(Driver, Uuid4Form) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = uuid4();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, uuid4());
}

TEST(Driver, ProgressProtocolOfACbzJob) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic, name);
    }
    // The text given here is the job prefix expected below on the console lines and on the
    // progress caption.
    RecordingReporter gui("[1/1] ");
    Options parsed =
        makeParser().parse({"-f", "CBZ", "-n", "-o", (dir / "out").string(), comic.string()}).options;
    Job job{checkOptions(parsed), gui};
    const auto results = makeBook(job, comic.string());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].path, dir / "out" / "comic.cbz");
    EXPECT_TRUE(fs::exists(results[0].path));
    EXPECT_EQ(results[0].cover, nullptr);  // a CBZ has no cover
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(results[0].uuid.size(), 36u);
    // With -n there is no "Processing images" stage, so the pages send no ticks of their own; the
    // next test shows the sequence with that stage.
    EXPECT_EQ(gui.ticks(),
              (std::vector<std::string>{"1", "1", "[1/1] Compressing CBZ files", "2", "tick", "tick"}));
    // The small-page warning reaches the message channel, then an empty separator line.
    EXPECT_EQ(gui.messages(),
              (std::vector<std::string>{
                  "warning:More than 25% of images are smaller than target device resolution.",
                  "warning:Consider enabling stretching or upscaling to improve readability.", ":"}));
    // Every console line carries the job prefix; the job ends with its timing line.
    const std::vector<std::string> lines = gui.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("[1/1] ")) << line;
    }
    EXPECT_TRUE(lines.back().starts_with("[1/1] makeBook: ")) << lines.back();
    // The two warning messages above count as one entry in the job's state.
    EXPECT_EQ(job.state.warnings.size(), 1u);
}

TEST(Driver, ProgressProtocolWithPageProcessing) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / "ch", name);
    }
    RecordingReporter gui;
    Options parsed = makeParser().parse({"-f", "CBZ", "-o", (dir / "out").string(), comic.string()}).options;
    Job job{checkOptions(parsed), gui};
    const auto results = makeBook(job, comic.string());
    ASSERT_EQ(results.size(), 1u);
    // A number announces how many steps follow: "3" is followed by one tick for each page, and "2"
    // by the two ticks of the compression.
    EXPECT_EQ(gui.ticks(), (std::vector<std::string>{"1", "Processing images", "3", "tick", "tick", "tick",
                                                     "1", "Compressing CBZ files", "2", "tick", "tick"}));
    EXPECT_EQ(job.state.imgMetadata.size(), 3u);
}

TEST(Driver, EveryFileIsToldTheMomentItIsInTheOutput) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    for (const char* chapter : {"a", "b"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / chapter, "1.jpg");
    }
    RecordingReporter gui;
    // With -b 2 each of the two chapter folders becomes a volume of its own, hence two results
    // below.
    Options parsed =
        makeParser()
            .parse({"-f", "AZW3+EPUB", "-b", "2", "-n", "-o", (dir / "out").string(), comic.string()})
            .options;
    Job job{checkOptions(parsed), gui};
    fs::create_directories(dir / "out");
    // Planted before the run, so that the count of files at the end also shows that the leftover
    // was swept.
    test::killedRunsTempFolder(dir / "out", BOOK_STAGING_PREFIX);
    std::vector<fs::path> told;
    // The check runs inside the callback, because a look after makeBook returns could not show
    // that the file was there when it was announced.
    const auto results = makeBook(job, comic.string(), {}, [&](const fs::path& file) {
        EXPECT_TRUE(fs::exists(file)) << file;
        told.push_back(file);
    });
    ASSERT_EQ(results.size(), 2u);
    // Each volume's Kindle name claimed with its EPUB, the EPUB, then the Kindle book under the
    // claimed name, before the next volume is written.
    EXPECT_EQ(told,
              (std::vector<fs::path>{results[0].path, fs::path(results[0].path).replace_extension(".epub"),
                                     results[0].path, results[1].path,
                                     fs::path(results[1].path).replace_extension(".epub"), results[1].path}));
    // Written beside their names and renamed, and an earlier run's leftover swept: nothing else
    // is in the output folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace ikm::test

namespace ikm::test {
namespace {

// Puts the KindleGen stand-in first on PATH for the life of the object.
class KindleGenOnPath {
public:
    // getenv returns null for an unset variable, from which a std::string must not be built. The
    // value is copied because the setenv call that follows may invalidate the pointer.
    KindleGenOnPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const std::string tools = (fs::path(IKM_BINARY_DIR) / "test-tools").string();
        ::setenv("PATH", (tools + ":" + old_).c_str(), 1);
    }
    ~KindleGenOnPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(Driver, MobiStageUploadsEachVolumesThumbnailToAMountedKindle) {
    ScratchDir dir;
    KindleGenOnPath kindlegen;
    // A page exactly as large as the screen, so the cover is 1072 x 1448.
    const fs::path comic = dir / "comic";
    fs::create_directories(comic);
    Image page(1072, 1448, ImageMode::Grey, WHITE);
    for (int y = 100; y < 1348; ++y) {
        for (int x = 100; x < 972; x += 3) {
            page.row(y)[x] = 0;
        }
    }
    for (const char* name : {"a/1.png", "b/2.png"}) {
        const auto bytes = encodePng(page);
        writeFile(comic / name, std::string(bytes.begin(), bytes.end()));
    }
    const fs::path device = dir / "kindle";
    // The thumbnails are looked for in system/thumbnails at the end of the test.
    fs::create_directories(device / "documents");
    fs::create_directories(device / "system" / "thumbnails");

    Options parsed = makeParser()
                         .parse({"-p", "KV", "--customwidth", "1072", "--customheight", "1448", "-n", "-b",
                                 "2", "-o", (dir / "out").string(), comic.string()})
                         .options;
    RecordingReporter reporter;
    Job job{checkOptions(parsed), reporter};
    // Giving a width and height of its own turns the KV profile into "Custom", so the upload is
    // tested with a custom screen size.
    ASSERT_EQ(job.options.profile, "Custom");
    // Replaces the real mount table with a single writable vfat entry that points at the scratch
    // folder, so no device is needed.
    const PartitionSource kindle = [&] {
        return std::vector<MountEntry>{{"/dev/sdz1", device, "vfat", "rw,nosuid"}};
    };
    std::vector<std::string> steps;
    // The failure callbacks write to the same list as the normal steps, so a failure appears by
    // name when the list is compared.
    MobiStageSteps said;
    said.converting = [&] { steps.push_back("converting"); };
    said.uploadingCovers = [&] { steps.push_back("uploading"); };
    said.kindleGenFailed = [&](const MobiResult&) { steps.push_back("kindlegen failed"); };
    said.patchFailed = [&](const std::string&) { steps.push_back("patch failed"); };
    bool done = false;
    const auto results = makeBook(job, comic.string(),
                                  [&](const std::vector<VolumeResult>& volumes, const OutputPlaced& placed) {
                                      // The stage runs inside makeBook, which hands it the
                                      // finished volumes. Its result is kept in done because
                                      // makeBook returns only the volumes.
                                      done = makeMobiStage(job, volumes, said, placed, kindle);
                                      return done;
                                  });
    ASSERT_TRUE(done);
    EXPECT_EQ(steps, (std::vector<std::string>{"converting", "uploading"}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "out" / "comic 1.mobi"));
    EXPECT_TRUE(fs::exists(dir / "out" / "comic 2.mobi"));
    EXPECT_FALSE(fs::exists(dir / "out" / "comic 1.mobi_toclean"));
    // The thumbnail's file name contains the UUID, so two volumes with the same one would
    // overwrite each other's thumbnail on the device.
    EXPECT_NE(results[0].uuid, results[1].uuid);
    EXPECT_EQ(results[0].cover, results[1].cover);  // one cover object for the book
    for (const VolumeResult& volume : results) {
        ASSERT_NE(volume.cover, nullptr);
        const std::string& uuid = volume.uuid;
        const fs::path thumbnail =
            device / "system" / "thumbnails" / ("thumbnail_" + uuid + "_EBOK_portrait.jpg");
        ASSERT_TRUE(fs::exists(thumbnail)) << thumbnail;
        const Image small = decodeImage(thumbnail);
        EXPECT_EQ(small.width(), 300);
        // The cover keeps its proportions: 1448 * 300 / 1072 is 405.2, which gives 405.
        EXPECT_EQ(small.height(), 405);
    }
}

// The processes whose parent is this one.
std::vector<int> childProcesses() {
    // Reads /proc, so it sees direct children only, not their descendants.
    std::vector<int> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not purely digits are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = [&] {
            try {
                return readFile(entry.path() / "stat");
            } catch (const std::exception&) {
                // The empty text has no closing bracket, so the process is skipped below.
                return std::string();  // ended meanwhile
            }
        }();
        // pid (comm) state ppid ...: comm may hold blanks, so read after its closing bracket.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Searching from the end matters when the name itself holds a bracket: in "12 (a) b) S 7"
        // the last one is followed by state S and parent 7.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        // A zombie has already ended and only waits to be collected, so it does not count as a
        // running child.
        if (ppid == ::getpid() && state != "Z") {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

TEST(Driver, InterruptionDuringExtractionKillsTheToolAndLeavesNoWorkFolder) {
    // The tool is killed by the stop, or (a terminal's Ctrl-C reaches the whole process group)
    // dies of SIGINT itself a moment before the stop arrives: an interruption either way.
    for (const bool toolDiesFirst : {false, true}) {
        SCOPED_TRACE(toolDiesFirst ? "tool dies of SIGINT first" : "stop kills the tool");
        ScratchDir dir;
        // An extractor that would run for a minute: only the interruption can end it in time.
        const fs::path tools = dir / "tools";
        // exec puts sleep in the place of the shell, so a signal to the child hits the sleeping
        // process itself; otherwise killing the shell could leave sleep running. Calls other than
        // "x" fail at once.
        writeFile(tools / "7z", "#!/bin/sh\ncase \"$1\" in x) exec sleep 60 ;; esac\nexit 1\n");
        fs::permissions(tools / "7z", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        const ScopedEnv onPath("PATH", tools.string() + ":" + (path != nullptr ? path : ""));
        fs::create_directories(dir / "tmp");
        // Points temporary files at an empty folder of the test's own, where any work folder left
        // behind can be found.
        const ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
        const fs::path source = dir / "book.cbz";
        // This is no archive, but the content does not matter: the 7z script above never reads it.
        writeFile(source, std::string(4096, 'x'));

        Options parsed =
            makeParser().parse({"-f", "CBZ", "-o", (dir / "out").string(), source.string()}).options;
        RecordingReporter reporter;
        Job job{checkOptions(parsed), reporter};
        const auto start = std::chrono::steady_clock::now();
        std::jthread interrupt([&] {
            // Gives the extraction time to start, so that the stop meets a running tool.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (toolDiesFirst) {
                for (const int child : childProcesses()) {
                    ::kill(child, SIGINT);
                }
                // Longer than the fall-back tools take to fail: the stop still wins.
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
            job.stop.request_stop();
        });
        try {
            makeBook(job, source.string());
            // Reached only if makeBook returns normally, that is, if the stop was missed.
            ADD_FAILURE() << "not interrupted";
        } catch (const UserWarning& e) {
            EXPECT_STREQ(e.what(), "Conversion interrupted.");
        }
        // Far below the tool's 60 seconds, yet enough for the slower round, where the thread
        // itself waits 300 + 1000 ms before the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Joined before the checks, so that the thread is no longer signalling children while they
        // are being listed.
        interrupt.join();
        EXPECT_TRUE(childProcesses().empty());
        EXPECT_EQ(listFiles(dir / "tmp"), std::vector<std::string>{});
        // Looks at the directory entries themselves, so even an empty work folder is reported.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir / "tmp")) {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
        EXPECT_TRUE(fs::exists(source));
    }
}

// A stop asked for as the source folder is taken in ends the job there: the copy drops the
// files not yet copied, and nothing after the intake runs.
TEST(Driver, StopDuringFolderIntakeEndsTheJobBeforeTheTreeIsChecked) {
    ScratchDir dir;
    fs::create_directories(dir / "tmp");
    const ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
    const fs::path source = dir / "Book";
    // i % 4 spreads the pages over four chapter folders, 100 in each.
    for (int i = 0; i < 400; ++i) {
        writeFile(source / ("Chapter " + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".jpg"),
                  std::string(16 * 1024, static_cast<char>(i)));
    }
    // The job's first console line comes just before the intake.
    class StopAtFirstLine : public RecordingReporter {
    public:
        // Starts with a stop state of its own; it reaches the job only once the job's source has
        // been assigned to it below.
        std::stop_source stop;
        void consoleLine(const std::string& text) override {
            // The stop is requested before the line is recorded, so it is already set when the job
            // goes on to the intake, and the line still appears in the list checked below.
            stop.request_stop();
            RecordingReporter::consoleLine(text);
        }
    };
    StopAtFirstLine reporter;
    Job job{checkOptions(makeParser().parse({"-f", "CBZ", source.string()}).options), reporter};
    // The reporter has to exist before the job that is built with it, so the two are linked
    // afterwards. Copies of a stop_source share one state; without this line the request would
    // never reach the job.
    reporter.stop = job.stop;
    try {
        makeBook(job, source.string());
        ADD_FAILURE() << "not interrupted";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Conversion interrupted.");
    }
    // A single line means that no later step reported anything, not even the closing timing line.
    EXPECT_EQ(reporter.lines(), std::vector<std::string>{"Preparing source images..."});
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "tmp")) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
    // The intake copies the pages, so an interrupted one must leave all 400 in the source.
    EXPECT_EQ(listFiles(source).size(), 400u);
    // No -o was given, so the book is looked for beside the source folder.
    EXPECT_FALSE(fs::exists(dir / "Book.cbz"));
}

}  // namespace
}  // namespace ikm::test

namespace ikm::test {
namespace {

// A job stopped at different points: everything it put or claimed under a final name goes,
// a file of someone else's under such a name stays, and the source stays (even with --delete).
class StopAt : public RecordingReporter {
public:
    std::stop_source stop;
    std::string caption;  // stop when this progress text is sent
    void progressBarTick(const std::string& text) override {
        // With an empty caption the reporter never stops the job by itself, which leaves the
        // moment to the test's own callbacks.
        if (!caption.empty() && text == caption) {
            stop.request_stop();
        }
        RecordingReporter::progressBarTick(text);
    }
};

// Passes only if run throws a UserWarning with exactly this text. An exception of another type is
// not caught here and fails the test through GoogleTest.
void expectInterrupted(const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "not interrupted";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Conversion interrupted.");
    }
}

// Two chapters of one page each: with -b 2 they make two volumes, and an untouched source still
// has two files.
fs::path twoChapterComic(const fs::path& dir) {
    const fs::path comic = dir / "comic";
    for (const char* chapter : {"a", "b"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / chapter, "1.jpg");
    }
    return comic;
}

TEST(DriverStop, AfterAVolumeIsPlacedTheJobsBooksGo) {
    ScratchDir dir;
    const fs::path comic = twoChapterComic(dir.path());
    const fs::path out = dir / "out";
    StopAt reporter;
    // --delete asks for the source to be removed, so the check of the comic folder at the end
    // shows that an interrupted job does not do it.
    Job job{checkOptions(makeParser()
                             .parse({"-f", "AZW3+EPUB", "-b", "2", "-n", "--delete", "-o", out.string(),
                                     comic.string()})
                             .options),
            reporter};
    reporter.stop = job.stop;
    std::vector<fs::path> told;
    expectInterrupted([&] {
        makeBook(job, comic.string(), {}, [&](const fs::path& file) {
            told.push_back(file);
            // As in the test of the announcements above, the first call is for the claimed AZW3
            // name and the second for the EPUB. The stop therefore comes while one name is only
            // claimed and the other holds a finished book, and both must go.
            if (told.size() == 2) {  // the first volume's AZW3 and its kept EPUB
                job.stop.request_stop();
            }
        });
    });
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(listFiles(out), std::vector<std::string>{});
    EXPECT_EQ(listFiles(comic).size(), 2u);
}

TEST(DriverStop, ABookReplacedByAnotherFileIsNotRemoved) {
    ScratchDir dir;
    const fs::path comic = twoChapterComic(dir.path());
    const fs::path out = dir / "out";
    StopAt reporter;
    Job job{
        checkOptions(
            makeParser().parse({"-f", "CBZ", "-b", "2", "-n", "-o", out.string(), comic.string()}).options),
        reporter};
    expectInterrupted([&] {
        makeBook(job, comic.string(), {}, [&](const fs::path& file) {
            // Someone moves the book away and puts their own file under its name.
            fs::rename(file, dir / "moved.cbz");
            writeFile(file, "theirs");
            job.stop.request_stop();
        });
    });
    // The one remaining file is the foreign one, and the second volume has left nothing.
    EXPECT_EQ(listFiles(out), std::vector<std::string>{"comic 1.cbz"});
    EXPECT_EQ(readFile(out / "comic 1.cbz"), "theirs");
}

TEST(DriverStop, DuringAndAfterTheMobiStageEverythingOfTheJobGoes) {
    KindleGenOnPath kindlegen;
    struct Case {
        const char* name;
        const char* mode;     // of the KindleGen stand-in
        std::string caption;  // a stop when this progress text is sent; empty: when the MOBI is placed
    };
    for (const Case& c :
         std::vector<Case>{{"KindleGen running", "hang", "Creating MOBI files"}, {"MOBI placed", "ok", ""}}) {
        // Each stop is tried both where the EPUB is only a step towards the MOBI and where it is
        // itself a wanted result.
        for (const char* format : {"MOBI", "MOBI+EPUB"}) {
            SCOPED_TRACE(std::string(c.name) + " " + format);
            const ScopedEnv mode("IKM_FAKE_KINDLEGEN", c.mode);
            ScratchDir dir;
            const fs::path comic = twoChapterComic(dir.path());
            const fs::path out = dir / "out";
            StopAt reporter;
            reporter.caption = c.caption;
            Job job{checkOptions(makeParser()
                                     .parse({"-p", "KV", "-f", format, "-n", "--delete", "-o", out.string(),
                                             comic.string()})
                                     .options),
                    reporter};
            reporter.stop = job.stop;
            MobiStageSteps steps;
            // Declared after the reporter it uses, so it is destroyed first, and a jthread's
            // destructor joins: the thread cannot outlive the reporter.
            std::jthread later;  // a stop while KindleGen runs, once it had time to start
            steps.converting = [&] {
                if (!c.caption.empty()) {
                    later = std::jthread([&reporter, &c] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        // Sending the caption makes StopAt request the stop. The delay runs in a
                        // thread of its own because the stage starts KindleGen only after this
                        // callback returns.
                        reporter.progressBarTick(c.caption);
                    });
                }
            };
            std::vector<fs::path> told;
            const auto start = std::chrono::steady_clock::now();
            expectInterrupted([&] {
                makeBook(
                    job, comic.string(),
                    [&](const std::vector<VolumeResult>& volumes, const OutputPlaced& placed) {
                        return makeMobiStage(job, volumes, steps, [&](const fs::path& file) {
                            // The driver's own callback comes first, so the placed MOBI is already
                            // known to the job when the stop arrives and has to be removed with
                            // the rest.
                            placed(file);
                            if (c.caption.empty()) {
                                job.stop.request_stop();
                            }
                        });
                    },
                    [&](const fs::path& file) { told.push_back(file); });
            });
            // A generous limit that only a KindleGen left hanging should exceed.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
                << "KindleGen killed";
            // The EPUB and the name claimed for its MOBI were told; the MOBI again once placed.
            ASSERT_GE(told.size(), 2u);
            EXPECT_EQ(told[0].extension(), ".epub");
            EXPECT_EQ(told[1], fs::path(told[0]).replace_extension(".mobi"));
            // This covers the claimed MOBI name as well as the EPUB, even with MOBI+EPUB, where a
            // completed job would keep the EPUB.
            EXPECT_EQ(listFiles(out), std::vector<std::string>{}) << "nothing half-made under a final name";
            EXPECT_EQ(listFiles(comic).size(), 2u);
            EXPECT_TRUE(childProcesses().empty());
        }
    }
}

}  // namespace
}  // namespace ikm::test

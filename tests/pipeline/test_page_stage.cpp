/*
 * Runs the page stage on small generated images and a few fixtures, and judges it by the files
 * left in the images folder, the job's metadata, the reporter's ticks and the exceptions. Most
 * tests fill the images folder of a Stage, build a Job and call imgDirectoryProcessing, which puts
 * the finished pages in place of the sources, or removes the work folder when it fails. Others
 * send one page through imgFileProcessing by way of processOne. The rules for sharing memory and
 * taking turns between books are tested on their own, without images.
 */
#include "pipeline/page_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_images.h"
#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/comic_page.h"
#include "image/mozjpeg.h"
#include "options/profiles.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::RecordingReporter;

// Options for a made-up device of the given size, which tests then change field by field. The
// format matters even for single pages: ForcepngPaletteExceptForPdf expects another kind of PNG
// for PDF than for EPUB.
Options screen(int width, int height) {
    Options o;
    o.profileData = ProfileData{"Test", width, height, palettes::Palette16(), 1.0};
    o.jpegquality = 85;
    o.format = "EPUB";
    return o;
}

using test::greyImage;

// White page with a dark block of "art" in the middle.
Image artPage(int w, int h) {
    // The bounds are strict: a 300 x 400 page is dark for x from 76 to 224 and y from 101 to 299.
    return greyImage(w, h, [=](int x, int y) -> std::uint8_t {
        return x > w / 4 && x < 3 * w / 4 && y > h / 4 && y < 3 * h / 4 ? 30 : 250;
    });
}

// White page inside a 10-pixel black frame.
Image framedPage(int w, int h) {
    return greyImage(w, h, [=](int x, int y) -> std::uint8_t {
        return x < 10 || y < 10 || x >= w - 10 || y >= h - 10 ? 0 : 240;
    });
}

// Makes the parent folder first, so a test can write straight into a chapter folder.
void writePng(const fs::path& file, const Image& img) {
    fs::create_directories(file.parent_path());
    writeFile(file, encodePng(img));
}

// Paths are relative to dir with "/" as separator, and a set drops the unspecified order of the
// directory walk. Folders themselves are not listed.
std::set<std::string> filesBelow(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.insert(fs::relative(entry.path(), dir).generic_string());
        }
    }
    return names;
}

// The order of the members counts: work is built from tmp and images from work. As images lies
// inside work, removing the work folder takes the pages with it. The two paths are only names
// until a test creates them.
struct Stage {
    TempFolder tmp;
    fs::path work = tmp.path() / "IKM-work";
    fs::path images = work / "OEBPS" / "Images";
};

TEST(PageStage, PagesFlagsAndProgress) {
    Stage s;
    writePng(s.images / "ikm-0001.png", artPage(300, 400));
    writePng(s.images / "ikm-0002.png", framedPage(600, 400));  // a spread with a black frame
    writePng(s.images / "chapter 2" / "ikm-0003.png", artPage(300, 400));
    RecordingReporter gui;
    Options options = screen(300, 400);
    // With this setting the 600 x 400 spread gives three files, -b, -c and -d, of which only -d is
    // marked Rotated.
    options.splitter = 2;
    Job job{options, gui};
    // A leftover entry from before. The stage has to drop it, as the expected map below does not
    // contain it.
    job.state.imgMetadata["stale.jpg"] = {"Rotated"};

    imgDirectoryProcessing(job, s.images, s.work);

    // The keys are bare file names without their folder, even for the page in "chapter 2", so page
    // names must be unique across all chapters of a book.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"ikm-0001-ikm-x.jpg", {}},
        {"ikm-0002-ikm-b.jpg", {"BlackBackground"}},
        {"ikm-0002-ikm-c.jpg", {"BlackBackground"}},
        {"ikm-0002-ikm-d.jpg", {"Rotated", "BlackBackground"}},
        {"ikm-0003-ikm-x.jpg", {}},
    };
    EXPECT_EQ(job.state.imgMetadata, expected);
    EXPECT_EQ(filesBelow(s.images),
              (std::set<std::string>{"ikm-0001-ikm-x.jpg", "ikm-0002-ikm-b.jpg", "ikm-0002-ikm-c.jpg",
                                     "ikm-0002-ikm-d.jpg", "chapter 2/ikm-0003-ikm-x.jpg"}));
    // The first entry is the number of source pages, followed by one tick for each: three,
    // although five files are written.
    EXPECT_EQ(gui.ticks(), (std::vector<std::string>{"3", "tick", "tick", "tick"}));
    ASSERT_EQ(gui.lines().size(), 1u);
    EXPECT_TRUE(gui.lines()[0].starts_with("imgFileProcessing: ")) << gui.lines()[0];
    const Image turned = decodeImage(s.images / "ikm-0002-ikm-d.jpg");
    EXPECT_GT(turned.height(), turned.width());
}

// The mean of {18, 6, 6} is 30 / 3 = 10, so four workers get 18 + 3 * 10 = 48, the budget used in
// the cases below.
TEST(PageStage, WorkersTakeTheLargestPageThatFitsTheMemoryOfThePagesInProgress) {
    // Budget: the largest page and a mean page for every other worker.
    EXPECT_EQ(pagesInProgressBudget({18, 6, 6}, 4), 18u + 3u * 10u);
    // A single worker has no others to allow for, and an empty list must give 0 without dividing
    // by its length.
    EXPECT_EQ(pagesInProgressBudget({18, 6, 6}, 1), 18u);
    EXPECT_EQ(pagesInProgressBudget({}, 4), 0u);

    // The expected value is an index into waiting, not a size.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> waiting;
        std::uint64_t inProgress;
        std::size_t expected;
    };
    // Against 48: 40 + 18 = 58 is too much but 40 + 6 = 46 fits, and 30 + 18 = 48 just fits. With
    // 45 in progress even 6 gives 51, so the first of the two smallest is taken. The lists run
    // from large to small, which makes the first page that fits also the largest that fits.
    const Case cases[] = {
        {"nothing in progress: the first", {18, 18, 6}, 0, 0},
        {"the first that fits, skipping one too large", {18, 6, 6}, 40, 1},
        {"exactly at the budget", {18, 6}, 30, 0},
        {"none fits: the first of the smallest, no worker waits", {18, 9, 6, 6}, 45, 2},
        {"a page larger than the budget starts when nothing runs", {90, 6}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextPageToStart(c.waiting, c.inProgress, 48), c.expected) << c.name;
    }
}

// Overlapping stages hold one budget: as large as the largest stage's own, with every stage's
// pages in progress counted against it.
TEST(PageStage, OverlappingStagesShareOneBudgetOfPagesInProgress) {
    PageBudget budget;
    EXPECT_EQ(budget.limit(), 0u);
    {
        // A Share counts towards the limit for as long as it lives, so the inner scopes below
        // decide which stages are running.
        const PageBudget::Share small(budget, 30);
        EXPECT_EQ(budget.limit(), 30u);
        {
            const PageBudget::Share large(budget, 48);
            EXPECT_EQ(budget.limit(), 48u) << "the largest share, not the sum";
            // One stage's large page in progress holds back the other's.
            EXPECT_EQ(budget.start({40, 6}), 0u);
            EXPECT_EQ(budget.start({18, 9, 6}), 2u) << "40 + 6 fits, 40 + 9 does not";
            // start itself adds the size of the page it picks: 40 and then 6.
            EXPECT_EQ(budget.inProgress(), 46u);
            EXPECT_EQ(budget.start({18, 9}), 1u) << "none fits: the smallest, no worker waits";
            // finish takes the size of the page, not its index. After the 9 was started the total
            // is 55; without the 40 it is 15, and 15 + 18 = 33 fits into 48 again.
            budget.finish(40);
            EXPECT_EQ(budget.start({18, 9}), 0u) << "room again once the large page is done";
            EXPECT_EQ(budget.inProgress(), 6u + 9u + 18u);
        }
        EXPECT_EQ(budget.limit(), 30u) << "a stage that ended no longer counts";
        // 33 + 6 = 39 is beyond 30 as well, so index 1 is the smallest page started for want of a
        // fit.
        EXPECT_EQ(budget.start({18, 6}), 1u) << "33 + 18 is beyond the small stage's budget";
        // The pages outlive the Share under which they were started, because the budget keeps
        // their sizes. Each must be finished with the size it started with: 6 + 9 + 18 + 6 = 39
        // brings the total back to 0.
        budget.finish(6);
        budget.finish(9);
        budget.finish(18);
        budget.finish(6);
    }
    EXPECT_EQ(budget.inProgress(), 0u);
    EXPECT_EQ(budget.limit(), 0u);
}

// A stage one book at a time: the next holder waits for the first to end, and a stop ends the
// wait with the interruption.
TEST(PageStage, PooledStagesRunForOneBookAtATime) {
    OneBookAtATime stage;
    std::atomic<bool> secondIn{false};
    // Held in an optional so that reset can release it in the middle of the test.
    std::optional<OneBookAtATime::Hold> first(std::in_place, stage, std::stop_token{});
    std::thread second([&] {
        const OneBookAtATime::Hold hold(stage, {});
        secondIn = true;
    });
    // Gives the second thread time to reach the stage, which the first hold still occupies.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(secondIn.load());
    std::stop_source stop;
    std::thread stopped([&] { EXPECT_THROW(OneBookAtATime::Hold(stage, stop.get_token()), UserWarning); });
    // A stop request stays set, so it does not matter whether the thread is already waiting. It is
    // joined before the first hold is released; otherwise it could be given the stage instead of
    // the interruption.
    stop.request_stop();
    stopped.join();
    // Has to come before the join: the second thread cannot end until this hold is gone.
    first.reset();
    second.join();
    EXPECT_TRUE(secondIn.load());
}

TEST(PageStage, EmptyFolderFailsAndRemovesTheWorkFolder) {
    Stage s;
    // The images folder has an entry but no page, so the stage must go by the pages found at any
    // depth and not by whether the folder has content.
    fs::create_directories(s.images / "empty chapter");
    RecordingReporter gui;
    Job job{screen(300, 400), gui};
    try {
        imgDirectoryProcessing(job, s.images, s.work);
        FAIL() << "no failure";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Z2I: Source directory is empty.");
    }
    EXPECT_FALSE(fs::exists(s.work));
    // The total of 0 is still reported before the failure, and no tick follows.
    EXPECT_EQ(gui.ticks(), (std::vector<std::string>{"0"}));
}

TEST(PageStage, DamagedPageFailsTheStageWithTheDecodersMessage) {
    Stage s;
    for (int i = 1; i <= 24; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "ikm-%04d.png", i);
        writePng(s.images / name, artPage(120, 160));
    }
    // A PNG cut inside its header: nothing to decode.
    std::vector<std::uint8_t> damaged = encodePng(artPage(120, 160));
    // A PNG's signature and header chunk take 33 bytes, so 20 bytes end just after the width.
    damaged.resize(20);
    writeFile(s.images / "ikm-0005.png", damaged);
    // The expected text is taken from the decoder itself, so the test holds whatever its wording.
    // The assertion below makes sure there is a message to compare.
    std::string decoderMessage;
    try {
        decodeImage(s.images / "ikm-0005.png");
    } catch (const std::exception& e) {
        decoderMessage = e.what();
    }
    ASSERT_FALSE(decoderMessage.empty());

    SilentReporter quiet;
    Job job{screen(300, 400), quiet};
    try {
        imgDirectoryProcessing(job, s.images, s.work);
        FAIL() << "no failure";
    } catch (const WorkerCrashed& e) {
        EXPECT_EQ(std::string(e.what()), "One of workers crashed. Cause: " + decoderMessage);
        EXPECT_FALSE(e.detail().empty());
    }
    EXPECT_FALSE(fs::exists(s.work));
}

TEST(PageStage, InterruptionStopsThePoolAndWinsOverFailures) {
    for (const bool withDamagedPage : {false, true}) {
        SCOPED_TRACE(withDamagedPage);
        Stage s;
        for (int i = 1; i <= 40; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "ikm-%04d.png", i);
            writePng(s.images / name, artPage(120, 160));
        }
        if (withDamagedPage) {
            // A single byte is no image, so this page fails. The interruption must be reported all
            // the same, not the failed worker.
            writeFile(s.images / "ikm-0001.png", std::vector<std::uint8_t>{'x'});
        }
        RecordingReporter gui("", 1);
        // The job is given the reporter's own stop source, so a stop asked for through the
        // reporter reaches the stage.
        Job job{screen(300, 400), gui, gui.stopSource()};
        try {
            imgDirectoryProcessing(job, s.images, s.work);
            FAIL() << "no failure";
        } catch (const UserWarning& e) {
            EXPECT_STREQ(e.what(), "Conversion interrupted.");
        }
        EXPECT_FALSE(fs::exists(s.work));
        // Nothing is handled after the pool was terminated.
        const std::vector<std::string> ticks = gui.ticks();
        // Of forty pages exactly one is counted: results that arrive after the stop must not be
        // reported.
        EXPECT_EQ(std::count(ticks.begin(), ticks.end(), "tick"), 1);
        EXPECT_EQ(ticks.front(), "40");
    }
}

TEST(PageStage, ScribePageHasOneEntryForTwoFiles) {
    Stage s;
    writePng(s.images / "ikm-0001.png", artPage(600, 2100));
    Options options = screen(1860, 2480);
    options.cropping = 0;
    options.kindle_azw3 = true;
    options.kindle_scribe_azw3 = true;
    SilentReporter quiet;
    Job job{options, quiet};
    imgDirectoryProcessing(job, s.images, s.work);
    // Only the "above" file has an entry in the metadata. Code that needs the "below" file cannot
    // find it by going through imgMetadata.
    EXPECT_EQ(job.state.imgMetadata.size(), 1u);
    EXPECT_EQ(job.state.imgMetadata.count("ikm-0001-ikm-x-above.jpg"), 1u);
    EXPECT_EQ(filesBelow(s.images),
              (std::set<std::string>{"ikm-0001-ikm-x-above.jpg", "ikm-0001-ikm-x-below.jpg"}));
}

// The stage uses the jpegtran its job carries and looks for none itself, not even where
// findJpegtran would look first.
TEST(PageStage, MozjpegRunsTheJpegtranTheJobFound) {
    Stage s;
    const fs::path log = s.tmp.path() / "runs";
    const fs::path carried = s.tmp.path() / "carried" / "jpegtran";
    const fs::path elsewhere = s.tmp.path() / "elsewhere" / "jpegtran";
    for (const fs::path& fake : {carried, elsewhere}) {
        fs::create_directories(fake.parent_path());
        test::writeFile(fake, "#!/bin/sh\necho " + fake.parent_path().filename().string() + " >> '" +
                                  log.string() + "'\ncat\n");
        fs::permissions(fake, fs::perms::owner_all);
    }
    // If the stage looked for a tool itself, it would find this one, and "elsewhere" would show up
    // in the log.
    const test::ScopedEnv toolsDir("IKM_TOOLS_DIR", elsewhere.parent_path().string());
    Options options = screen(300, 400);
    options.mozjpeg = true;
    struct Case {
        std::optional<fs::path> jpegtran;
        std::string runs;  // the log afterwards
        bool fails;
    };
    // Three pages mean three runs, one line each. Without a tool in the job the stage has to fail
    // with nothing logged, although one could be found through the environment.
    const std::vector<Case> cases{{carried, "carried\ncarried\ncarried\n", false}, {std::nullopt, "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runs);
        // Written anew for each case, because the stage replaces its sources with the finished
        // pages.
        for (int i = 1; i <= 3; ++i) {
            writePng(s.images / ("ikm-000" + std::to_string(i) + ".png"), artPage(300, 400));
        }
        fs::remove(log);
        SilentReporter quiet;
        Job job{options, quiet, Tools{{}, c.jpegtran}};
        if (c.fails) {
            try {
                imgDirectoryProcessing(job, s.images, s.work);
                FAIL() << "no failure";
            } catch (const WorkerCrashed& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("One of workers crashed. Cause: ") + JPEGTRAN_NOT_FOUND);
            }
        } else {
            imgDirectoryProcessing(job, s.images, s.work);
            EXPECT_EQ(filesBelow(s.images).size(), 3u);
        }
        // A log that does not exist means that no tool was run.
        EXPECT_EQ(fs::exists(log) ? test::readFile(log) : std::string(), c.runs);
    }
}

// Runs the chain on one generated file and returns the one page written.
fs::path processOne(const TempFolder& dir, const Image& source, const Options& options) {
    writePng(dir.path() / "ikm-0001.png", source);
    // The result holds either a FailureRecord or the list of pages written. A failure is recorded
    // here and gives an empty path, so the calling test goes on with that.
    const WorkResult result = imgFileProcessing(WorkItem{"ikm-0001.png", dir.path(), pageSettings(options)});
    if (const auto* failure = std::get_if<FailureRecord>(&result)) {
        ADD_FAILURE() << failure->message;
        return {};
    }
    const auto& pages = std::get<std::vector<PageResult>>(result);
    EXPECT_EQ(pages.size(), 1u);
    // The size check above does not end the function, so at is used: it throws on an empty list
    // where operator[] would be undefined.
    return dir.path() / pages.at(0).fileName;
}

TEST(PageStage, RealColourPagesBecomeGreyJpegsWithinTheScreen) {
    const fs::path fixtures = fs::path(IKM_FIXTURES_DIR) / "folders" / "idpf-page-blanche-images";
    if (!fs::exists(fixtures)) {
        GTEST_SKIP() << "fixtures not found";
    }
    Stage s;
    // copy_file does not create folders, so the target has to exist first.
    fs::create_directories(s.images);
    for (const char* name : {"PageBlanche_Page_001.jpg", "PageBlanche_Page_005.jpg"}) {
        fs::copy_file(fixtures / name, s.images / name);
    }
    SilentReporter quiet;
    Job job{screen(1072, 1448), quiet};
    imgDirectoryProcessing(job, s.images, s.work);
    ASSERT_EQ(job.state.imgMetadata.size(), 2u);
    for (const auto& [name, flags] : job.state.imgMetadata) {
        EXPECT_TRUE(name.ends_with("-ikm-x.jpg")) << name;
        const Image page = decodeImage(s.images / name);
        EXPECT_EQ(page.mode(), ImageMode::Grey) << name;
        EXPECT_LE(page.width(), 1072);
        EXPECT_LE(page.height(), 1448);
    }
}

TEST(PageStage, ForcepngPaletteExceptForPdf) {
    for (const char* format : {"PDF", "EPUB"}) {
        const TempFolder dir;
        Options o = screen(300, 400);
        o.forcepng = true;
        o.format = format;
        const fs::path file = processOne(dir, artPage(300, 400), o);
        ASSERT_EQ(file.extension(), ".png");
        const std::vector<std::uint8_t> bytes = readFile(file);
        // In a PNG the signature takes 8 bytes, the header chunk's length and type 8, and width
        // and height 8 more. That puts the bit depth at byte 24 and the colour type at byte 25. A
        // depth of 4 can index up to 16 palette entries.
        const int depth = bytes.at(24);
        const int type = bytes.at(25);
        if (std::string(format) == "PDF") {
            EXPECT_EQ(type, 0) << "8-bit grey";
            EXPECT_EQ(depth, 8);
        } else {
            EXPECT_EQ(type, 3) << "palette";
            EXPECT_EQ(depth, 4);
        }
    }
}

TEST(PageStage, WebtoonSkipsMarginCropButNotInterPanelCrop) {
    // Wide white margins, two panels with a blank band between them.
    const Image source = greyImage(300, 400, [](int x, int y) -> std::uint8_t {
        // The panels are 180 wide and cover rows 40 to 159 and 240 to 359, with 80 blank rows
        // between them.
        const bool panel = x >= 60 && x < 240 && ((y >= 40 && y < 160) || (y >= 240 && y < 360));
        return panel ? 20 : 255;
    });
    struct Case {
        bool webtoon;
        bool widthKept;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        const TempFolder dir;
        Options o = screen(1000, 1400);  // larger than the page: no resize
        o.cropping = 2;
        o.interpanelcrop = 1;
        o.webtoon = c.webtoon;
        const Image out = decodeImage(processOne(dir, source, o));
        // Only the margin crop can change the width here, so a width still at 300 shows that it
        // was skipped.
        EXPECT_EQ(out.width() == 300, c.widthKept) << c.webtoon << ": width " << out.width();
        // Cropping the margins alone would leave rows 40 to 359, which is 320. A height below that
        // shows that the blank band was cut too. In the webtoon case the margins stay, so anything
        // below the full 400 is enough.
        EXPECT_LT(out.height(), c.webtoon ? 400 : 320) << c.webtoon;
    }
}

TEST(PageStage, ShortcutsOfTheStageGiveTheBytesOfThePlainChain) {
    // The stage keeps grey art stored as RGB on one channel and hands the parser's grey
    // conversion of a colour page on to the crop and contrast steps; the plain chain below
    // does neither. Both must write the same bytes.
    // Margins, a gradient panel, dark art and a page number: crop, contrast and resize all act.
    const Image grey = greyImage(500, 700, [](int x, int y) -> std::uint8_t {
        if (y >= 660 && y < 672 && x >= 240 && x < 256) {
            return 10;  // page number
        }
        if (x < 40 || x >= 460 || y < 50 || y >= 630) {
            return 235;
        }
        // The gradient gives 0 to 179 and the checks add 40 at most, so the art stays at or below
        // 219, darker than the margin's 235.
        return static_cast<std::uint8_t>((x * 7 + y * 3) % 180 + ((x / 20 + y / 20) % 2 == 0 ? 40 : 0));
    });
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*set)(Options&);
    };
    const Case cases[] = {
        {"defaults", [](Options&) {}},
        {"forcecolor", [](Options& o) { o.forcecolor = true; }},
        {"forcepng", [](Options& o) { o.forcepng = true; }},
        {"upscale hq autolevel", [](Options& o) { o.upscale = o.hq = o.autolevel = true; }},
    };
    Image tinted = toRGB(grey);
    for (int y = 100; y < 300; ++y) {
        for (int x = 60; x < 200; ++x) {
            // Raises only the third channel, in a patch of 140 x 200 pixels, which makes this a
            // colour page. The cap is needed: 219 + 60 = 279 would wrap round in a byte.
            tinted.row(y)[3 * x + 2] =
                static_cast<std::uint8_t>(std::min(255, tinted.row(y)[3 * x + 2] + 60));
        }
    }
    const std::pair<const char*, Image> sources[] = {{"grey as RGB", toRGB(grey)}, {"colour", tinted}};
    for (const auto& [what, source] : sources) {
        for (const Case& c : cases) {
            Options o = screen(300, 400);
            o.format = "CBZ";
            o.cropping = 2;
            c.set(o);
            // The stage, given the page as RGB.
            const TempFolder staged;
            // The stage reads the page back from a PNG, which is lossless, so both chains start
            // from the same pixels. Each writes into a folder of its own because the source name
            // is the same.
            const std::vector<std::uint8_t> stageBytes = readFile(processOne(staged, source, o));
            // The same chain given the page as it is, three channels and no grey conversion.
            const TempFolder byHand;
            const PageResult result = processPage(
                pageSettings(o),
                ParsedPage{PageKind::N, SourceFile{byHand.path(), "ikm-0001.png"}, source, "white", {}},
                runStep);
            EXPECT_EQ(stageBytes, readFile(byHand.path() / result.fileName)) << what << ", " << c.name;
        }
    }
}

}  // namespace
}  // namespace ikm

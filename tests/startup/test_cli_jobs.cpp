// The job flow of ikm-z2i and ikm-worker around the books: --delete, fusion, the MOBI stage.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/worker_protocol.h"
#include "startup/cli.h"
#include "startup/running_program.h"
#include "startup/shared/subprocess.h"

namespace ikm::test {
namespace {

using namespace worker_event;

// Page entries of a ZIP book, without folder entries and ComicInfo.xml.
std::vector<std::string> pages(const fs::path& zip) {
    RunOptions o;
    o.captureStdout = true;
    const RunResult r = subprocess_run({"unzip", "-Z1", zip.string()}, o);
    std::vector<std::string> names;
    std::string line;
    for (const char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() != '/' && line != "ComicInfo.xml") {
            names.push_back(line);
        }
        line.clear();
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string opfTitle(const fs::path& epub) {
    const std::string opf = zipEntry(epub, "OEBPS/content.opf");
    const auto start = opf.find("<dc:title>");
    const auto end = opf.find("</dc:title>");
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : opf.substr(start + 10, end - start - 10);
}

// Every "[fused]" entry below folder (none may stay anywhere after a fusion).
std::vector<std::string> fusedLeftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().find("[fused]") != std::string::npos && e.is_directory()) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

void writePages(const fs::path& folder, int count) {
    for (int i = 1; i <= count; ++i) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", folder, "p" + std::to_string(i) + ".jpg");
    }
}

std::map<std::string, std::string> withKindleGen(const Cli& cli, const std::string& mode = "") {
    std::map<std::string, std::string> env{
        {"TMPDIR", cli.tmp().string()},
        {"PATH", (fs::path(IKM_BINARY_DIR) / "test-tools").string() + ":" + std::getenv("PATH")}};
    if (!mode.empty()) {
        env["IKM_FAKE_KINDLEGEN"] = mode;
    }
    return env;
}

// A book that would be written inside the source it deletes: refused before any work, with
// exit status 2 and the source whole.
TEST(CliDelete, ABookInsideItsSourceIsRefusedBeforeAnyWork) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after "-f CBZ -n --delete"; "@" is the scratch folder
    };
    const std::vector<Case> cases{
        {"output folder is the source", {"-o", "@/comic", "@/comic"}},
        {"output folder inside the source", {"-o", "@/comic/books", "@/comic"}},
        {"output file inside the source", {"-o", "@/comic/out.cbz", "@/comic"}},
        {"through a link to the source", {"-o", "@/link", "@/comic"}},
        {"a later job's book inside its source", {"-o", "@/comic/x", "@/other", "@/comic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cli cli;
        writePages(cli.dir / "comic", 2);
        writePages(cli.dir / "other", 1);
        fs::create_directory_symlink(cli.dir / "comic", cli.dir / "link");
        std::vector<std::string> args{"-f", "CBZ", "-n", "--delete"};
        for (std::string a : c.args) {
            if (a.starts_with("@")) {
                a = (cli.dir / a.substr(2)).string();
            }
            args.push_back(a);
        }
        const ProgramResult r = cli.run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("Cannot delete the source " + (cli.dir / "comic").string() +
                             ": the book would be written inside it."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Working on"), std::string::npos) << r.out;
        EXPECT_EQ(listFiles(cli.dir / "comic"), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
        EXPECT_EQ(listFiles(cli.dir / "other"), std::vector<std::string>{"p1.jpg"});
        EXPECT_FALSE(fs::exists(cli.dir / "comic" / "books"));
        EXPECT_TRUE(cli.tmpIsEmpty());
    }
}

// A source that holds a later job's source is kept (with a line saying so); the later one
// goes after its own job; every book is there.
TEST(CliDelete, ASourceHoldingALaterSourceIsKept) {
    Cli cli;
    const fs::path series = cli.dir / "Series";
    writePages(series, 2);
    const fs::path volume = copyFixture("cbz/mcomix/Tree.zip", series, "v1.cbz");
    const fs::path out = cli.dir / "out";
    const ProgramResult r =
        cli.run({"-f", "CBZ", "-n", "--delete", "-o", out.string(), series.string(), volume.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(pages(out / "Series.cbz").size(), 2u);
    EXPECT_EQ(pages(out / "v1.cbz").size(), 4u);
    EXPECT_NE(r.out.find("The source " + series.string() +
                         " was not deleted: it holds the source of a later job.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(series / "p1.jpg"));
    EXPECT_FALSE(fs::exists(volume)) << "the later job's own source goes";
}

// Fusion works in a private folder: a folder of the fused name beside the first source is the
// user's and stays as it is, pages of sources with one name do not overwrite each other, and
// nothing of the fusion stays on failure.
TEST(CliFusion, FusesPrivatelyWithOneSubFolderPerSource) {
    Cli cli;
    const fs::path a = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in" / "Vol 1", "001.cbz");
    const fs::path b = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in" / "Vol 2", "001.cbz");
    const fs::path c = cli.dir / "in" / "001";
    writePages(c, 3);
    // A folder of the user's that happens to carry the fused name, with pages of its own.
    const fs::path users = cli.dir / "in" / "Vol 1" / "001 [fused]";
    writePages(users / "old", 2);
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", "--filefusion", a.string(), b.string(), c.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path book = cli.dir / "in" / "Vol 1" / "001 [fused].cbz";
    ASSERT_TRUE(fs::exists(book)) << r.out;
    EXPECT_EQ(pages(book).size(), 11u) << "4 + 4 + 3 pages, none lost to a name clash";
    for (const std::string& page : pages(book)) {
        EXPECT_EQ(page.find("old"), std::string::npos) << page;
    }
    EXPECT_EQ(listFiles(users), (std::vector<std::string>{"old/p1.jpg", "old/p2.jpg"}));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(cli.tmpIsEmpty());

    // A source that fails: the run ends with the error and no fused folder anywhere.
    writeFile(cli.dir / "in" / "broken.cbz", "not an archive");
    const ProgramResult failed =
        cli.run({"-f", "CBZ", "-n", "--filefusion", c.string(), (cli.dir / "in" / "broken.cbz").string()});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_EQ(fusedLeftovers(cli.dir / "in"), std::vector<std::string>{users.string()});
    EXPECT_TRUE(cli.tmpIsEmpty());
}

// The fused book keeps its name and title: "<first> [fused]" beside the first source, or in -o.
TEST(CliFusion, TheFusedBookKeepsItsNameAndTitle) {
    Cli cli;
    const fs::path a = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    const fs::path b = cli.dir / "elsewhere" / "Second";
    writePages(b, 1);
    for (const bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "-o" : "beside the first source");
        std::vector<std::string> args{"-p", "KV", "-f", "EPUB", "-n", "--filefusion"};
        if (wanted) {
            args.insert(args.end(), {"-o", (cli.dir / "out").string()});
        }
        args.insert(args.end(), {a.string() + "/", b.string() + "/"});
        const ProgramResult r = cli.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path book = (wanted ? cli.dir / "out" : cli.dir / "in") / "Tree [fused].epub";
        ASSERT_TRUE(fs::exists(book)) << r.out;
        EXPECT_EQ(opfTitle(book), "Tree [fused]");
        EXPECT_TRUE(fusedLeftovers(cli.dir.path()).empty());
    }
    EXPECT_TRUE(cli.tmpIsEmpty());
}

// KindleGen that ends well without writing the MOBI is a failed KindleGen run: the EPUB stays,
// no name claimed for the MOBI stays, and the source is kept.
TEST(CliMobi, KindleGenWithoutAMobiKeepsTheEpub) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    fs::create_directories(cli.tmp());
    const ProgramResult r =
        runProgram("ikm-z2i", {"-p", "KV", "--delete", src.string()}, withKindleGen(cli, "nomobi"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: KindleGen failed to create MOBI!\n[1, 'KindleGen wrote no MOBI file.', '"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(cli.dir / "in" / "BusterBear10.epub"));
    EXPECT_EQ(listFiles(cli.dir / "in"), (std::vector<std::string>{"BusterBear10.cbz", "BusterBear10.epub"}));
    EXPECT_TRUE(fs::exists(src));
}

// What a run prints and leaves, comparable across scratch folders: the folder as "@", timing
// figures and temporary folders' random names left out.
struct Transcript {
    int status = 0;
    std::string out, err;
    std::vector<std::string> files;  // books with their page count
    bool operator==(const Transcript&) const = default;
};

std::string comparable(std::string text, const fs::path& scratch) {
    static const std::regex seconds("[0-9.e-]+ seconds");
    static const std::regex temporary("IKM-[A-Za-z0-9]{6}");
    text = std::regex_replace(std::regex_replace(text, seconds, "N seconds"), temporary, "IKM-");
    const std::string at = scratch.string();
    for (std::size_t i = text.find(at); i != std::string::npos; i = text.find(at)) {
        text.replace(i, at.size(), "@");
    }
    return text;
}

std::vector<std::string> booksAndFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const std::string& file : listFiles(root)) {
        if (file.starts_with("tmp/")) {
            continue;
        }
        const bool book = file.ends_with(".cbz") || file.ends_with(".epub");
        const bool mobi = file.ends_with(".mobi");
        found.push_back(book   ? file + " " + std::to_string(pages(root / file).size())
                        : mobi ? file + " " + std::to_string(fs::file_size(root / file))
                               : file);
    }
    return found;
}

// Several sources in one run print, name and leave what the same sources converted one after
// another by runs of their own print and leave (the banner once; the run ends at the first
// failure), with nothing left in the temporary folder. Both sides start from the same files.
TEST(CliJobs, ARunOfManySourcesShowsWhatRunsOneAfterAnotherShow) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // fills the scratch folder
        std::vector<std::string> sources;           // below the scratch folder
        std::vector<std::string> args;              // before the sources; "@" is the scratch folder
    };
    const auto library = [](const fs::path& d) {
        copyFixture("cbz/mcomix/Tree.zip", d / "in", "A.cbz");
        writePages(d / "in" / "B", 3);
        copyFixture("cbz/mcomix/Tree.zip", d / "in", "C.cbz");
        writePages(d / "in" / "D", 1);
        copyFixture("cbz/mcomix/01-ZIP-Normal.zip", d / "in", "E.cbz");
    };
    const std::vector<Case> cases{
        {"plain run", library, {"in/A.cbz", "in/B", "in/C.cbz", "in/D", "in/E.cbz"}, {"-f", "CBZ"}},
        {"EPUB into one folder",
         library,
         {"in/A.cbz", "in/B", "in/C.cbz", "in/D"},
         {"-p", "KV", "-f", "EPUB", "-o", "@/out"}},
        {"a failing job in the middle",
         [&](const fs::path& d) {
             library(d);
             writeFile(d / "in" / "broken.cbz", "not an archive");
         },
         {"in/A.cbz", "in/B", "in/broken.cbz", "in/C.cbz", "in/D"},
         {"-f", "CBZ", "-o", "@/out"}},
        {"--delete", library, {"in/A.cbz", "in/B", "in/C.cbz", "in/D"}, {"-f", "CBZ", "--delete"}},
        {"MOBI through KindleGen, --delete",
         library,
         {"in/A.cbz", "in/B", "in/C.cbz", "in/D"},
         {"-p", "KV", "--delete", "-o", "@/out"}},
        {"one name for every book in one folder",
         [](const fs::path& d) {
             writePages(d / "x" / "book", 1);
             writePages(d / "y" / "book", 2);
             copyFixture("cbz/mcomix/Tree.zip", d / "z", "book.cbz");
             writePages(d / "w" / "book", 3);
         },
         {"x/book", "y/book", "z/book.cbz", "w/book"},
         {"-f", "CBZ", "-o", "@/out"}},
        {"AZW3 books written ahead, one name for every book",
         [](const fs::path& d) {
             writePages(d / "x" / "book", 1);
             copyFixture("cbz/mcomix/Tree.zip", d / "z", "book.cbz");
             writePages(d / "w" / "book", 3);
         },
         {"x/book", "z/book.cbz", "w/book"},
         {"-p", "KV", "-f", "AZW3", "-o", "@/out"}},
        {"AZW3 with their EPUBs, a failing job in the middle",
         [&](const fs::path& d) {
             library(d);
             writeFile(d / "in" / "broken.cbz", "not an archive");
         },
         {"in/A.cbz", "in/B", "in/broken.cbz", "in/C.cbz"},
         {"-p", "KV", "-f", "AZW3+EPUB", "-o", "@/out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto argsFor = [&](const Cli& cli, const std::vector<std::string>& sources) {
            std::vector<std::string> args;
            for (const std::string& a : c.args) {
                args.push_back(a.starts_with("@") ? (cli.dir / a.substr(2)).string() : a);
            }
            for (const std::string& source : sources) {
                args.push_back((cli.dir / source).string());
            }
            return args;
        };
        Cli together;
        c.make(together.dir.path());
        const ProgramResult run = together.run(argsFor(together, c.sources), withKindleGen(together));
        const Transcript whole{run.status, comparable(run.out, together.dir.path()),
                               comparable(run.err, together.dir.path()), booksAndFiles(together.dir.path())};
        EXPECT_TRUE(together.tmpIsEmpty());

        Cli apart;
        c.make(apart.dir.path());
        Transcript alone;
        for (const std::string& source : c.sources) {
            const ProgramResult one = apart.run(argsFor(apart, {source}), withKindleGen(apart));
            std::string out = comparable(one.out, apart.dir.path());
            if (!alone.out.empty()) {
                out = out.substr(out.find('\n') + 1);  // the banner, once
            }
            alone.out += out;
            alone.err += comparable(one.err, apart.dir.path());
            alone.status = one.status;
            if (one.status != 0) {
                break;
            }
        }
        alone.files = booksAndFiles(apart.dir.path());
        EXPECT_EQ(whole.status, alone.status);
        EXPECT_EQ(whole.out, alone.out);
        EXPECT_EQ(whole.err, alone.err);
        EXPECT_EQ(whole.files, alone.files);
    }
}

// A signal during a later job's turn, while jobs after it work ahead: the books of the jobs
// before it stay, that job and the ones after it leave nothing and show nothing more, and the run
// ends with the interruption.
TEST(CliJobs, ASignalDuringALaterJobLeavesTheEarlierBooksAndNothingElse) {
    Scene run;
    writePages(run.dir / "in" / "A", 2);
    run.largePages(run.dir / "in" / "B", 200);
    writePages(run.dir / "in" / "C", 2);
    writePages(run.dir / "in" / "D", 2);
    const std::vector<std::string> before = run.sourceFiles();
    std::vector<std::string> args{"-p", "KS",  "--upscale", "--eraserainbow",
                                  "-f", "CBZ", "-o",        (run.dir / "out").string()};
    for (const char* name : {"A", "B", "C", "D"}) {
        args.push_back((run.dir / "in" / name).string());
    }
    RunningProgram z2i("ikm-z2i", args, run.env());
    ASSERT_TRUE(z2i.waitForOutput("Working on " + (run.dir / "in" / "B").string() + "...\nPreparing"))
        << z2i.out() << z2i.err();
    z2i.signal(SIGINT);
    const Ended ended = z2i.wait();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 128 + SIGINT);
    EXPECT_NE(z2i.err().find("Conversion interrupted."), std::string::npos) << z2i.err();
    EXPECT_EQ(listFiles(run.dir / "out"), std::vector<std::string>{"A.cbz"});
    EXPECT_EQ(run.sourceFiles(), before);
    run.expectTmpEmpty();
    for (const char* later : {"/in/C", "/in/D"}) {
        EXPECT_EQ(z2i.out().find(later), std::string::npos) << z2i.out();
    }
}

// The first job fails late (its archive tool takes a while to fail) and its output folder does not
// exist yet: the jobs working ahead, done with their pages long before, neither make the folder
// nor show anything.
TEST(CliJobs, JobsWorkingAheadMakeNoOutputFolderForAFirstJobThatFails) {
    Scene run;
    writeFile(run.dir / "bin" / "7z", "#!/bin/sh\nsleep 0.5\nexit 2\n");
    fs::permissions(run.dir / "bin" / "7z", fs::perms::owner_all);
    writeFile(run.dir / "in" / "A.cbz", "not an archive");
    writePages(run.dir / "in" / "B", 1);
    writePages(run.dir / "in" / "C", 1);
    const std::vector<std::string> before = run.sourceFiles();
    const fs::path out = run.dir / "out" / "books";
    const ProgramResult r = runProgram("ikm-z2i",
                                       {"-f", "EPUB", "-o", out.string(), (run.dir / "in" / "A.cbz").string(),
                                        (run.dir / "in" / "B").string(), (run.dir / "in" / "C").string()},
                                       run.env());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(r.out.find("/in/B"), std::string::npos) << r.out;
    EXPECT_EQ(run.sourceFiles(), before);
    run.expectTmpEmpty();
}

std::vector<WorkerEvent> runWorker(const Options& options, const std::vector<std::string>& args = {},
                                   const std::map<std::string, std::string>& env = {}) {
    RunOptions run;
    run.captureStdout = true;
    run.input = encodeOptions(options);
    std::vector<std::string> command{"env"};
    for (const auto& [name, value] : env) {
        command.push_back(name + "=" + value);
    }
    command.push_back(std::string(IKM_BINARY_DIR) + "/bin/ikm-worker");
    command.insert(command.end(), args.begin(), args.end());
    const RunResult result = subprocess_run(command, run);
    EXPECT_EQ(result.status, 0);
    LineSplitter lines;
    std::vector<WorkerEvent> events;
    for (const std::string& line : lines.feed(result.out)) {
        events.push_back(decodeEvent(line));
    }
    return events;
}

template <class Event>
std::vector<Event> all(const std::vector<WorkerEvent>& events) {
    std::vector<Event> found;
    for (const WorkerEvent& e : events) {
        if (const auto* x = std::get_if<Event>(&e)) {
            found.push_back(*x);
        }
    }
    return found;
}

TEST(WorkerJobs, DeleteOfASourceHoldingTheBookIsAWarningAndNothingIsConverted) {
    Cli cli;
    writePages(cli.dir / "comic", 2);
    const Options options =
        checkOptions(makeParser()
                         .parse({"-f", "CBZ", "-n", "--delete", "-o", (cli.dir / "comic").string(),
                                 (cli.dir / "comic").string()})
                         .options);
    const std::vector<WorkerEvent> events = runWorker(options);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(all<Warning>(events),
              std::vector<Warning>{{"Cannot delete the source " + (cli.dir / "comic").string() +
                                    ": the book would be written inside it."}});
    EXPECT_TRUE(all<VolumeWritten>(events).empty());
    EXPECT_TRUE(all<ConsoleLine>(events).empty());
    EXPECT_TRUE(std::holds_alternative<End>(events.back()));
    EXPECT_EQ(listFiles(cli.dir / "comic"), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
}

// --fusion fuses and converts in one run: the fusion's lines, "fused", the job's events, "end";
// the book beside the first source, the fused folder gone with the worker.
TEST(WorkerJobs, FusionFusesAndConvertsInOneRun) {
    Cli cli;
    const fs::path a = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    const fs::path b = cli.dir / "in" / "B";
    writePages(b, 2);
    const Options options =
        checkOptions(makeParser().parse({"-f", "CBZ", "-n", "--filefusion", a.string(), b.string()}).options);
    fs::create_directories(cli.tmp());
    const std::vector<WorkerEvent> events =
        runWorker(options, {"--fusion"}, {{"TMPDIR", cli.tmp().string()}});
    const std::vector<Fused> fused = all<Fused>(events);
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_EQ(fs::path(fused[0].path).filename(), "Tree [fused]");
    EXPECT_EQ(fs::path(fused[0].path).parent_path().parent_path(), cli.tmp());
    const auto at = [&](auto pred) {
        return std::find_if(events.begin(), events.end(), pred) - events.begin();
    };
    const auto fusedAt = at([](const WorkerEvent& e) { return std::holds_alternative<Fused>(e); });
    const auto combinedAt = at([](const WorkerEvent& e) {
        const auto* line = std::get_if<ConsoleLine>(&e);
        return line != nullptr && line->text.starts_with("Combined File: ");
    });
    const auto volumeAt = at([](const WorkerEvent& e) { return std::holds_alternative<VolumeWritten>(e); });
    EXPECT_LT(combinedAt, fusedAt);
    EXPECT_LT(fusedAt, volumeAt);
    const std::vector<VolumeWritten> volumes = all<VolumeWritten>(events);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].path, (cli.dir / "in" / "Tree [fused].cbz").string());
    EXPECT_EQ(pages(volumes[0].path).size(), 6u);
    EXPECT_TRUE(all<Warning>(events).empty());
    EXPECT_TRUE(all<Fault>(events).empty());
    EXPECT_TRUE(std::holds_alternative<End>(events.back()));
    EXPECT_FALSE(fs::exists(fused[0].path));
    EXPECT_TRUE(cli.tmpIsEmpty());
}

// The MOBI stage tells the GUI of the name claimed for the MOBI with the EPUB, and of the MOBI
// again once the patched file is in place; the EPUB goes only after that.
TEST(WorkerJobs, TheMobiIsToldWhenClaimedAndWhenPlaced) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const Options options = checkOptions(makeParser().parse({"-p", "KV", src.string()}).options);
    fs::create_directories(cli.tmp());
    const std::vector<WorkerEvent> events = runWorker(options, {}, withKindleGen(cli));
    const std::string epub = (cli.dir / "in" / "BusterBear10.epub").string();
    const std::string mobi = (cli.dir / "in" / "BusterBear10.mobi").string();
    EXPECT_EQ(all<Placed>(events), (std::vector<Placed>{{epub}, {mobi}, {mobi}}));
    EXPECT_TRUE(all<Warning>(events).empty());
    EXPECT_TRUE(all<Fault>(events).empty());
    EXPECT_EQ(listFiles(cli.dir / "in"), (std::vector<std::string>{"BusterBear10.cbz", "BusterBear10.mobi"}));
}

}  // namespace
}  // namespace ikm::test

/*
 * Runs the ikm-worker program as a child process and checks the events it reports. A test resolves
 * the options itself, sends them encoded on standard input and decodes each line of standard
 * output into a WorkerEvent. In the runs here Hello comes first and End last, with volumes,
 * progress or a fault between them. The worker's book is also compared with one made by ikm-z2i
 * from the same arguments.
 */
#include <gtest/gtest.h>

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
using namespace worker_event;

// Feeds input to the worker and returns its events in the order they were written, after it has
// exited.
std::vector<WorkerEvent> runWorkerProgram(const std::string& input) {
    RunOptions run;
    run.captureStdout = true;
    run.input = input;
    const RunResult result = subprocess_run({std::string(IKM_BINARY_DIR) + "/bin/ikm-worker"}, run);
    // Holds for the unreadable options below as well: the failure is told by a Fault event, not by
    // the exit status.
    EXPECT_EQ(result.status, 0);
    LineSplitter lines;
    std::vector<WorkerEvent> events;
    for (const std::string& line : lines.feed(result.out)) {
        events.push_back(decodeEvent(line));
    }
    // Text left pending would be a last line that was never finished, and so an event missing from
    // the list.
    EXPECT_TRUE(lines.pending().empty());
    return events;
}

std::vector<std::string> extracted(const fs::path& archive, const fs::path& into) {
    // 7z wants the output folder attached to -o without a space, and -y answers its questions so
    // that it cannot wait for input.
    subprocess_run({"7z", "x", "-y", "-o" + into.string(), archive.string()},
                   {.captureStdout = true, .check = true});
    return test::listFiles(into);
}

TEST(WorkerMode, ConvertsOneJobAsTheCommandLineDoes) {
    // The worker gets the resolved record only: a custom screen (here for the webtoon splitter)
    // must come with it, as the worker never resolved the options itself.
    const std::vector<std::vector<std::string>> cases{
        {"--profile", "KPW5", "--format", "CBZ"},
        {"-w", "--customwidth", "600", "--customheight", "800", "--format", "CBZ"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const test::ScratchDir scratch;
        const fs::path viaWorker = scratch / "worker";
        const fs::path viaCli = scratch / "cli";
        // No output folder is given, so each book lands beside its source. Two folders with
        // equally named copies keep the results apart and give both books the same file name.
        fs::create_directories(viaWorker);
        fs::create_directories(viaCli);
        const fs::path source =
            test::copyFixture("cbz/comicbox/Captain Science #001.cbz", viaWorker, "Captain.cbz");
        test::copyFixture("cbz/comicbox/Captain Science #001.cbz", viaCli, "Captain.cbz");

        std::vector<std::string> withSource = args;
        withSource.push_back(source.string());
        // Parsing and checking happen in this process; the worker receives only their result.
        const Options resolved = checkOptions(makeParser().parse(withSource).options);
        const std::vector<WorkerEvent> events = runWorkerProgram(encodeOptions(resolved));
        ASSERT_GE(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Hello>(events.front()));
        EXPECT_TRUE(std::holds_alternative<End>(events.back()));
        std::vector<Volume> volumes;
        bool ticked = false;
        for (const WorkerEvent& e : events) {
            if (const auto* v = std::get_if<Volume>(&e)) {
                volumes.push_back(*v);
            }
            if (const auto* p = std::get_if<ProgressTick>(&e)) {
                // One matching tick is enough, as the number of ticks is not fixed here.
                ticked = ticked || p->text == "tick";
            }
            EXPECT_FALSE(std::holds_alternative<Fault>(e));
            if (const auto* w = std::get_if<Warning>(&e)) {
                // A warning fails the test and shows its text, but the loop goes on, so later
                // events are still examined.
                ADD_FAILURE() << w->text;
            }
        }
        EXPECT_TRUE(ticked);
        // Exactly one volume, asserted because its path is used from here on.
        ASSERT_EQ(volumes.size(), 1u);
        ASSERT_TRUE(fs::exists(volumes[0].path));

        std::vector<std::string> cliArgs = args;
        cliArgs.push_back((viaCli / "Captain.cbz").string());
        const test::ProgramResult cli = test::runProgram("ikm-z2i", cliArgs);
        ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
        // The worker's reported file name is looked up in the command line's folder, which also
        // checks that both chose the same name.
        const fs::path cliBook = viaCli / fs::path(volumes[0].path).filename();
        ASSERT_TRUE(fs::exists(cliBook));
        // The same pages and documents, byte for byte.
        const std::vector<std::string> a = extracted(volumes[0].path, scratch / "a");
        const std::vector<std::string> b = extracted(cliBook, scratch / "b");
        // The lists are compared first, so a file present in only one book is noticed; the loop
        // then compares contents by name.
        EXPECT_EQ(a, b);
        for (const std::string& file : a) {
            EXPECT_EQ(test::readFile(scratch / "a" / file), test::readFile(scratch / "b" / file)) << file;
        }
    }
}

TEST(WorkerMode, DeletingTheSourceIsToldOnceTheBookIsDone) {
    const test::ScratchDir scratch;
    const fs::path source =
        test::copyFixture("cbz/comicbox/Captain Science #001.cbz", scratch.path(), "A.cbz");
    const Options resolved = checkOptions(
        makeParser().parse({"--profile", "KPW5", "--format", "CBZ", "--delete", source.string()}).options);
    const std::vector<WorkerEvent> events = runWorkerProgram(encodeOptions(resolved));
    // Positions are recorded rather than events, because the order between the two kinds is what
    // matters.
    std::vector<std::size_t> volumes;
    std::vector<std::size_t> removing;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<Volume>(events[i])) {
            volumes.push_back(i);
        }
        if (std::holds_alternative<SourceRemoving>(events[i])) {
            removing.push_back(i);
        }
    }
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(removing.size(), 1u);
    // The removal has to be announced after the volume, so a reader of the events knows of the
    // finished book before the source goes.
    EXPECT_GT(removing.front(), volumes.front());
    EXPECT_TRUE(std::holds_alternative<End>(events.back()));
    EXPECT_FALSE(fs::exists(source));
    // The source is gone while the book exists, so the book cannot have been written over the
    // source's own path.
    EXPECT_TRUE(fs::exists(std::get<Volume>(events[volumes.front()]).path));
}

TEST(WorkerMode, UnreadableOptionsGiveAFaultAndAnEnd) {
    // Three kinds of bad input: nothing at all, a record with no options between its first and
    // last line, and 500 bytes that are not valid UTF-8.
    for (const std::string& input :
         {std::string(), std::string("ikm-options\t1\nend\n"), std::string(500, '\xff')}) {
        const std::vector<WorkerEvent> events = runWorkerProgram(input);
        // Exactly three events, so no progress or volume is reported. The assertion also guards
        // the indexing below.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Hello>(events[0]));
        EXPECT_TRUE(std::holds_alternative<Fault>(events[1]));
        EXPECT_TRUE(std::holds_alternative<End>(events[2]));
    }
}

}  // namespace
}  // namespace ikm

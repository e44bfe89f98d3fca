/*
 * Runs ikm-worker as a real process, hands it an encoded options document on standard input and
 * checks the events it writes to standard output. The WorkerMode tests go through
 * runWorkerProgram(), which waits for the exit and decodes the events, and look at a job's results
 * and their order. The WorkerProcess tests hold on to a running process, so that they can signal
 * it, close its pipes or kill its parent in the middle of a job, and then read the events as raw
 * text. Those tests first wait for a sign that work is under way, as an earlier blow would not hit
 * a running job.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/worker_protocol.h"
#include "startup/running_program.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using namespace worker_event;

// Status 0 is expected even for input the worker cannot use: such a failure is told by a Fault
// event, not by the exit status. Nothing may be pending in the splitter afterwards, which means
// that the last event ended with its newline.
std::vector<WorkerEvent> runWorkerProgram(const std::string& input) {
    RunOptions run;
    run.captureStdout = true;
    run.input = input;
    const RunResult result = subprocess_run({std::string(IKM_BINARY_DIR) + "/bin/ikm-worker"}, run);
    EXPECT_EQ(result.status, 0);
    LineSplitter lines;
    std::vector<WorkerEvent> events;
    for (const std::string& line : lines.feed(result.out)) {
        events.push_back(decodeEvent(line));
    }
    EXPECT_TRUE(lines.pending().empty());
    return events;
}

// The files stay in the target folder, so a caller can compare their contents after comparing the
// returned names. Capturing the output keeps 7z's own messages out of the test log.
std::vector<std::string> extracted(const fs::path& archive, const fs::path& into) {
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
        // Both runs get their own copy of the same comic under the same name, in separate folders,
        // since each book is looked for beside its source and under one file name.
        const test::ScratchDir scratch;
        const fs::path viaWorker = scratch / "worker";
        const fs::path viaCli = scratch / "cli";
        fs::create_directories(viaWorker);
        fs::create_directories(viaCli);
        const fs::path source =
            test::copyFixture("cbz/comicbox/Captain Science #001.cbz", viaWorker, "Captain.cbz");
        test::copyFixture("cbz/comicbox/Captain Science #001.cbz", viaCli, "Captain.cbz");

        std::vector<std::string> withSource = args;
        withSource.push_back(source.string());
        // The options are resolved here, in the test, and only the result is encoded for the
        // worker. The command line run below gets the raw arguments and resolves them itself.
        const Options resolved = checkOptions(makeParser().parse(withSource).options);
        const std::vector<WorkerEvent> events = runWorkerProgram(encodeOptions(resolved));
        // Hello and End alone make two events, so at least one more must lie between them.
        ASSERT_GE(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Hello>(events.front()));
        EXPECT_TRUE(std::holds_alternative<End>(events.back()));
        std::vector<VolumeWritten> volumes;
        bool ticked = false;
        for (const WorkerEvent& e : events) {
            if (const auto* v = std::get_if<VolumeWritten>(&e)) {
                volumes.push_back(*v);
            }
            if (const auto* p = std::get_if<ProgressTick>(&e)) {
                // Other progress texts may come as well; one "tick" is enough.
                ticked = ticked || p->text == "tick";
            }
            EXPECT_FALSE(std::holds_alternative<Fault>(e));
            if (const auto* w = std::get_if<Warning>(&e)) {
                ADD_FAILURE() << w->text;
            }
        }
        EXPECT_TRUE(ticked);
        ASSERT_EQ(volumes.size(), 1u);
        ASSERT_TRUE(fs::exists(volumes[0].path));

        std::vector<std::string> cliArgs = args;
        cliArgs.push_back((viaCli / "Captain.cbz").string());
        const test::ProgramResult cli = test::runProgram("ikm-z2i", cliArgs);
        ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
        // The command line must choose the same file name as the worker did, or the book is not
        // found here.
        const fs::path cliBook = viaCli / fs::path(volumes[0].path).filename();
        ASSERT_TRUE(fs::exists(cliBook));
        // The same pages and documents, byte for byte.
        const std::vector<std::string> a = extracted(volumes[0].path, scratch / "a");
        // The unpacked files are compared, not the archives: a ZIP also stores time stamps, so two
        // archives can differ although their contents are the same.
        const std::vector<std::string> b = extracted(cliBook, scratch / "b");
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
    // Positions in the event list are kept, not just the events, because the order is what
    // matters: the book must be announced before the removal of its source.
    std::vector<std::size_t> volumes;
    std::vector<std::size_t> removing;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<VolumeWritten>(events[i])) {
            volumes.push_back(i);
        }
        if (std::holds_alternative<SourceRemoving>(events[i])) {
            removing.push_back(i);
        }
    }
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(removing.size(), 1u);
    EXPECT_GT(removing.front(), volumes.front());
    EXPECT_TRUE(std::holds_alternative<End>(events.back()));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(std::get<VolumeWritten>(events[volumes.front()]).path));
}

TEST(WorkerMode, UnreadableOptionsGiveAFaultAndAnEnd) {
    // The inputs are no bytes at all, a document with nothing between its first line and its end,
    // and bytes that cannot occur in UTF-8. In each case the worker must still greet, report one
    // fault and close with an end.
    for (const std::string& input :
         {std::string(), std::string("ikm-options\t1\nend\n"), std::string(500, '\xff')}) {
        const std::vector<WorkerEvent> events = runWorkerProgram(input);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Hello>(events[0]));
        EXPECT_TRUE(std::holds_alternative<Fault>(events[1]));
        EXPECT_TRUE(std::holds_alternative<End>(events[2]));
    }
}

// The options document of a job converting source (CBZ unless args say otherwise).
std::string jobDocument(const fs::path& source, std::vector<std::string> args = {"-f", "CBZ"}) {
    // The source goes last, behind the options. Arguments given by a caller replace the default
    // ones altogether, so the format has to be named again if it matters. The source need not
    // exist: a missing one is left for the worker to report.
    args.push_back(source.string());
    return encodeOptions(checkOptions(makeParser().parse(args).options));
}

// Writes are refused with EPIPE instead of ending the test when a worker stops reading.
class IgnoreSigpipe {
public:
    // The setting holds for the whole process, so the earlier handler is kept and put back when
    // the object goes. The object has to outlive any thread that still writes to a worker.
    IgnoreSigpipe() : saved_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnoreSigpipe() { std::signal(SIGPIPE, saved_); }

private:
    void (*saved_)(int);
};

TEST(WorkerProcess, ASignalStopsTheJobWhoseToolsDoNotHoldTheEventPipe) {
    const std::optional<fs::path> sevenZip = findProgram("7z");
    ASSERT_TRUE(sevenZip.has_value());
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A new scene for each signal, so that no files or tools of the previous round can blur
        // the checks.
        test::Scene scene;
        scene.slowTool("7z", *sevenZip, "x");
        // A 7z archive: a ZIP is unpacked without any tool.
        const fs::path src = test::copyFixture("cb7/comicbox/Captain Science #001.cb7", scene.dir / "in");
        test::RunningProgram worker("ikm-worker", {}, scene.env());
        // Standard input is not closed here; the end of the document itself has to start the job.
        worker.input(jobDocument(src, {"-f", "EPUB", "-o", (scene.dir / "out").string()}));
        // Once the tool runs, the job is known to be in the middle of unpacking. The value is the
        // tool's process id, used below to see whether it is gone.
        const int tool = scene.waitForSlowTool();
        ASSERT_GT(tool, 0) << worker.out() << worker.err();
        // A tool that outlives the worker would keep the GUI waiting for the end of the events.
        const std::string fds = test::readFile(scene.dir / "fds");
        // Linux shows an open pipe as "pipe:[number]", with the same number in every process that
        // holds it. Finding the worker's output pipe among the tool's descriptors would mean that
        // the tool had inherited it.
        EXPECT_EQ(fds.find("pipe:[" + std::to_string(worker.outputPipe()) + "]"), std::string::npos) << fds;
        worker.signal(sig);
        const test::Ended ended = worker.wait();
        // The worker must catch the signal and exit by itself, with the code a shell would report:
        // 143 for SIGTERM (15), 130 for SIGINT (2), 129 for SIGHUP (1).
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.code, 128 + sig);
        const std::string events = worker.out();
        EXPECT_TRUE(events.ends_with("warning\tConversion interrupted.\nend\n")) << events;
        EXPECT_EQ(events.find("fault"), std::string::npos) << events;
        EXPECT_EQ(test::listFiles(scene.dir / "out"), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(src));
        scene.expectTmpEmpty();
        // Signal 0 is not delivered; kill() merely tells whether the process exists. Anything but
        // 0 means that the tool is gone.
        EXPECT_NE(::kill(tool, 0), 0) << "the tool still runs";
    }
}

TEST(WorkerProcess, AGuiThatStopsReadingEndsTheJobAndItsFiles) {
    test::Scene scene;
    // Many large pages keep the worker busy long enough for its output to be closed while it is
    // still processing.
    scene.largePages(scene.dir / "in" / "Book", 200);
    // Taken before the worker starts, to show afterwards that the source folder is as it was.
    const std::vector<std::string> before = scene.sourceFiles();
    test::RunningProgram worker("ikm-worker", {}, scene.env());
    worker.input(jobDocument(scene.dir / "in" / "Book", {"-p", "KS", "--upscale", "--eraserainbow", "-f",
                                                         "CBZ", "-o", (scene.dir / "out").string()}));
    worker.closeInput();
    ASSERT_TRUE(worker.waitForOutput("progress\tProcessing images\n")) << worker.out() << worker.err();
    // From here on the worker's writes have no reader. It must notice the failed write, clean up
    // and exit with an error, not be killed by SIGPIPE, which would leave its files behind.
    worker.closeOutput();
    const test::Ended ended = worker.wait();
    EXPECT_TRUE(ended.exited) << "killed by signal " << ended.code;
    EXPECT_NE(ended.code, 0);
    EXPECT_EQ(test::listFiles(scene.dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(scene.sourceFiles(), before);
    scene.expectTmpEmpty();
}

TEST(WorkerProcess, AGuiThatDiesStopsTheJob) {
    const std::optional<fs::path> sevenZip = findProgram("7z");
    ASSERT_TRUE(sevenZip.has_value());
    test::Scene scene;
    scene.slowTool("7z", *sevenZip, "x");
    // A 7z archive: a ZIP is unpacked without any tool.
    const fs::path src = test::copyFixture("cb7/comicbox/Captain Science #001.cb7", scene.dir / "in");
    test::writeFile(scene.dir / "options", jobDocument(src));
    // The events go to a file, not a pipe, so they can be read after the shell is dead. It also
    // means that no write fails: the loss of its parent is what the worker has to notice.
    const fs::path events = scene.dir / "events";
    // The shell stands for the GUI: the worker's parent, killed without a chance to clean up.
    test::RunningProgram gui(
        "/bin/sh",
        {"-c", "'" + std::string(IKM_BINARY_DIR) + "/bin/ikm-worker' < '" + (scene.dir / "options").string() +
                   "' > '" + events.string() + "' 2>/dev/null & wait"},
        scene.env());
    const int tool = scene.waitForSlowTool();
    ASSERT_GT(tool, 0);
    gui.signal(SIGKILL);
    gui.wait();
    bool ended = false;
    // The worker is not a child of this test and cannot be waited for, so the event file is
    // polled: 1500 rounds of 20 ms, about 30 seconds at most.
    for (int i = 0; i < 1500 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = test::readFile(events).ends_with("end\n");
    }
    ASSERT_TRUE(ended) << "the worker goes on without its GUI";
    EXPECT_TRUE(test::readFile(events).ends_with("warning\tConversion interrupted.\nend\n"));
    // The tool may outlast the last event by a moment, so it gets up to 500 rounds of 20 ms, about
    // 10 seconds, to disappear.
    for (int i = 0; i < 500 && ::kill(tool, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(::kill(tool, 0), 0) << "the tool still runs";
    EXPECT_TRUE(fs::exists(src));
}

TEST(WorkerProcess, TheOptionsDocumentIsReadUpToItsEndAndWithinItsBounds) {
    const IgnoreSigpipe ignore;
    struct Case {
        const char* name;
        std::string input;
        const char* outcome;  // the event before "end"
    };
    const test::ScratchDir scratch;
    const std::vector<Case> cases{
        // The GUI keeps the pipe open after the document: the job must not wait for more.
        {"a document, then nothing", jobDocument(scratch / "missing.cbz"), "warning\t"},
        {"one endless line", std::string(8u << 20, 'x'), "fault\t"},
        {"endless short lines",
         [] {
             std::string lines;
             while (lines.size() < (8u << 20)) {
                 lines += "x\n";
             }
             return lines;
         }(),
         "fault\t"},
        {"a record after the end", jobDocument(scratch / "missing.cbz") + std::string(8u << 20, 'x'),
         "warning\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunningProgram worker("ikm-worker", {}, {{"TMPDIR", scratch.path().string()}});
        // A large input blocks the writer once the pipe is full, so it gets its own thread while
        // this one watches for the answer. The thread refers to the worker and the case, so it
        // must be joined before the round ends.
        std::thread writer([&] { worker.input(c.input); });
        // Standard input stays open until the worker has answered.
        const bool answered = worker.waitForOutput("end\n", std::chrono::seconds(30));
        worker.closeInput();
        writer.join();
        EXPECT_TRUE(answered) << "the worker waits for the end of its input";
        const test::Ended ended = worker.wait();
        EXPECT_TRUE(ended.exited);
        // A refused document is an answer too, so the exit code is 0 for the fault cases as well.
        EXPECT_EQ(ended.code, 0);
        const std::string events = worker.out();
        const std::size_t last = events.rfind('\n', events.size() - 2);
        EXPECT_TRUE(events.substr(last == std::string::npos ? 0 : last + 1).starts_with(c.outcome) ||
                    events.find(std::string("\n") + c.outcome) != std::string::npos)
            << events;
        EXPECT_TRUE(events.ends_with("end\n")) << events;
    }
}

}  // namespace
}  // namespace ikm

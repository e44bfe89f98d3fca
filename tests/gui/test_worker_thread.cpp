/*
 * Runs a WorkerThread through whole conversions and checks what reaches the window, the console
 * callback and the disk. A test writes sources into a scratch folder, takes options from
 * snapshot(), adjusts them and calls convert(), which turns a local event loop until the thread
 * has finished. Window records the signals while that loop runs. Environment variables and source
 * names steer what the test worker program does, and abortAt ends a run early; all must be set
 * before convert(). The recorded lists grow over repeated convert() calls, so such tests clear
 * them or look only at their ends.
 */
#include "gui/worker_thread.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "gui/gui_app.h"
#include "gui/main_window.h"
#include "gui/progress_thread.h"
#include "options/options_parser.h"
#include "pipeline/source_removal.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// One addMessage signal. The replace flag is stored but not acted on, so a row meant to take the
// place of another is still an extra entry in Window::rows.
struct Row {
    std::string text, icon;
    bool replace;
};

// Everything the worker sent to the window, in arrival order.
struct Window {
    QMainWindowIKM window;
    std::vector<Row> rows;
    std::vector<std::string> ticks, trays, dialogs;
    std::vector<int> modes;
    std::function<void(const std::string&)> onTick;

    // Each connection names the window as its context object, so a signal emitted on the worker
    // thread is queued and its lambda runs on the window's thread. The lists therefore need no
    // lock. The lambdas hold this, so a Window must stay where it was built.
    Window() {
        QObject::connect(&window, &QMainWindowIKM::addMessage, &window,
                         [this](const QString& t, const QString& i, bool r) {
                             rows.push_back({t.toStdString(), i.toStdString(), r});
                         });
        QObject::connect(&window, &QMainWindowIKM::progressBarTick, &window, [this](const QString& t) {
            ticks.push_back(t.toStdString());
            // The tick is stored first, so it is part of the record even when the callback aborts
            // the run.
            if (onTick) {
                onTick(t.toStdString());
            }
        });
        QObject::connect(&window, &QMainWindowIKM::addTrayMessage, &window,
                         [this](const QString& t, const QString& i) {
                             trays.push_back(t.toStdString() + " | " + i.toStdString());
                         });
        // Only the dialog's text is kept; its second argument is dropped.
        QObject::connect(&window, &QMainWindowIKM::showDialog, &window,
                         [this](const QString& t, const QString&) { dialogs.push_back(t.toStdString()); });
        QObject::connect(&window, &QMainWindowIKM::modeConvert, &window,
                         [this](int m) { modes.push_back(m); });
    }

    bool hasRow(const std::string& start) const {
        // rfind with position 0 can match only at the start, which makes this a prefix test. It
        // suits rows that end in a path or a link.
        return std::any_of(rows.begin(), rows.end(),
                           [&](const Row& r) { return r.text.rfind(start, 0) == 0; });
    }
    // Compares the whole text, unlike hasRow(), so "Creating EPUB files" is not counted as its
    // finished form.
    int countRows(const std::string& text) const {
        return static_cast<int>(
            std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.text == text; }));
    }
};

// GoogleTest builds a new fixture for each test, so flags, lists and the scratch folder start
// fresh there, but not between two convert() calls of one test.
class Worker : public ::testing::Test {
protected:
    struct Run {
        std::vector<std::string> jobs;
        Options options;
    };
    // Starts from the parser's defaults for an empty command line and sets only profile and
    // format. The result is a copy that a test may change before it passes it on.
    static Run snapshot(std::vector<std::string> jobs) {
        Options o = makeParser().parse({}).options;
        o.profile = "KPW5";
        o.format = "EPUB";
        return {std::move(jobs), o};
    }

    // The file holds just the word "source", which is enough for the test worker program. The test
    // that runs bin/ikm-worker copies real images instead.
    fs::path source(const std::string& name) const {
        const fs::path p = scratch / name;
        test::writeFile(p, "source");
        return p;
    }

    // Runs one conversion to its end.
    void convert(Run s) {
        // Caption, pulse and worker are new for each call, and being declared in this order they
        // are destroyed in reverse, the worker first. The window, the flags and the recorded lists
        // belong to the fixture and outlive the call.
        PulseCaption caption;
        ProgressThread pulse(w.window, caption, controllerAlive);
        WorkerConfig config;
        config.program = QString::fromLatin1(program);
        config.crashReport = [this](const std::exception& e) { reports.push_back(e.what()); };
        // The console callback goes into the config before the worker can be constructed, so it
        // reaches the worker through this pointer, which is filled in afterwards.
        WorkerThread* running = nullptr;
        // Abort when the window sees this tick or console line.
        const auto abortOn = [&](const std::string& seen) {
            // The whole line must equal abortAt. Each match would run onAbort again and restart
            // the timer, so the text has to be one that is seen once in a run.
            if (abortAt == seen && running != nullptr) {
                // The hook comes before the flag and sync(), so that its changes on disk are done
                // before the worker is told to stop.
                if (onAbort) {
                    onAbort();
                }
                controllerAlive = false;
                running->sync();
                // Started after the request, so the timer covers only the time the run takes to
                // wind down.
                sinceAbort.start();
            }
        };
        config.console = [&](const std::string& line) {
            console.push_back(line);
            abortOn(line);
        };
        WorkerThread worker(w.window, caption, pulse, controllerAlive, needClean, config);
        running = &worker;
        w.onTick = abortOn;
        worker.setRun(s.jobs, s.options);
        QEventLoop loop;
        // The finished signal is queued like the window's signals, so everything the worker
        // emitted earlier is delivered first and the lists are complete when the loop ends. The
        // connection is made before start(), or a quick run could finish unnoticed.
        QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        // Gives up after 120000 ms, two minutes. The loop then ends with the thread still running,
        // and the assertion below reports it.
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        worker.start();
        loop.exec();
        // A failed ASSERT returns from convert() only; the calling test goes on with its own
        // checks.
        ASSERT_TRUE(worker.isFinished());
    }

    // The application must exist before the window.
    struct App {
        // Members are built in declaration order, so app has to stay above w.
        App() { test::guiApp(); }
    } app;
    ScratchDir scratch;
    Window w;
    // Atomic because the abort clears it in a callback while the worker and the pulse thread hold
    // the same flag.
    std::atomic<bool> controllerAlive = true;
    std::atomic<bool> needClean = false;
    std::vector<std::string> console, reports;
    std::string abortAt;
    std::function<void()> onAbort;  // on the worker thread, just before the abort
    const char* program = IKM_BINARY_DIR "/test-tools/ikm-worker";  // the stand-in by default
    QElapsedTimer sinceAbort;
};

TEST_F(Worker, TwoJobsConvertIntoTheOutputFolderWithoutOverwriting) {
    const fs::path a = source("a.cbz");
    const fs::path b = source("b");
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // Takes the name that the first job's book would get, so the worker has to choose another,
    // a.cbz_ikm0.epub.
    test::writeFile(out / "a.cbz.epub", "older book");
    Run s = snapshot({a.string(), b.string()});
    s.options.output = out.string();
    convert(s);

    // Two jobs still give a single 0 and a single 1: the mode changes once per run, not once per
    // job.
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
    EXPECT_TRUE(w.hasRow("<b>[1/2] Source:</b> " + a.string()));
    EXPECT_TRUE(w.hasRow("<b>[2/2] Source:</b> " + b.string()));
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 2);
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
    // Each job sends its number of steps, 2, and then that many ticks.
    EXPECT_EQ(w.ticks, (std::vector<std::string>{"2", "tick", "tick", "2", "tick", "tick"}));
    EXPECT_EQ(w.trays, std::vector<std::string>{"All jobs completed. | Information"});
    EXPECT_TRUE(needClean);
    // The older file stays; the worker's book is where the worker put it, and the window moves
    // and renames nothing.
    EXPECT_EQ(test::readFile(out / "a.cbz.epub"), "older book");
    EXPECT_EQ(test::readFile(out / "a.cbz_ikm0.epub"), "book of " + a.string());
    EXPECT_EQ(test::readFile(out / "b.epub"), "book of " + b.string());
    // Three entries are the older book and the two new ones, so no partial or temporary file is
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
    EXPECT_FALSE(fs::exists(scratch / "a.cbz.epub"));
    EXPECT_EQ(console.front(), "[1/2] title defaulttitle inputs " + a.string());
}

TEST_F(Worker, FileNamesInRowsStayText) {
    // The slash in the closing tag is a path separator, so this names a file inside a subfolder.
    // The row shows the whole path, and each ampersand and angle bracket in it must come out
    // escaped.
    const fs::path odd = source("Tom & <b>Jerry</b>.cbz");
    convert(snapshot({odd.string()}));
    const std::string shown = (scratch / "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;.cbz").string();
    EXPECT_TRUE(w.hasRow("<b>[1/1] Source:</b> " + shown)) << w.rows.front().text;
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
}

// The worker runs as a process of its own, so its crash costs one job and not the run.
TEST_F(Worker, AJobWhoseWorkerCrashesShowsAnErrorRowAndTheNextStillConverts) {
    const fs::path crash = source("crash.cbz");
    const fs::path ok = source("ok.cbz");
    convert(snapshot({crash.string(), ok.string()}));
    EXPECT_TRUE(w.hasRow("The conversion ended without a result: the worker process was killed or crashed."));
    EXPECT_TRUE(w.hasRow("Error during conversion! Please consult <a href="));
    EXPECT_TRUE(w.hasRow("<b>[2/2] Source:</b> " + ok.string()));
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 1);
    EXPECT_TRUE(fs::exists(scratch / "ok.cbz.epub"));
    // The last job succeeded, so the run ends as completed.
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
    // The failure is announced when the first job ends, ahead of the message that closes the run,
    // so it is the first tray entry.
    EXPECT_EQ(w.trays.front(), "Error during conversion! | Critical");
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
}

TEST_F(Worker, AbortEndsTheRunAtOnceAndKeepsNoOutputOfTheJob) {
    const fs::path hang = source("hang.cbz");
    const fs::path ok = source("ok.cbz");
    // Set before convert(), so that the worker process inherits it. The file it names shows up in
    // the folder listing at the end.
    const test::ScopedEnv pidFile("IKM_FAKE_WORKER_PIDFILE", (scratch / "pid").string());
    // A file of the user's that shares a name with the job's book but for its extension, and
    // a book that another conversion is copying in.
    test::writeFile(scratch / "hang.cbz 1.mobi", "the user's");
    const fs::path othersPart = scratch / ".ikm-part-1-Zz99Zz";
    test::writeFile(othersPart, "another run's");
    abortAt = "[1/2] waiting";  // after the first volume is placed
    convert(snapshot({hang.string(), ok.string()}));
    // Ten seconds lie far below the two-minute limit in convert(), so a run that was merely waited
    // out fails here.
    EXPECT_LT(sinceAbort.elapsed(), 10000);  // the worker would sleep for minutes
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    EXPECT_EQ(w.trays.back(), "Conversion interrupted. | Critical");
    // Without the path, this prefix would match a start of the second job whatever its source was.
    EXPECT_FALSE(w.hasRow("<b>[2/2] Source:</b>"));
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
    EXPECT_FALSE(fs::exists(scratch / "ok.cbz.epub"));
    EXPECT_FALSE(fs::exists(scratch / "hang.cbz 1.epub")) << "a volume written before the abort";
    EXPECT_EQ(test::readFile(scratch / "hang.cbz 1.mobi"), "the user's");
    // Only what the worker placed goes; another run's file stays.
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(scratch.path())) {
        left.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared. The dot
    // puts the partial file first, and "hang.cbz" precedes the longer name that begins with it.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{othersPart.filename().string(), "hang.cbz", "hang.cbz 1.mobi",
                                              "ok.cbz", "pid"}));
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
    EXPECT_TRUE(needClean);
}

TEST_F(Worker, AnAbortWhileTheSourceIsDeletedKeepsTheBook) {
    // With --delete the worker removes the source once the book is written; ended while it does,
    // the book is all that is left of the comic (of a folder, part of it may still be there).
    const fs::path hang = source("hang.cbz");
    abortAt = "[1/1] waiting";
    Run s = snapshot({hang.string()});
    // This option alone turns the outcome round: without it, the same abort removes "hang.cbz
    // 1.epub".
    s.options.delete_ = true;
    convert(s);
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    EXPECT_EQ(test::readFile(scratch / "hang.cbz 1.epub"), "first volume");
}

TEST_F(Worker, AnAbortWhileTheMobiIsPatchedLeavesNoFileOfTheJob) {
    // The source has an ordinary name here, so the hang is asked for through the environment.
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "hang");
    const fs::path book = source("book.cbz");
    abortAt = "[1/1] waiting";
    Run s = snapshot({book.string()});
    s.options.format = "MOBI";
    convert(s);
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    // A MOBI job passes through three files, the EPUB, the MOBI and the copy under _toclean, and
    // an abort during the patching must clear all of them.
    for (const char* name : {"book.cbz 1.epub", "book.cbz 1.mobi", "book.cbz 1.mobi_toclean"}) {
        EXPECT_FALSE(fs::exists(scratch / name)) << name;
    }
    EXPECT_TRUE(fs::exists(book));
}

TEST_F(Worker, ACustomTitleIsRefusedForSeveralSources) {
    Run s = snapshot({source("a.cbz").string(), source("b.cbz").string()});
    s.options.title = "Mine";
    convert(s);
    // Has to stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(w.rows.empty());
    EXPECT_EQ(
        w.rows.front().text,
        "Process Failed. Custom title can't be set when processing more than 1 source.<br>Did you forget to "
        "check fusion?");
    EXPECT_EQ(w.rows.front().icon, "error");
    EXPECT_TRUE(w.rows.front().replace);
    EXPECT_FALSE(w.hasRow("<b>[1/2] Source:</b>"));
    // No tick means the title was refused before any job began.
    EXPECT_TRUE(w.ticks.empty());
    // The run failed: it does not end as completed, in the list nor in the tray.
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
    EXPECT_EQ(w.trays, std::vector<std::string>{"Error during conversion! | Critical"});
    // A refused run still sends both modes, 0 at its start and 1 at its end.
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
}

TEST_F(Worker, AFusionIsOneWorkerRunWhoseFolderIsTheWorkers) {
    const fs::path a = source("a.cbz");
    const fs::path b = source("b");
    const test::ScopedEnv tmp("TMPDIR", scratch.path().string());
    Run s = snapshot({a.string(), b.string()});
    s.options.filefusion = true;
    convert(s);
    ASSERT_GE(w.rows.size(), 4u);
    EXPECT_EQ(w.rows[0].text, "Attempting file fusion");
    ASSERT_EQ(w.rows[1].text.rfind("Created fusion at ", 0), 0u) << w.rows[1].text;
    // The folder's path is not foretold but cut out of the row after the fixed prefix, then used
    // to check the next row and the clean-up.
    const std::string fused = w.rows[1].text.substr(std::string("Created fusion at ").size());
    // Two sources count as one job once they are fused, hence 1/1.
    EXPECT_EQ(w.rows[2].text, "<b>[1/1] Source:</b> " + fused);
    EXPECT_EQ(w.rows[3].text, "Creating EPUB files");
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 1);
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
    // One worker: the fusion's line, then the job's, with its prefix.
    const std::string book = (scratch / "a [fused]").string();
    EXPECT_EQ(console,
              (std::vector<std::string>{"Running Fusion", "[1/1] title defaulttitle inputs " + book}));
    EXPECT_EQ(test::readFile(scratch / "a [fused].epub"), "book of " + book);
    EXPECT_FALSE(fs::exists(fused));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));

    // One source cannot be fused: the run fails and says so.
    w.rows.clear();
    // The second run appends to the same lists, so the first run's entries must go before whole
    // lists are compared.
    w.trays.clear();
    Run one = snapshot({a.string()});
    one.options.filefusion = true;
    convert(one);
    ASSERT_FALSE(w.rows.empty());
    EXPECT_EQ(w.rows.back().text,
              "Fusion Failed. Fusion requires at least 2 sources. Did you forget to uncheck fusion?");
    EXPECT_TRUE(w.rows.back().replace);
    EXPECT_FALSE(w.hasRow("<b>[1/1] Source:</b>"));
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
    EXPECT_EQ(w.trays, std::vector<std::string>{"Error during conversion! | Critical"});
}

TEST_F(Worker, AnOutputFolderThatWentAwayFailsEachJobAndTheWindowStays) {
    // The default output folder was on a reader that is unplugged now.
    const std::string gone = (scratch / "reader" / "Books").string();
    Run s = snapshot({source("a.cbz").string(), source("b.cbz").string()});
    s.options.output = gone;
    convert(s);
    // The second job is still tried after the first has failed.
    EXPECT_TRUE(w.hasRow("<b>[2/2] Source:</b> "));
    int failed = 0;
    for (const Row& r : w.rows) {
        // Counted by prefix because the rest of the row holds a link, so countRows() with its
        // whole-text match would not fit.
        failed += r.text.rfind("Error during conversion! Please consult", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failed, 2);
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
    // The missing folder must not be created, or books would be written to the path where the
    // reader belongs.
    EXPECT_FALSE(fs::exists(scratch / "reader"));
}

// The result arrives, then the process ends with status 3. The book stays, but the job counts as
// failed and the run does not end as completed.
TEST_F(Worker, AWorkerThatFailsAfterItsLastWordKeepsItsBook) {
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "badexit");
    const fs::path book = source("book.cbz");
    convert(snapshot({book.string()}));
    EXPECT_TRUE(w.hasRow("The conversion failed: the worker process ended with status 3."));
    EXPECT_EQ(test::readFile(scratch / "book.cbz.epub"), "book of " + book.string());
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
}

TEST_F(Worker, AFloodOfMessagesIsCutToAFewHundredRows) {
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "flood");
    const fs::path book = source("book.cbz");
    convert(snapshot({book.string(), source("other.cbz").string()}));
    // Allows 320 rows for each of the two jobs, 640 in all, which covers the kept messages and the
    // job's own rows.
    EXPECT_LE(w.rows.size(), 2u * 320);
    EXPECT_EQ(w.countRows("Further messages of this job were dropped."), 2);  // once per job
    EXPECT_TRUE(w.hasRow("row 100"));
    EXPECT_FALSE(w.hasRow("row 999"));
    // The cut drops messages only; the row that closes each job still gets through.
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 2);
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
}

TEST_F(Worker, AnAbortRemovesOnlyFilesThatAreStillTheOnesItsWorkerPlaced) {
    // The user's file took the placed name after the worker said so, or a link to the user's
    // file did: neither is the job's book.
    for (const std::string how : {"kept", "replaced", "link"}) {
        // Each round changes what lies under the placed name just before the abort, and the
        // clean-up may remove only the untouched book of the "kept" round.
        SCOPED_TRACE(how);
        const fs::path hang = source("hang.cbz");
        const fs::path placed = scratch / "hang.cbz 1.epub";
        const fs::path users = scratch / "users.epub";
        test::writeFile(users, "the user's");
        abortAt = "[1/1] waiting";
        onAbort = [&] {
            if (how == "replaced") {
                // The user moved the book away and put a file of theirs under its name.
                fs::rename(placed, scratch / "moved.epub");
                // The name is the same but the file is a new one, so a clean-up that went by name
                // alone would delete it.
                test::writeFile(placed, "the user's own");
            } else if (how == "link") {
                fs::remove(placed);
                fs::create_symlink(users, placed);
            }
        };
        convert(snapshot({hang.string()}));
        EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
        EXPECT_EQ(test::readFile(users), "the user's");
        if (how == "kept") {
            // symlink_status does not follow links, so a dangling link left under the name would
            // also be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
        } else if (how == "replaced") {
            EXPECT_EQ(test::readFile(placed), "the user's own");
            EXPECT_EQ(test::readFile(scratch / "moved.epub"), "first volume");
        } else {
            EXPECT_TRUE(fs::is_symlink(placed));
        }
        // Clears the name for the next round. On a link this removes the link and not its target,
        // and on a missing file it does nothing.
        fs::remove(placed);
    }
}

// Series holds vol2.cbz, the source of the second job, so deleting Series after the first job
// would take away the second job's input.
TEST_F(Worker, ASourceThatHoldsALaterJobsSourceIsNotDeleted) {
    const fs::path series = scratch / "Series";
    fs::create_directories(series);
    const fs::path inside = series / "vol2.cbz";
    test::writeFile(inside, "source");
    const fs::path alone = source("alone.cbz");
    Run s = snapshot({series.string(), inside.string(), alone.string()});
    s.options.delete_ = true;
    convert(s);
    // The first job converts without --delete and says why; the others delete as asked.
    EXPECT_EQ(std::count(console.begin(), console.end(), "[1/3] delete"), 0);
    EXPECT_EQ(std::count(console.begin(), console.end(), "[2/3] delete"), 1);
    EXPECT_EQ(std::count(console.begin(), console.end(), "[3/3] delete"), 1);
    const std::string kept = keptSourceWarning(series.string());
    ASSERT_TRUE(w.hasRow(kept));
    EXPECT_EQ(std::find_if(w.rows.begin(), w.rows.end(), [&](const Row& r) { return r.text == kept; })->icon,
              "warning");
    EXPECT_EQ(w.countRows(kept), 1);
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 3);
}

TEST_F(Worker, EveryKindleGenFailureHasItsMessages) {
    struct Case {
        const char* failure;  // code, or code:message
        std::vector<std::string> extraRows;
        std::vector<std::string> dialogs;
    };
    // Only the first colon separates code from message, so later colons stay in the dialog text.
    // The test book is a few bytes long and shows as 0MB. 3221226505 is larger than a signed
    // 32-bit integer can hold, so the code must be kept in a wider type.
    const std::vector<Case> cases = {
        {"1:Error(prcgen):E1000: bad", {}, {"KindleGen error:\n\nError(prcgen):E1000: bad"}},
        {"1", {}, {}},  // no message: no dialog
        {"23026",
         {"Created EPUB file was too big. Weird file structure?", "EPUB file: 0MB. Supported size: ~350MB."},
         {}},
        {"3221226505", {"Unknown Windows error. Possibly filepath too long?"}, {}},
        {"7", {}, {}},
    };
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "kindlegen");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        w.rows.clear();
        w.dialogs.clear();
        w.trays.clear();
        const test::ScopedEnv failure("IKM_FAKE_WORKER_KINDLEGEN", c.failure);
        Run s = snapshot({source("book").string()});
        s.options.format = "MOBI";
        convert(s);
        std::vector<std::string> tail;
        const auto failed = std::find_if(w.rows.begin(), w.rows.end(), [](const Row& r) {
            return r.text == "KindleGen failed to create MOBI!";
        });
        // Must stop the test here, as the loop below starts at failed + 1, which is invalid if the
        // row was not found.
        ASSERT_NE(failed, w.rows.end());
        EXPECT_EQ(failed->icon, "error");
        // Collects the rows between the failure and the closing row, so a missing, extra or
        // reordered message shows up in the comparison.
        for (auto r = failed + 1; r != w.rows.end() && r->text != "<b>All jobs completed.</b>"; ++r) {
            tail.push_back(r->text);
        }
        EXPECT_EQ(tail, c.extraRows);
        EXPECT_EQ(w.dialogs, c.dialogs);
        EXPECT_EQ(w.trays.front(), "KindleGen failed to create MOBI! | Critical");
        // A KindleGen failure is no failed job: the run still ends as completed.
        EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
        // The EPUB KindleGen could not take is a whole book: it stays, as with the command line.
        EXPECT_EQ(test::readFile(scratch / "book.epub"), "book of " + (scratch / "book").string());
    }
}

// One run of a job whose KindleGen fails and one that succeeds, with --delete, through ikm-z2i
// and through the window's workers: the same files stay on disk.
TEST_F(Worker, BothFrontEndsLeaveTheSameFilesAfterAFailingAndASucceedingJob) {
    // Makes two comics of two pages each and returns their folders in job order, the failing one
    // first.
    const auto comics = [](const fs::path& folder) {
        for (const char* job : {"bad", "good"}) {
            for (int i = 1; i <= 2; ++i) {
                test::copyFixture("images/mcomix/portrait-no-exif.jpg", folder / job,
                                  "p" + std::to_string(i) + ".jpg");
            }
        }
        return std::vector<std::string>{(folder / "bad").string(), (folder / "good").string()};
    };
    // The test tools come first in PATH, so their KindleGen is found before an installed one.
    const std::string path = (fs::path(IKM_BINARY_DIR) / "test-tools").string() + ":" + std::getenv("PATH");
    const test::ScopedEnv withKindleGen("PATH", path);
    const test::ScopedEnv failing("IKM_FAKE_KINDLEGEN", "bad=error");

    const fs::path byCli = scratch / "cli";
    std::vector<std::string> args = {"-p", "KV", "--delete"};
    for (const std::string& job : comics(byCli)) {
        args.push_back(job);
    }
    const test::ProgramResult cli = test::runProgram("ikm-z2i", args);
    // The command line reports the failed job by its exit status, whereas the window's run below
    // ends as completed.
    EXPECT_EQ(cli.status, 1) << cli.out << cli.err;
    EXPECT_NE(cli.out.find("Error: KindleGen failed to create MOBI!"), std::string::npos) << cli.out;

    const fs::path byGui = scratch / "gui";
    Run s = snapshot(comics(byGui));
    // The window always names its format.
    s.options = makeParser().parse({"-p", "KV", "-f", "MOBI", "--delete"}).options;
    // Uses the program's own worker in place of the test one. The options above replaced
    // everything snapshot() set, so only its job list is left.
    program = IKM_BINARY_DIR "/bin/ikm-worker";
    convert(s);
    std::string rows;
    for (const Row& r : w.rows) {
        rows += r.icon + ": " + r.text + "\n";
    }
    EXPECT_EQ(w.countRows("KindleGen failed to create MOBI!"), 1) << rows;
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");

    // The failed job keeps its EPUB and, despite --delete, its pages. The successful one leaves
    // nothing but the MOBI.
    const std::vector<std::string> left = {"bad.epub", "bad/p1.jpg", "bad/p2.jpg", "good.mobi"};
    EXPECT_EQ(test::listFiles(byCli), left);
    EXPECT_EQ(test::listFiles(byGui), left);
}

}  // namespace
}  // namespace ikm

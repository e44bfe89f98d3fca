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
#include "startup/shared/claim_file.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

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
    // Called after a tick has been recorded; empty until convert sets it.
    std::function<void(const std::string&)> onTick;

    // The window is the context object of every connection, so signals emitted on the worker's
    // thread are queued and the slots run on the test's thread. That keeps the vectors free of
    // locks.
    Window() {
        QObject::connect(&window, &QMainWindowIKM::addMessage, &window,
                         [this](const QString& t, const QString& i, bool r) {
                             rows.push_back({t.toStdString(), i.toStdString(), r});
                         });
        QObject::connect(&window, &QMainWindowIKM::progressBarTick, &window, [this](const QString& t) {
            ticks.push_back(t.toStdString());
            if (onTick) {
                onTick(t.toStdString());
            }
        });
        QObject::connect(&window, &QMainWindowIKM::addTrayMessage, &window,
                         [this](const QString& t, const QString& i) {
                             trays.push_back(t.toStdString() + " | " + i.toStdString());
                         });
        // Only the text is kept; the second argument is not checked by any test here.
        QObject::connect(&window, &QMainWindowIKM::showDialog, &window,
                         [this](const QString& t, const QString&) { dialogs.push_back(t.toStdString()); });
        QObject::connect(&window, &QMainWindowIKM::modeConvert, &window,
                         [this](int m) { modes.push_back(m); });
    }

    // A match at the start is enough, for rows that end in a link or further text. countRows below
    // wants the whole text to be equal.
    bool hasRow(const std::string& start) const {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const Row& r) { return r.text.rfind(start, 0) == 0; });
    }
    int countRows(const std::string& text) const {
        return static_cast<int>(
            std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.text == text; }));
    }
};

class Worker : public ::testing::Test {
protected:
    // What one run needs. An empty targetDirectory leaves each book beside its source, which is
    // where most tests look for it.
    struct Run {
        std::vector<std::string> jobs;
        Options options;
        std::string targetDirectory;
    };
    static Run snapshot(std::vector<std::string> jobs) {
        // Starts from the parser's defaults for an empty command line, so a new option needs no
        // change here. Profile and format are then fixed; tests change the format on the returned
        // copy.
        Options o = makeParser().parse({}).options;
        o.profile = "KPW5";
        o.format = "EPUB";
        return {std::move(jobs), o, {}};
    }

    fs::path source(const std::string& name) const {
        const fs::path p = scratch / name;
        test::writeFile(p, "source");
        return p;
    }

    // Runs one conversion to its end.
    void convert(Run s) {
        // The worker holds references to the caption, the pulse and the flags, so it is declared
        // after them and destroyed before them.
        PulseCaption caption;
        ProgressThread pulse(w.window, caption, controllerAlive);
        WorkerConfig config;
        config.program = QStringLiteral(IKM_BINARY_DIR "/test-tools/ikm-worker");
        config.crashReport = [this](const std::exception& e) { reports.push_back(e.what()); };
        // The console callback goes into config before the worker exists, so it reaches the worker
        // through this pointer, which is set right after construction.
        WorkerThread* running = nullptr;
        // Abort when the window sees this tick or console line.
        const auto abortOn = [&](const std::string& seen) {
            // The whole text must match, including the "[1/2] " that console lines carry in front.
            // The flag is cleared before sync() is called, so a thread that looks at it because of
            // that call already reads false.
            if (abortAt == seen && running != nullptr) {
                controllerAlive = false;
                running->sync();
                sinceAbort.start();
            }
        };
        config.console = [&](const std::string& line) {
            console.push_back(line);
            abortOn(line);
        };
        WorkerThread worker(w.window, caption, pulse, controllerAlive, needClean, config);
        running = &worker;
        // Set again for every run, because abortOn refers to local variables of this call.
        w.onTick = abortOn;
        worker.setRun(s.jobs, s.options, s.targetDirectory);
        QEventLoop loop;
        // Queued behind the signals the worker has already sent, so the rows are complete when the
        // loop ends.
        QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        worker.start();
        loop.exec();
        // Returns from convert only; the calling test goes on with its own checks.
        ASSERT_TRUE(worker.isFinished());
    }

    // The application must exist before the window.
    struct App {
        App() { test::guiApp(); }
    } app;
    ScratchDir scratch;
    Window w;
    // Shared by the worker and the pulse. An abort leaves it false and convert doesn't raise it
    // again, so a test that converts once more after an abort would have to.
    std::atomic<bool> controllerAlive = true;
    // Starts false and is expected to be true after a completed run and after an interrupted one.
    std::atomic<bool> needClean = false;
    std::vector<std::string> console, reports;
    std::string abortAt;
    QElapsedTimer sinceAbort;
};

TEST_F(Worker, TwoJobsConvertAndMoveWithoutOverwriting) {
    const fs::path a = source("a.cbz");
    const fs::path b = source("b");
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // Takes the name that the first book would get, to force a clash in the output folder.
    test::writeFile(out / "a.cbz.epub", "older book");
    Run s = snapshot({a.string(), b.string()});
    s.targetDirectory = out.string();
    convert(s);

    // The mode changes once at the start and once at the end of the run, not for each job: two
    // jobs still give only 0 and 1.
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
    EXPECT_TRUE(w.hasRow("<b>[1/2] Source:</b> " + a.string()));
    EXPECT_TRUE(w.hasRow("<b>[2/2] Source:</b> " + b.string()));
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 2);
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
    // Both jobs send the same three values, so the sequence starts over with the second one.
    EXPECT_EQ(w.ticks, (std::vector<std::string>{"2", "tick", "tick", "2", "tick", "tick"}));
    EXPECT_EQ(w.trays, std::vector<std::string>{"All jobs completed. | Information"});
    EXPECT_TRUE(needClean);
    // The older file stays; the new book is kept beside it under a numbered name, said in the list.
    EXPECT_EQ(test::readFile(out / "a.cbz.epub"), "older book");
    EXPECT_EQ(test::readFile(out / "a.cbz (2).epub"), "book of " + a.string());
    EXPECT_EQ(test::readFile(out / "b.epub"), "book of " + b.string());
    // The book was moved to the output folder, not copied.
    EXPECT_FALSE(fs::exists(scratch / "a.cbz.epub"));
    EXPECT_TRUE(w.hasRow("a.cbz.epub already exists in the output folder: saved as a.cbz (2).epub"));
    EXPECT_EQ(console.front(), "[1/2] title defaulttitle inputs " + a.string());
}

TEST_F(Worker, FileNamesInRowsStayText) {
    // Rows are shown as rich text, so a file name with tags in it would change their look. The
    // name has to arrive escaped, & as &amp; and < as &lt;, while the row's own bold tags stay as
    // they are.
    const fs::path odd = source("Tom & <b>Jerry</b>.cbz");
    convert(snapshot({odd.string()}));
    const std::string shown = (scratch / "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;.cbz").string();
    EXPECT_TRUE(w.hasRow("<b>[1/1] Source:</b> " + shown)) << w.rows.front().text;
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
}

TEST_F(Worker, AJobWhoseWorkerCrashesShowsAnErrorRowAndTheNextStillConverts) {
    const fs::path crash = source("crash.cbz");
    const fs::path ok = source("ok.cbz");
    convert(snapshot({crash.string(), ok.string()}));
    EXPECT_TRUE(w.hasRow("The conversion ended without a result: the worker process was killed or crashed."));
    EXPECT_TRUE(w.hasRow("Error during conversion! Please consult <a href="));
    EXPECT_TRUE(w.hasRow("<b>[2/2] Source:</b> " + ok.string()));
    // Counts one, for the second job: the crashed one must not claim to be done.
    EXPECT_EQ(w.countRows("Creating EPUB files... <b>Done!</b>"), 1);
    EXPECT_TRUE(fs::exists(scratch / "ok.cbz.epub"));
    // The last job succeeded, so the run ends as completed.
    EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
    // The error is announced when it happens, so it is the first tray message, ahead of the one
    // for the end of the run.
    EXPECT_EQ(w.trays.front(), "Error during conversion! | Critical");
    EXPECT_EQ(w.modes, (std::vector<int>{0, 1}));
}

TEST_F(Worker, AbortEndsTheRunAtOnceAndKeepsNoOutputOfTheJob) {
    const fs::path hang = source("hang.cbz");
    const fs::path ok = source("ok.cbz");
    const test::ScopedEnv pidFile("IKM_FAKE_WORKER_PIDFILE", (scratch / "pid").string());
    // A file of the user's that shares a name with the job's book but for its extension, and
    // a book that another conversion is copying in.
    test::writeFile(scratch / "hang.cbz 1.mobi", "the user's");
    // Has the form of a half-copied book but is made with another number than this run's, so a
    // clean-up that went by the general form alone would delete it.
    const fs::path othersPart = scratch / (partFilePrefix(1) + "Zz99Zz");
    test::writeFile(othersPart, "another run's");
    abortAt = "[1/2] waiting";  // after the first volume is placed
    convert(snapshot({hang.string(), ok.string()}));
    EXPECT_LT(sinceAbort.elapsed(), 10000);  // the worker would sleep for minutes
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    EXPECT_EQ(w.trays.back(), "Conversion interrupted. | Critical");
    // The abort ends the whole run and not only the current job, so the second source is never
    // started.
    EXPECT_FALSE(w.hasRow("<b>[2/2] Source:</b>"));
    EXPECT_FALSE(w.hasRow("<b>All jobs completed.</b>"));
    EXPECT_FALSE(fs::exists(scratch / "ok.cbz.epub"));
    EXPECT_FALSE(fs::exists(scratch / "hang.cbz 1.epub")) << "a volume written before the abort";
    // Shares everything but the extension with the removed volume: clean-up has to go by the files
    // the job wrote, not by a common stem.
    EXPECT_EQ(test::readFile(scratch / "hang.cbz 1.mobi"), "the user's");
    // The worker's half-copied book goes; the other run's stays.
    std::vector<std::string> left;
    // Lists the whole folder, so that a leftover under an unforeseen name is caught too. Directory
    // order is unspecified, hence the sort; the expected list relies on the part file's prefix
    // sorting before "hang.cbz".
    for (const fs::directory_entry& e : fs::directory_iterator(scratch.path())) {
        left.push_back(e.path().filename().string());
    }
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
    // The only real difference from the abort test above, where the same volume is removed. With
    // this option the source may already be gone, so the book is kept.
    s.options.delete_ = true;
    convert(s);
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    EXPECT_EQ(test::readFile(scratch / "hang.cbz 1.epub"), "first volume");
}

TEST_F(Worker, AnAbortWhileTheMobiIsPatchedLeavesNoFileOfTheJob) {
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "hang");
    const fs::path book = source("book.cbz");
    abortAt = "[1/1] waiting";
    Run s = snapshot({book.string()});
    s.options.format = "MOBI";
    convert(s);
    EXPECT_EQ(w.rows.back().text, "<b>Conversion interrupted.</b>");
    // A MOBI job passes through several files: the EPUB, the MOBI made from it and a copy that is
    // still to be cleaned. None may stay behind, while the source must.
    for (const char* name : {"book.cbz 1.epub", "book.cbz 1.mobi", "book.cbz 1.mobi_toclean"}) {
        EXPECT_FALSE(fs::exists(scratch / name)) << name;
    }
    EXPECT_TRUE(fs::exists(book));
}

TEST_F(Worker, ACustomTitleIsRefusedForSeveralSources) {
    Run s = snapshot({source("a.cbz").string(), source("b.cbz").string()});
    s.options.title = "Mine";
    // The refusal comes before the first job: there is no source row and no tick, and the message
    // replaces the current row instead of adding one.
    convert(s);
    ASSERT_FALSE(w.rows.empty());
    EXPECT_EQ(
        w.rows.front().text,
        "Process Failed. Custom title can't be set when processing more than 1 source.<br>Did you forget to "
        "check fusion?");
    EXPECT_EQ(w.rows.front().icon, "error");
    EXPECT_TRUE(w.rows.front().replace);
    EXPECT_FALSE(w.hasRow("<b>[1/2] Source:</b>"));
    EXPECT_TRUE(w.ticks.empty());
}

TEST_F(Worker, EveryKindleGenFailureHasItsMessages) {
    struct Case {
        const char* failure;  // code, or code:message
        std::vector<std::string> extraRows;
        std::vector<std::string> dialogs;
    };
    // Code and message decide together: code 1 opens a dialog only when there is a message to
    // show. 3221226505 is above 2147483647, the largest signed 32-bit value, so the code must
    // travel in a wider type to be recognised.
    const std::vector<Case> cases = {
        {"1:Error(prcgen):E1000: bad", {}, {"KindleGen error:\n\nError(prcgen):E1000: bad"}},
        {"1", {}, {}},  // no message: no dialog
        {"23026",
         {"Created EPUB file was too big. Weird file structure?", "EPUB file: 0MB. Supported size: ~350MB."},
         {}},
        {"3221226505", {"Unknown Windows error. Possibly filepath too long?"}, {}},
        {"7", {}, {}},
    };
    // The mode holds for the whole loop, while the variable set inside it carries the failure of
    // one case and lasts for one round.
    const test::ScopedEnv mode("IKM_FAKE_WORKER", "kindlegen");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // All cases share the fixture's window, so the lists compared below are emptied first;
        // otherwise they would still hold the previous case's entries.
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
        // Must stop the test when the row is missing, since the loop below starts one past it.
        ASSERT_NE(failed, w.rows.end());
        EXPECT_EQ(failed->icon, "error");
        // Collects what stands between the failure row and the closing row, so an unexpected extra
        // row fails the comparison as well.
        for (auto r = failed + 1; r != w.rows.end() && r->text != "<b>All jobs completed.</b>"; ++r) {
            tail.push_back(r->text);
        }
        EXPECT_EQ(tail, c.extraRows);
        EXPECT_EQ(w.dialogs, c.dialogs);
        EXPECT_EQ(w.trays.front(), "KindleGen failed to create MOBI! | Critical");
        // A KindleGen failure is no failed job: the run still ends as completed.
        EXPECT_EQ(w.rows.back().text, "<b>All jobs completed.</b>");
        // The EPUB was only a step towards the MOBI and is removed although the MOBI was never
        // made.
        EXPECT_FALSE(fs::exists(scratch / "book.epub"));
    }
}

TEST(NumberedNames, TheOwnNameThenNumbersBeforeTheExtension) {
    // The folder comes from the first path and the file name from the second. The result is a
    // function from attempt to name: attempt 0 is the plain name and attempt n carries the number
    // n + 1, so the first clash gives "(2)".
    const NameCandidate a = numberedNamesIn("/out", "/else/a.epub");
    EXPECT_EQ(a(0), fs::path("/out/a.epub"));
    EXPECT_EQ(a(1), fs::path("/out/a (2).epub"));
    EXPECT_EQ(a(2), fs::path("/out/a (3).epub"));
    // The double extension counts as one, so the number goes before all of it and the name doesn't
    // become "b.kepub (2).epub".
    EXPECT_EQ(numberedNamesIn("/out", "/else/b.kepub.epub")(1), fs::path("/out/b (2).kepub.epub"));
}

}  // namespace
}  // namespace ikm

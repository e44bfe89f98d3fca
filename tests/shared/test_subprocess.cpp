/*
 * Runs small shell commands and standard tools through subprocess_run and ChildProcess and checks
 * what comes back: the exit status, the captured streams, or the exception that names the failure.
 * Cases that look at output start from capture() and change single options on their own copy.
 * Where a child has to die, the result alone is not enough proof, so the child writes a pid to a
 * file and the test then looks that process up. The UTF-8 filter and the path helper are called
 * directly, with no process involved.
 */
#include "startup/shared/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

RunOptions capture() {
    RunOptions o;
    o.captureStdout = true;
    o.captureStderr = true;
    return o;
}

TEST(SubprocessRun, CapturesBothStreamsApartOrJoined) {
    // Each channel gets its own trace (out, err and status 3), so swapped pipes or a lost status
    // show up at once.
    const std::vector<std::string> cmd{"sh", "-c", "printf out; printf err >&2; exit 3"};
    const RunResult apart = subprocess_run(cmd, capture());
    EXPECT_EQ(apart.status, 3);
    EXPECT_EQ(apart.out, "out");
    EXPECT_EQ(apart.err, "err");

    RunOptions joined = capture();
    joined.stderrToStdout = true;
    const RunResult both = subprocess_run(cmd, joined);
    // The shell runs the two printf calls one after the other, so the joined text must keep the
    // order of writing.
    EXPECT_EQ(both.out, "outerr");
    EXPECT_EQ(both.err, "");

    RunOptions onlyErr;
    onlyErr.captureStderr = true;
    const RunResult err = subprocess_run({"sh", "-c", "printf e >&2"}, onlyErr);
    EXPECT_EQ(err.err, "e");
    EXPECT_EQ(err.out, "");
}

TEST(SubprocessRun, ArgumentsReachTheProgramUnchanged) {
    // No shell in between: spaces, quotes, globs and a leading "-" arrive as they are.
    const std::vector<std::string> args{"a b", "'q'", "*", "$HOME", "-x", ""};
    // printf repeats its format until the arguments run out, so each argument shows in its own
    // brackets and the empty last one still yields [].
    std::vector<std::string> cmd{"printf", "[%s]"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(subprocess_run(cmd, capture()).out, "[a b]['q'][*][$HOME][-x][]");
}

TEST(SubprocessRun, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
    // Both amounts are far beyond what a pipe buffers, so the child stalls unless the parent
    // drains both. The word end comes after the stderr flood, which makes stdout 3000000 + 3
    // bytes.
    const RunResult r = subprocess_run(
        {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; printf end"}, capture());
    EXPECT_EQ(r.out.size(), 3000003u);
    EXPECT_EQ(r.err.size(), 2000000u);

    RunOptions feed = capture();
    std::string input(4'000'000, 'x');
    // One odd byte in a uniform run makes a shifted block visible, which equal bytes and a right
    // size would hide.
    input[123456] = 'y';
    feed.input = input;
    // cat writes while it is still being fed, so input and output have to be served in turn.
    const RunResult echoed = subprocess_run({"cat"}, feed);
    EXPECT_EQ(echoed.out, input);
}

TEST(SubprocessRun, StdinIsEmptyUnlessGivenAndEarlyCloseIsHarmless) {
    EXPECT_EQ(subprocess_run({"cat"}, capture()).out, "");  // would block on a terminal
    RunOptions feed = capture();
    feed.input = std::string(5'000'000, 'z');
    // head stops reading after 3 bytes: the rest of the input is dropped, no SIGPIPE here.
    const RunResult r = subprocess_run({"head", "-c", "3"}, feed);
    EXPECT_EQ(r.out, "zzz");
    EXPECT_EQ(r.status, 0);
    feed.input = std::string();
    EXPECT_EQ(subprocess_run({"cat"}, feed).out, "");
}

TEST(SubprocessRun, ProgramNotFound) {
    TempFolder tmp;
    const fs::path notExecutable = tmp.path() / "tool";
    // A file made by ofstream has no execute permission: the script exists but cannot be run until
    // the permissions call below.
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
    for (const std::string& program :
         {std::string("ikm-no-such-program-x"), notExecutable.string(), (tmp.path() / "missing").string()}) {
        EXPECT_THROW(subprocess_run({program}), ProgramNotFound) << program;
    }
    EXPECT_THROW(subprocess_run({}), ProgramNotFound);
    fs::permissions(notExecutable, fs::perms::owner_all);
    EXPECT_EQ(subprocess_run({notExecutable.string()}, capture()).out, "hi\n");
}

TEST(SubprocessRun, StatusCheckAndSignals) {
    // The shell ends itself by SIGTERM (15), which is reported the way shells do it: 128 + 15 =
    // 143.
    EXPECT_EQ(subprocess_run({"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    RunOptions check;
    check.check = true;
    EXPECT_NO_THROW(subprocess_run({"true"}, check));
    try {
        subprocess_run({"sh", "-c", "exit 7"}, check);
        FAIL() << "no ProcessFailed";
    } catch (const ProcessFailed& e) {
        EXPECT_EQ(e.status, 7);
        EXPECT_NE(std::string(e.what()).find("exit status 7"), std::string::npos);
    }
}

TEST(SubprocessRun, WorkingFolder) {
    TempFolder tmp;
    RunOptions o = capture();
    o.cwd = tmp.path();
    // pwd -P resolves symbolic links, so the expected path has to be made canonical as well.
    EXPECT_EQ(subprocess_run({"pwd", "-P"}, o).out, fs::canonical(tmp.path()).string() + "\n");
    o.cwd = tmp.path() / "missing";
    EXPECT_THROW(subprocess_run({"pwd"}, o), std::system_error);
}

TEST(SubprocessRun, TextDropsUndecodableBytes) {
    RunOptions o = capture();
    o.text = true;
    // printf itself decodes the octal escapes, hence the doubled backslashes. Byte 377 is never
    // valid UTF-8 and 355 240 200 encodes a surrogate, so both go; 303 251 is a valid two-byte
    // character and stays.
    const RunResult r = subprocess_run({"printf", "a\\377b\\303\\251c\\355\\240\\200d"}, o);
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // c and d would become part of \xA9.
    EXPECT_EQ(r.out,
              "ab\xC3\xA9"
              "cd");
}

// A child that runs too long or writes too much is killed, with its helpers when it leads a
// group, and the caller gets the distinct failure instead of a hang or an exhausted memory.
TEST(SubprocessRun, DeadlineAndCaptureLimitKillTheChild) {
    using Kind = ProcessLimitExceeded::Kind;
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::optional<std::chrono::milliseconds> timeout;
        std::size_t captureLimit;
        std::optional<Kind> expected;
    };
    // The commands use exec or run the tool directly, so the killed process is the writer or
    // sleeper itself. With closed output both pipes end at once while the child lives on, so the
    // deadline must also cover the wait for its exit. The limit is inclusive: 1000 bytes pass,
    // 1001 do not.
    const std::vector<Case> cases{
        {"endless output", {"sh", "-c", "exec cat /dev/zero"}, std::nullopt, 1 << 20, Kind::Output},
        {"endless error stream", {"sh", "-c", "exec cat /dev/zero >&2"}, std::nullopt, 1 << 20, Kind::Output},
        {"silent sleeper", {"sleep", "60"}, std::chrono::milliseconds(200), 0, Kind::Timeout},
        {"sleeper with closed output",
         {"sh", "-c", "exec sleep 60 >&- 2>&-"},
         std::chrono::milliseconds(200),
         0,
         Kind::Timeout},
        {"exactly at the limit",
         {"head", "-c", "1000", "/dev/zero"},
         std::chrono::milliseconds(60000),
         1000,
         std::nullopt},
        {"one byte past the limit", {"head", "-c", "1001", "/dev/zero"}, std::nullopt, 1000, Kind::Output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions o = capture();
        o.timeout = c.timeout;
        o.captureLimit = c.captureLimit;
        try {
            const RunResult r = subprocess_run(c.command, o);
            EXPECT_FALSE(c.expected.has_value()) << "no limit reported";
            // Only the case exactly at the limit may get here, hence the fixed size.
            EXPECT_EQ(r.out.size(), 1000u);
        } catch (const ProcessLimitExceeded& e) {
            ASSERT_TRUE(c.expected.has_value()) << e.what();
            EXPECT_EQ(e.kind, *c.expected);
        }
    }
}

TEST(SubprocessRun, ALimitEndsTheWholeProcessGroup) {
    TempFolder tmp;
    const fs::path pidFile = tmp.path() / "helper";
    RunOptions o = capture();
    // Long enough for the shell to write the helper's pid before the limit strikes.
    o.timeout = std::chrono::milliseconds(300);
    o.processGroup = true;
    // The helper keeps running after its parent unless the group is killed.
    const std::vector<std::string> cmd{"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", pidFile.string()};
    EXPECT_THROW(subprocess_run(cmd, o), ProcessLimitExceeded);
    pid_t helper = 0;
    std::ifstream(pidFile) >> helper;
    ASSERT_GT(helper, 0);
    // Killed: gone, or a zombie until whoever adopted it reaps it.
    const auto alive = [helper] {
        // The stat line starts with pid, name and state. The name (sleep) holds no space, so three
        // extractions reach the state; a missing file fails the read and counts as not alive.
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    // The helper may take a moment to vanish after the kill, so this polls for up to 200 * 10 ms =
    // 2 s.
    for (int i = 0; i < 200 && alive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive());
}

TEST(DropInvalidUtf8, KeepsValidSequencesOnly) {
    // Pairs of input and expected output: a bad sequence goes, its neighbours stay. The last pair
    // gives its length because a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // euro, emoji
        {"a\x80z", "az"},                                                  // lone continuation
        {"a\xC0\xAFz", "az"},                                              // overlong '/'
        {"a\xE0\x80\xAFz", "az"},                                          // overlong, 3 bytes
        {"a\xED\xA0\x80z", "az"},                                          // surrogate
        {"a\xF4\x90\x80\x80z", "az"},                                      // above U+10FFFF
        {"a\xE2\x82", "a"},                                                // cut at the end
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(dropInvalidUtf8(in), out);
    }
}

TEST(PathArgument, LeadingDashBecomesRelativePath) {
    // The same file is named, but a tool can no longer take the argument for an option.
    EXPECT_EQ(pathArgument("-x.cbz"), "./-x.cbz");
    EXPECT_EQ(pathArgument("book.cbz"), "book.cbz");
    EXPECT_EQ(pathArgument("/tmp/-x.cbz"), "/tmp/-x.cbz");
}

TEST(ChildProcess, KillFromAnotherThreadEndsWait) {
    RunOptions o = capture();
    // The background sleep keeps the output pipe open after its parent dies.
    ChildProcess child({"sh", "-c", "printf started; sleep 5 & exec sleep 60"}, o);
    std::thread killer([&] {
        // The pause lets the child print its word before it is killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        child.kill();
    });
    const RunResult r = child.wait();
    killer.join();
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.out, "started");
    child.kill();  // after the end: no effect
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
    TempFolder tmp;
    const fs::path pidFile = tmp.path() / "pid";
    pid_t pid = 0;
    {
        // exec keeps the pid of the shell, so the number in the file is that of the sleeping
        // child.
        ChildProcess child({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pidFile.string()});
        // The file may not exist yet or may still be empty; both fail the read and lead to another
        // try.
        while (pid == 0) {
            std::ifstream in(pidFile);
            if (!(in >> pid)) {
                pid = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // Reaped: the pid no longer names a process (or a zombie) of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ikm

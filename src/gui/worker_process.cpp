#include "gui/worker_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "startup/shared/unique_fd.h"

extern char** environ;

namespace ikm {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the worker's pipe at a time: the splitter sees every piece, so a line over
// its limit is refused before more than a piece past the limit is held.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// What is still read from the pipe once the worker has ended (its last events): bounded, as a
// process that left the group could go on writing.
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;

// How the worker's leader ended, as waitid tells it.
struct Exit {
    bool signalled = false;
    int value = 0;  // exit status, or the signal
};

QString exitText(const Exit& exit) {
    if (exit.signalled) {
        return QStringLiteral("the worker process was killed or crashed");
    }
    return QStringLiteral("the worker process ended with status %1").arg(exit.value);
}

// The program file to execute: a name without a slash is looked up on PATH, as a shell would,
// before the fork (the child may only make async-signal-safe calls).
std::string executablePath(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return program;
}

// SIGPIPE of a write to a worker that has gone is directed at the writing thread: blocked here,
// the write fails with EPIPE instead of ending the window, and a pending one is taken back.
class BlockedSigpipe {
public:
    BlockedSigpipe() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockedSigpipe() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    BlockedSigpipe(const BlockedSigpipe&) = delete;
    BlockedSigpipe& operator=(const BlockedSigpipe&) = delete;

private:
    sigset_t old_;
};

// The worker: the leader of a process group of its own. Ending the object kills the group and
// reaps the leader, in that order: the group id stays the leader's until it is reaped.
class WorkerChild {
public:
    // Starts it; false with `error` set when the program could not be run.
    bool start(const std::string& program, const std::vector<std::string>& arguments, std::string& error) {
        int input[2];
        int output[2];
        int status[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return false;
        }
        UniqueFd inRead(input[0]);
        in_.reset(input[1]);
        if (::pipe2(output, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return false;
        }
        out_.reset(output[0]);
        UniqueFd outWrite(output[1]);
        if (::pipe2(status, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return false;
        }
        UniqueFd statusRead(status[0]);
        UniqueFd statusWrite(status[1]);

        const std::string file = executablePath(program);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::setpgid(0, 0);
            // The worker ends with the thread that waits for it, and so with the window.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
                ::signal(sig, SIG_DFL);
            }
            if (::dup2(inRead.get(), STDIN_FILENO) < 0 || ::dup2(outWrite.get(), STDOUT_FILENO) < 0) {
                const int e = errno;
                (void)!::write(statusWrite.get(), &e, sizeof e);
                ::_exit(127);
            }
            // Nothing else of the window's crosses (sockets, locks, other workers' pipes).
            if (statusWrite.get() > STDERR_FILENO + 1) {
                ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(statusWrite.get()) - 1, 0);
            }
            ::close_range(static_cast<unsigned>(statusWrite.get()) + 1, ~0U, 0);
            ::execve(file.c_str(), argv.data(), environ);
            const int e = errno;
            (void)!::write(statusWrite.get(), &e, sizeof e);
            ::_exit(127);
        }
        pid_ = pid;
        inRead.close();
        outWrite.close();
        statusWrite.close();
        int execError = 0;
        ssize_t got;
        do {
            got = ::read(statusRead.get(), &execError, sizeof execError);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof execError)) {
            error = std::strerror(execError);
            reap();
            return false;
        }
        ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
        ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
        return true;
    }

    ~WorkerChild() {
        if (pid_ > 0) {
            signalGroup(SIGKILL);
            waitForExit();
            signalGroup(SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }
    int output() const { return out_.get(); }
    int input() const { return in_.get(); }
    void closeInput() { in_.close(); }
    void closeOutput() { out_.close(); }

    void signalGroup(int sig) const {
        if (pid_ > 0) {
            ::kill(-pid_, sig);
        }
    }

    // True once the leader has ended; it stays unreaped (a zombie that keeps the group id).
    bool exited() {
        if (exit_) {
            return true;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            record(info);
        }
        return exit_.has_value();
    }

    // Blocks until the leader has ended, without reaping it.
    void waitForExit() {
        while (!exit_) {
            siginfo_t info{};
            const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
            if (r == 0) {
                record(info);
            } else if (errno != EINTR) {
                exit_ = Exit{true, 0};
            }
        }
    }

    // Kills what is left of the group, then reaps the leader. Returns how it ended.
    Exit finish() {
        waitForExit();
        signalGroup(SIGKILL);
        reap();
        return *exit_;
    }

private:
    void record(const siginfo_t& info) {
        const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        exit_ = Exit{signalled, info.si_status};
    }

    void reap() {
        if (pid_ <= 0) {
            return;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -pid_;  // keeps the id for the caller, marks it reaped
    }

    pid_t pid_ = 0;
    UniqueFd in_;
    UniqueFd out_;
    std::optional<Exit> exit_;
};

}  // namespace

WorkerRun runWorker(const QString& program, const QStringList& arguments, const Options& options,
                    const std::function<void(const WorkerEvent&)>& onEvent,
                    const std::function<bool()>& alive, std::chrono::milliseconds poll) {
    const BlockedSigpipe sigpipe;
    std::vector<std::string> args;
    for (const QString& argument : arguments) {
        args.push_back(argument.toStdString());
    }
    WorkerChild child;
    std::string error;
    if (!child.start(program.toStdString(), args, error)) {
        return {WorkerRun::Ending::NotStarted, QString::fromStdString(error)};
    }
    const qint64 pid = child.pid();
    // The options go through the pipe only: no command line, no file that others could read.
    const std::string document = encodeOptions(options);
    std::size_t written = 0;

    LineSplitter splitter;
    bool greeted = false;
    bool ended = false;
    std::optional<Clock::time_point> stopDeadline;
    std::vector<char> buffer(READ_CHUNK);

    // Feeds bytes to the splitter and the lines to onEvent; throws ProtocolError.
    const auto take = [&](std::string_view bytes) {
        splitter.feed(bytes, [&](std::string&& line) {
            if (ended) {
                throw ProtocolError("the worker wrote after \"end\"");
            }
            const WorkerEvent event = decodeEvent(line);
            if (!greeted) {
                if (!std::holds_alternative<worker_event::Hello>(event)) {
                    throw ProtocolError("the worker did not open with \"hello\"");
                }
                greeted = true;
                return;
            }
            if (std::holds_alternative<worker_event::Hello>(event)) {
                throw ProtocolError("the worker said \"hello\" twice");
            }
            ended = std::holds_alternative<worker_event::End>(event);
            if (!ended) {
                onEvent(event);
            }
        });
    };
    // Reads what is in the pipe now; false at the end of the stream.
    const auto readAvailable = [&](std::size_t limit) {
        std::size_t total = 0;
        while (child.output() >= 0 && total < limit) {
            const ssize_t got = ::read(child.output(), buffer.data(), buffer.size());
            if (got > 0) {
                total += static_cast<std::size_t>(got);
                take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            child.closeOutput();
        }
        return child.output() >= 0;
    };
    const auto killed = [&](WorkerRun::Ending ending, const QString& detail) {
        child.signalGroup(SIGKILL);
        child.finish();
        return WorkerRun{ending, detail, pid};
    };

    try {
        while (true) {
            if (!stopDeadline && !alive()) {
                // A stop request first, so that the worker removes what it made; the group,
                // because 7-Zip or KindleGen may be what is running.
                child.signalGroup(SIGTERM);
                stopDeadline = Clock::now() + STOP_GRACE;
            }
            if (stopDeadline && Clock::now() >= *stopDeadline) {
                return killed(WorkerRun::Ending::Aborted, QStringLiteral("Conversion interrupted."));
            }
            if (child.exited()) {
                break;
            }
            if (child.input() >= 0 && written == document.size()) {
                child.closeInput();
            }
            pollfd fds[2];
            nfds_t count = 0;
            if (child.output() >= 0) {
                fds[count++] = {child.output(), POLLIN, 0};
            }
            if (child.input() >= 0) {
                fds[count++] = {child.input(), POLLOUT, 0};
            }
            auto wait = poll;
            if (stopDeadline) {
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*stopDeadline -
                                                                                            Clock::now()) +
                                          std::chrono::milliseconds(1));
            }
            // With the output closed the loop only waits for the leader to end.
            const int ready = ::poll(count > 0 ? fds : nullptr, count, static_cast<int>(wait.count()));
            if (ready <= 0) {
                continue;
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                if (fds[i].fd == child.input()) {
                    const ssize_t put =
                        ::write(child.input(), document.data() + written, document.size() - written);
                    if (put > 0) {
                        written += static_cast<std::size_t>(put);
                    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                        child.closeInput();  // it went away or stopped reading
                        written = document.size();
                    }
                } else if (fds[i].fd == child.output()) {
                    readAvailable(READ_CHUNK);
                }
            }
        }
        // The leader ended: what it wrote last is in the pipe. Its group goes first, so that
        // nothing else writes, then the rest is read.
        child.signalGroup(SIGKILL);
        readAvailable(DRAIN_LIMIT);
    } catch (const ProtocolError& e) {
        return killed(
            WorkerRun::Ending::Garbled,
            QStringLiteral("The worker process wrote garbage: %1").arg(QString::fromUtf8(e.what())));
    }
    const Exit exit = child.finish();
    if (stopDeadline) {
        return {WorkerRun::Ending::Aborted, QStringLiteral("Conversion interrupted."), pid};
    }
    if (!ended || !splitter.pending().empty()) {
        return {WorkerRun::Ending::Crashed,
                QStringLiteral("The conversion ended without a result: %1.").arg(exitText(exit)), pid};
    }
    if (exit.signalled || exit.value != 0) {
        return {WorkerRun::Ending::ExitedBadly,
                QStringLiteral("The conversion failed: %1.").arg(exitText(exit)), pid};
    }
    return {WorkerRun::Ending::Completed, {}, pid};
}

}  // namespace ikm

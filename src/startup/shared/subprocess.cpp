/*
 * Starts a child with posix_spawnp and pipes set up as RunOptions asks, feeds its input, captures
 * its output and collects its exit status. The constructor spawns; wait() then runs pump() until
 * the child's pipes are closed, and reap() for the status, before it turns limits and failures
 * into exceptions. pump() and reap() belong to the waiting thread, while kill() may come from
 * another one: it signals under reapMutex, sets `killed` and writes to a wake pipe that ends
 * pump()'s poll. A passed deadline or capture limit takes the same killing path through killFor().
 * subprocess_run ties all this to a stop token.
 */
#include "startup/shared/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "startup/shared/utf8.h"

extern char** environ;

namespace ikm {

namespace {

// Resetting to -1 makes a second close harmless and marks the stream as finished: pump() polls
// just the descriptors that are not negative.
void closeFd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        std::array<int, 2> fds{};
        // O_CLOEXEC keeps both ends out of other programs this process starts. An inherited write
        // end would hold the pipe open, and its reader would wait for an end of file that does not
        // come. The dup2 actions give the child copies without the flag.
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// posix_spawn's C handles with their release functions.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

std::string joinCommand(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& arg : command) {
        if (!text.empty()) {
            text += ' ';
        }
        text += arg;
    }
    return text;
}

enum class ReadState { Open, Closed, Full };

// Reads what is available now, at most `room` bytes; Closed at end of file or on a hard error,
// Full when `room` bytes were taken and the stream may hold more.
ReadState readAvailable(int fd, std::string& sink, std::size_t room = SIZE_MAX) {
    std::array<char, 65536> buffer{};
    for (;;) {
        // Checked before reading, because a read of 0 bytes returns 0 and would pass for end of
        // file.
        if (room == 0) {
            return ReadState::Full;
        }
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), room));
        if (n > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(n));
            room -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadState::Open;
        }
        return ReadState::Closed;
    }
}

// Writes without letting SIGPIPE end this process when the child closed its input early:
// the signal is blocked for this thread and a pending one is consumed.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    // The calls below may change errno, and pump() needs write's own value to tell a full pipe
    // from a closed one.
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        // EPIPE leaves a SIGPIPE pending for this thread. It is taken here with a zero timeout,
        // before the old mask returns, since unblocking it would deliver it.
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// A terminal's Ctrl-C, or a GUI's SIGTERM to the process group, reaches the child and this
// process at once. When the child died of such a signal, the caller's stop is given a moment to
// arrive, so that the job reports an interruption rather than the tool's failure.
void awaitStopAfterGroupSignal(const std::stop_token& stop, int status) {
    if (!stop.stop_possible() || stop.stop_requested()) {
        return;
    }
    if (status != 128 + SIGINT && status != 128 + SIGTERM && status != 128 + SIGHUP) {
        return;
    }
    std::mutex m;
    std::condition_variable_any arrived;
    std::unique_lock lock(m);
    // The predicate stays false, so the wait ends in two ways: the stop is requested, or two
    // seconds have passed.
    arrived.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
}

// Maps a wait status to the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A
// program that itself exits with 137 looks the same.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return status;
}

}  // namespace

struct ChildProcess::Impl {
    RunOptions options;
    std::vector<std::string> command;
    // Stays above 0 once the spawn has succeeded; signal() does nothing for other values.
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;
    // The wake pipe: signal() writes a byte, pump() polls the other end. The byte is not read, so
    // a kill that comes before poll starts still wakes it.
    int wakeRead = -1;
    int wakeWrite = -1;
    // How much of options.input has been written; a short write resumes from here.
    std::size_t inputPos = 0;
    std::mutex reapMutex;  // guards `reaped` against a kill of a recycled pid
    bool reaped = false;
    std::atomic<bool> killed{false};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<ProcessLimitExceeded::Kind> limitHit;  // written by the waiting thread only
    // Set once by wait(), before it throws for a limit or a status, so later calls reach the same
    // outcome without pumping or reaping again.
    std::optional<RunResult> result;

    ~Impl() {
        closeFd(outFd);
        closeFd(errFd);
        closeFd(inFd);
        closeFd(wakeRead);
        closeFd(wakeWrite);
    }

    void pump(RunResult& r);
    int reap();
    void killFor(ProcessLimitExceeded::Kind kind);
    bool pastDeadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
    // Milliseconds to the deadline for poll(), -1 without one.
    int pollTimeout() const;
    // Bytes the captured streams may still take: one past the limit marks it as exceeded.
    std::size_t room(const RunResult& r) const;
    void signal() noexcept;
};

// The first limit hit is the one reported; a later one kills again but leaves the kind alone.
// Takes reapMutex itself, so it must not be called with that lock held.
void ChildProcess::Impl::killFor(ProcessLimitExceeded::Kind kind) {
    if (!limitHit) {
        limitHit = kind;
    }
    std::lock_guard lock(reapMutex);
    signal();
}

// The caller holds reapMutex, which keeps `reaped` from changing between the test and the kill.
// `killed` is set before the byte is written, so that pump(), once woken, sees it.
void ChildProcess::Impl::signal() noexcept {
    if (!reaped && pid > 0) {
        // The group exists as long as its leader is not reaped, so its id is still ours.
        ::kill(options.processGroup ? -pid : pid, SIGKILL);
        killed = true;
        const char byte = 'k';
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    }
}

int ChildProcess::Impl::pollTimeout() const {
    if (!deadline) {
        return -1;
    }
    // Rounded up: with 0.4 ms left poll gets 1, not 0, which would spin until the deadline. A
    // passed deadline gives 0. The upper bound, 2^30 ms or about 12 days, fits an int; if poll
    // ends there early, pump() finds the deadline not reached and polls again.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

std::size_t ChildProcess::Impl::room(const RunResult& r) const {
    if (options.captureLimit == 0) {
        return SIZE_MAX;
    }
    const std::size_t used = r.out.size() + r.err.size();
    // With a limit of 10 and 4 bytes held this gives 7, so 11 can be stored. Exactly 10 bytes are
    // within the limit; the 11th makes the next call return 0, which pump() takes as exceeded.
    return used > options.captureLimit ? 0 : options.captureLimit + 1 - used;
}

// Serves all pipes in one loop, because a child blocked on a full output pipe stops reading its
// input, and the two processes would then wait for each other. Returns when the child's pipes are
// closed, after a kill, or when poll fails.
void ChildProcess::Impl::pump(RunResult& r) {
    const std::string& input = options.input ? *options.input : std::string();
    for (;;) {
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        const auto add = [&](int fd, short events) {
            if (fd >= 0) {
                fds[count++] = pollfd{fd, events, 0};
            }
        };
        add(outFd, POLLIN);
        add(errFd, POLLIN);
        add(inFd, POLLOUT);
        // Tested before the wake pipe is added: that one stays open, and counting it would keep
        // the loop going after the child's streams have ended.
        if (count == 0) {
            return;
        }
        add(wakeRead, POLLIN);
        const int ready = ::poll(fds.data(), count, pollTimeout());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0 && pastDeadline()) {
            killFor(ProcessLimitExceeded::Kind::Timeout);
        }
        for (nfds_t i = 0; i < count; ++i) {
            const pollfd& p = fds[i];
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == outFd || p.fd == errFd) {
                // A reference to the member, so that closeFd() also takes the stream out of the
                // next round. A hang-up without data comes here too: the read then reports end of
                // file.
                int& fd = p.fd == outFd ? outFd : errFd;
                std::string& sink = p.fd == outFd || options.stderrToStdout ? r.out : r.err;
                const ReadState state = readAvailable(fd, sink, room(r));
                if (state == ReadState::Closed) {
                    closeFd(fd);
                } else if (state == ReadState::Full && room(r) == 0) {
                    killFor(ProcessLimitExceeded::Kind::Output);
                }
            } else if (p.fd == inFd) {
                if ((p.revents & (POLLERR | POLLHUP)) != 0) {
                    closeFd(inFd);
                    continue;
                }
                // At most 64 KiB a round, so that output is read in between. If each write takes
                // all it is offered, 150000 bytes go as 65536, 65536 and 18928.
                const std::size_t chunk = std::min<std::size_t>(input.size() - inputPos, 65536);
                const ssize_t n = writeNoSigpipe(inFd, input.data() + inputPos, chunk);
                if (n > 0) {
                    inputPos += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    closeFd(inFd);  // the child does not want more input
                }
                // Closing the pipe is what tells the child that its input has ended.
                if (inputPos >= input.size()) {
                    closeFd(inFd);
                }
            }
        }
        // Checked again after the streams are served: with a child that keeps writing, poll keeps
        // returning ready descriptors and the timeout case above is not reached.
        if (!killed.load() && pastDeadline()) {
            killFor(ProcessLimitExceeded::Kind::Timeout);
        }
        if (killed.load()) {
            // A killed child may have left grandchildren holding the pipes open: take what
            // is already there and stop listening.
            if (outFd >= 0) {
                readAvailable(outFd, r.out, room(r));
            }
            if (errFd >= 0) {
                readAvailable(errFd, options.stderrToStdout ? r.out : r.err, room(r));
            }
            closeFd(outFd);
            closeFd(errFd);
            closeFd(inFd);
            return;
        }
    }
}

int ChildProcess::Impl::reap() {
    // Wait without reaping first, so that kill() never signals a pid the system may have
    // given to another process in the meantime.
    siginfo_t info{};
    if (deadline) {
        // The child may run on after closing its output: look until the deadline, then kill.
        for (;;) {
            // Cleared each time, since si_pid staying 0 is how waitid with WNOHANG shows that the
            // child still runs.
            info = {};
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
            if (rc != 0 && errno == EINTR) {
                continue;
            }
            if (rc != 0 || info.si_pid != 0) {
                break;
            }
            if (pastDeadline() && !killed.load()) {
                killFor(ProcessLimitExceeded::Kind::Timeout);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Blocks until the child has ended but, through WNOWAIT, leaves it unreaped, so its pid stays
    // reserved. The lock is not held here, so kill() can still get through.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The child has already ended, so waitpid returns at once and the lock is held briefly.
    // Reaping and setting `reaped` under it leaves no gap in which signal() could use a freed pid.
    std::lock_guard lock(reapMutex);
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    reaped = true;
    return rc == pid ? decodeStatus(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, const RunOptions& options)
    : impl_(std::make_unique<Impl>()) {
    if (command.empty()) {
        throw ProgramNotFound("No program given");
    }
    impl_->options = options;
    impl_->command = command;
    if (options.cwd) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*options.cwd, ec)) {
            // Checked here so that a spawn failure can only mean the program.
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "Working folder " + options.cwd->string());
        }
    }

    FileActions actions;
    posix_spawn_file_actions_t* fa = &actions.fa;
    std::optional<Pipe> in;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    int devNull = -1;
    if (options.input) {
        in.emplace();
        posix_spawn_file_actions_adddup2(fa, in->read, STDIN_FILENO);
    } else {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) {
            throw std::system_error(errno, std::generic_category(), "/dev/null");
        }
        posix_spawn_file_actions_adddup2(fa, devNull, STDIN_FILENO);
    }
    if (options.captureStdout) {
        out.emplace();
        posix_spawn_file_actions_adddup2(fa, out->write, STDOUT_FILENO);
    }
    if (options.stderrToStdout) {
        // Must come after the stdout action: it copies whatever standard output is by then, the
        // capture pipe or the inherited one. No separate error pipe is made in this case.
        posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
    } else if (options.captureStderr) {
        err.emplace();
        posix_spawn_file_actions_adddup2(fa, err->write, STDERR_FILENO);
    }
    if (options.cwd) {
        // Runs in the child before the exec, so a relative program path holding a '/' is taken
        // from cwd.
        posix_spawn_file_actions_addchdir_np(fa, options.cwd->c_str());
    }

    // The child starts with default signal handling and no blocked signals, whatever
    // this process changed for itself.
    SpawnAttr attr;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.processGroup) {
        // Group 0 means a new group numbered like the child's pid, which is why signal() can
        // address it as -pid.
        posix_spawnattr_setpgroup(&attr.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // Made before the spawn, so that a failure here leaves no child behind.
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC) != 0) {
        const int e = errno;
        closeFd(devNull);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    impl_->wakeRead = wake[0];
    impl_->wakeWrite = wake[1];
    // kill() must not hang on a full wake pipe; a lost byte does no harm, as those already there
    // wake the poll.
    setNonBlocking(impl_->wakeWrite);
    if (options.timeout) {
        impl_->deadline = std::chrono::steady_clock::now() + *options.timeout;
    }

    // glibc reports a failed exec as the return value (the child is gone by then).
    const int rc = ::posix_spawnp(&impl_->pid, argv[0], fa, &attr.attr, argv.data(), environ);
    closeFd(devNull);
    if (rc != 0) {
        impl_->pid = -1;
        // Nothing to signal or wait for. The exception leaves the constructor, so ~ChildProcess
        // does not run; Impl and the Pipe objects close the descriptors.
        impl_->reaped = true;
        throw ProgramNotFound("Cannot run " + command[0] + ": " + std::strerror(rc));
    }
    if (in) {
        // The child's ends are closed here: a write end kept open would hide the end of its
        // output, a read end that it stopped reading. The swap hands our end to Impl and leaves -1
        // in the Pipe, whose destructor then skips it.
        closeFd(in->read);
        std::swap(impl_->inFd, in->write);
        setNonBlocking(impl_->inFd);
        if (options.input->empty()) {
            closeFd(impl_->inFd);
        }
    }
    if (out) {
        closeFd(out->write);
        std::swap(impl_->outFd, out->read);
        setNonBlocking(impl_->outFd);
    }
    if (err) {
        closeFd(err->write);
        std::swap(impl_->errFd, err->read);
        setNonBlocking(impl_->errFd);
    }
}

// Covers a child that was not waited for and a wait() that threw before it had a result. Killing
// first keeps pump() and reap() from waiting for the child's normal end.
ChildProcess::~ChildProcess() {
    if (impl_ && !impl_->result && !impl_->reaped) {
        kill();
        try {
            RunResult ignored;
            impl_->pump(ignored);
            impl_->reap();
        } catch (...) {
        }
    }
}

RunResult ChildProcess::wait() {
    if (!impl_->result) {
        RunResult r;
        impl_->pump(r);
        r.status = impl_->reap();
        // After our own kill there is no outside signal to explain, so the grace period is
        // skipped.
        if (!impl_->killed) {
            awaitStopAfterGroupSignal(impl_->options.stop, r.status);
        }
        // Filtered once all is collected, so a character split between two reads survives. The
        // capture limit thus counts raw bytes, before any are dropped.
        if (impl_->options.text) {
            r.out = dropInvalidUtf8(r.out);
            r.err = dropInvalidUtf8(r.err);
        }
        impl_->result = std::move(r);
    }
    // Comes before the `check` test: a child killed for a limit usually has status 137 and would
    // otherwise be reported as an ordinary failure.
    if (impl_->limitHit) {
        const bool time = *impl_->limitHit == ProcessLimitExceeded::Kind::Timeout;
        throw ProcessLimitExceeded(
            "Command '" + joinCommand(impl_->command) + "' " +
                (time ? "ran longer than " + std::to_string(impl_->options.timeout->count()) + " ms"
                      : "wrote more than " + std::to_string(impl_->options.captureLimit) + " bytes") +
                "; it was killed.",
            *impl_->limitHit);
    }
    if (impl_->options.check && impl_->result->status != 0) {
        throw ProcessFailed("Command '" + joinCommand(impl_->command) + "' returned non-zero exit status " +
                                std::to_string(impl_->result->status) + ".",
                            impl_->result->status);
    }
    return *impl_->result;
}

void ChildProcess::kill() noexcept {
    try {
        std::lock_guard lock(impl_->reapMutex);
        impl_->signal();
    } catch (...) {
    }
}

RunResult subprocess_run(const std::vector<std::string>& command, const RunOptions& options) {
    ChildProcess child(command, options);
    // If stop was already requested, the callback runs right here and kills the child before
    // wait(). Declared after `child`, it is destroyed first, and its destructor waits for a
    // callback running on another thread, so kill() does not meet a destroyed object.
    const std::stop_callback killOnStop(options.stop, [&child] { child.kill(); });
    return child.wait();
}

std::string dropInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence seq = readUtf8(bytes, i);
        if (seq.valid) {
            out.append(bytes.substr(i, seq.length));
        }
        // Advances past valid and invalid sequences alike; the loop relies on a length of at least
        // 1.
        i += seq.length;
    }
    return out;
}

std::string pathArgument(const std::filesystem::path& p) {
    std::string text = p.string();
    // "-o.jpg" becomes "./-o.jpg"; "/a/-b" and an empty path stay as they are.
    if (text.starts_with("-")) {
        text.insert(0, "./");
    }
    return text;
}

}  // namespace ikm

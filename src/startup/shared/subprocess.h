#pragma once
// Running outside programs: always an argument list, never a shell.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// The program could not be started (not found on PATH, not executable).
class ProgramNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A non-zero exit status when the caller asked for `check`.
class ProcessFailed : public std::runtime_error {
public:
    ProcessFailed(const std::string& what, int status) : std::runtime_error(what), status(status) {}
    int status;
};

// A run passed its deadline or its capture limit: the child (its process group, when it leads
// one) was killed.
class ProcessLimitExceeded : public std::runtime_error {
public:
    enum class Kind { Timeout, Output };
    ProcessLimitExceeded(const std::string& what, Kind kind) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

struct RunOptions {
    bool captureStdout = false;
    bool captureStderr = false;
    bool stderrToStdout = false;               // join standard error into standard output
    std::optional<std::filesystem::path> cwd;  // working folder
    bool text = false;                         // decode as UTF-8, undecodable bytes dropped
    bool check = false;                        // throw ProcessFailed on a non-zero status
    std::optional<std::string> input;          // bytes fed to standard input (else /dev/null)
    // subprocess_run kills the child when stop is requested. A child that dies of SIGINT,
    // SIGTERM or SIGHUP (sent to the whole process group) makes wait() give this stop up to
    // two seconds to arrive before it returns.
    std::stop_token stop;
    // Deadline from the start; past it the child is killed and wait() throws ProcessLimitExceeded.
    std::optional<std::chrono::milliseconds> timeout;
    // Most bytes captured from both streams together (0: no limit); one more and the child is
    // killed and wait() throws ProcessLimitExceeded. Memory stays within the limit plus a buffer.
    std::size_t captureLimit = 0;
    // The child leads a new process group, and every kill goes to the whole group, so that
    // helpers it starts end with it.
    bool processGroup = false;
};
// Without capture the child writes to this process's own standard output and error.
// Output bytes are kept as they are (no newline translation), also with `text`.

struct RunResult {
    int status = 0;   // exit status; 128 + signal number when killed by a signal
    std::string out;  // captured standard output (with standard error when joined)
    std::string err;  // captured standard error
};

// Runs command (program first, looked up on PATH unless it holds a '/'), waits for it.
// Throws ProgramNotFound when it cannot start, std::system_error when `cwd` is not a folder,
// ProcessLimitExceeded past the timeout or the capture limit, ProcessFailed for a non-zero
// status with `check`.
RunResult subprocess_run(const std::vector<std::string>& command, const RunOptions& options = {});

// A running child process that is always waited for or killed when the object ends.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& command, const RunOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the end, collecting the captured output; later calls return the same result.
    // Throws ProcessLimitExceeded (on every call) when the run passed a limit of its options.
    // Call from one thread only.
    RunResult wait();
    // Kills the process (SIGKILL; its group with `processGroup`) if it still runs; safe from
    // another thread while wait() runs.
    void kill() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Drops bytes that do not form valid UTF-8.
std::string dropInvalidUtf8(std::string_view bytes);

// A path as a command argument that no program can take for an option: a relative path
// beginning with "-" gets a leading "./".
std::string pathArgument(const std::filesystem::path& p);

}  // namespace ikm

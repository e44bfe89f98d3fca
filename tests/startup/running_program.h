#pragma once
// One of our programs running while the test acts on it: in a process group of its own (as a
// terminal's foreground job is), with its output read as it comes, so that a test can wait for
// a line, send signals to the program or to its whole group, and write to or close its input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"

namespace ikm::test {

struct Ended {
    bool exited = false;  // ended by exit (not by a signal)
    int code = -1;        // exit status, or the signal's number when not `exited`
};

class RunningProgram {
public:
    // Starts bin/<name> (or the program at a path holding a "/") with env added to the
    // environment; standard input is a pipe the test holds (see input(), closeInput()).
    RunningProgram(const std::string& name, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> command{"env"};
        for (const auto& [k, v] : env) {
            command.push_back(k + "=" + v);
        }
        command.push_back(
            name.find('/') != std::string::npos ? name : (fs::path(IKM_BINARY_DIR) / "bin" / name).string());
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);  // also here: the test may signal the group at once
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        outFd_ = out[0];
        struct stat st {};
        ::fstat(outFd_, &st);
        outInode_ = st.st_ino;
        errFd_ = err[0];
        readers_.emplace_back([this] { pump(outFd_, out_); });
        readers_.emplace_back([this] { pump(errFd_, err_); });
    }
    ~RunningProgram() {
        if (!ended_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
        closeInput();
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    // The inode of the pipe on the program's standard output.
    ino_t outputPipe() const { return outInode_; }

    // Writes to standard input; false when the program no longer reads it.
    bool input(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    // Stops reading standard output and closes its pipe (within a tenth of a second): the
    // program's next write there fails.
    void closeOutput() {
        const std::lock_guard lock(m_);
        outClosed_ = true;
    }

    // Waits until standard output holds text; false after the timeout or when the output ended.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(m_);
        return grew_.wait_for(lock, timeout, [&] {
            return out_.find(text) != std::string::npos || outDone_;
        }) && out_.find(text) != std::string::npos;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    void signalGroup(int sig) const { ::kill(-pid_, sig); }
    // Waits until no process of the program's group is left (a killed group's members hold its
    // locks until they are gone); false after the timeout.
    bool waitForGroupGone(std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (::kill(-pid_, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Waits for the end (killing the group after the timeout) and for both outputs to close.
    Ended wait(std::chrono::seconds timeout = std::chrono::seconds(120)) {
        if (!ended_) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(-pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ended_ = Ended{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
            processEnded_ = true;
            for (std::thread& t : readers_) {
                t.join();
            }
            readers_.clear();
            if (outFd_ >= 0) {
                ::close(outFd_);
            }
            ::close(errFd_);
        }
        return *ended_;
    }
    std::string out() const {
        const std::lock_guard lock(m_);
        return out_;
    }
    std::string err() const {
        const std::lock_guard lock(m_);
        return err_;
    }

private:
    // Reads until the end of the output; a grandchild that keeps the pipe open past the
    // program's end is given up on when the program has ended (the test then sees it).
    void pump(int fd, std::string& into) {
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            {
                const std::lock_guard lock(m_);
                if (&into == &out_ && outClosed_) {
                    break;
                }
            }
            if (ready == 0) {
                if (processEnded_) {
                    break;
                }
                continue;
            }
            if (ready < 0) {
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            const std::lock_guard lock(m_);
            into.append(buffer, static_cast<std::size_t>(n));
            grew_.notify_all();
        }
        const std::lock_guard lock(m_);
        if (&into == &out_) {
            outDone_ = true;
            if (outClosed_) {
                ::close(fd);
                outFd_ = -1;
            }
        }
        grew_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    ino_t outInode_ = 0;
    mutable std::mutex m_;
    std::condition_variable grew_;
    std::string out_;
    std::string err_;
    bool outDone_ = false;
    bool outClosed_ = false;
    std::atomic<bool> processEnded_{false};
    std::optional<Ended> ended_;
    std::vector<std::thread> readers_;
};

// A folder for one interrupted run: the source below in/, the books into out/, TMPDIR tmp/, and
// bin/ first on PATH (before the test stand-ins) for slow stand-ins of the outside tools.
struct Scene {
    ScratchDir dir;
    Scene() {
        for (const char* sub : {"in", "out", "tmp", "bin"}) {
            fs::create_directories(dir / sub);
        }
    }
    std::map<std::string, std::string> env() const {
        return {{"TMPDIR", (dir / "tmp").string()},
                {"PATH", (dir / "bin").string() + ":" + (fs::path(IKM_BINARY_DIR) / "test-tools").string() +
                             ":" + std::getenv("PATH")}};
    }
    // A stand-in for `tool` that runs the real one, except when one of its arguments matches the
    // shell pattern `slowWhen`: then it lists its open descriptors in the file "fds", writes its
    // process id to the file "started" and sleeps for five minutes.
    void slowTool(const std::string& tool, const fs::path& real, const std::string& slowWhen) const {
        const std::string fds = (dir / "fds").string();
        const std::string started = (dir / "started").string();
        writeFile(dir / "bin" / tool,
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do case \"$a\" in " +
                      slowWhen + ") ls -l /proc/$$/fd > '" + fds + "'; echo $$ > '" + started +
                      ".new'; mv '" + started + ".new' '" + started +
                      "'; exec sleep 300 ;; esac; done\n"
                      "exec '" +
                      real.string() + "' \"$@\"\n");
        fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    }
    // The process id the slow stand-in wrote; 0 when it did not start within a minute.
    int waitForSlowTool() const {
        for (int i = 0; i < 3000; ++i) {
            std::error_code ec;
            if (fs::exists(dir / "started", ec)) {
                return std::stoi(readFile(dir / "started"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // count pages of 1200 x 1577 pixels in folder, as links to one copy of a scan.
    void largePages(const fs::path& folder, int count) const {
        const fs::path page = dir / "page.jpg";
        if (!fs::exists(page)) {
            fs::copy_file(fixture("folders/idpf-page-blanche-images/PageBlanche_Page_005.jpg"), page);
        }
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            fs::create_hard_link(page, folder / ("p" + std::to_string(1000 + i) + ".jpg"));
        }
    }
    std::vector<std::string> sourceFiles() const { return listFiles(dir / "in"); }
    // Reports every entry of TMPDIR (the job removes what it made there).
    void expectTmpEmpty() const {
        for (const fs::directory_entry& e : fs::directory_iterator(dir / "tmp")) {
            ADD_FAILURE() << "left in TMPDIR: " << e.path();
        }
    }
};

}  // namespace ikm::test

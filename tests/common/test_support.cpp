/*
 * Gives the suites scratch folders, guards for the environment and the locale, program runs, small
 * file helpers, a recording reporter and crafted ZIP files. The guards change process-wide state
 * and undo it in their destructors, so they have to be nested like scopes. CommaDecimalLocale
 * builds on the other two: a locale it generates lives in a ScratchDir and is found through a
 * ScopedEnv. Both program runners build their command with programCommand; one hands it to
 * subprocess_run, the other forks by itself to put standard error on a terminal. RecordingReporter
 * keeps its lists behind one mutex.
 */
#include "common/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "startup/shared/subprocess.h"

namespace ikm::test {

ScratchDir::ScratchDir() {
    // mkdtemp writes the final name over the six X's in place, so it needs this writable string,
    // and path_ is set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "ikmtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The calls report into ec instead of throwing, since an exception must not leave a
    // destructor; a folder that cannot be removed stays behind.
    std::error_code ec;
    // Tests may leave read-only files behind; make everything writable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A folder gets its rights here before the next increment descends into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path fixture(const fs::path& rel) { return fs::path(IKM_FIXTURES_DIR) / rel; }

fs::path copyFixture(const fs::path& rel, const fs::path& folder, const std::string& as) {
    const fs::path src = fixture(rel);
    const fs::path dst = folder / (as.empty() ? src.filename() : fs::path(as));
    fs::create_directories(folder);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    // copy_file takes over the permission bits, so the copy of a read-only fixture would be
    // read-only too.
    fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    return dst;
}

namespace {

// An empty string sets the variable to an empty value; only a missing value removes it.
void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    // The value is copied at once, because a later setenv may invalidate the pointer that getenv
    // gave.
    if (const char* old = ::getenv(name_.c_str())) {
        saved_ = old;
    }
}

// Delegating first saves the old value before setOrUnset overwrites it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) {
    setOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() { setOrUnset(name_, saved_); }

namespace {

constexpr const char* COMMA_LOCALE = "de_DE.UTF-8";

// True when the C library now writes one half as "0,5".
bool commaInEffect() {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    return std::string(text) == "0,5";
}

}  // namespace

// setlocale with a null name only asks; its answer is copied because the next call may overwrite
// it. The default-constructed savedCpp_ is a copy of the global C++ locale at this moment.
CommaDecimalLocale::CommaDecimalLocale() : savedC_(std::setlocale(LC_ALL, nullptr)), savedCpp_() {
    // The system's own locale is tried first; localedef runs only when setlocale refuses that
    // name, which leaves the current locale as it was.
    if (std::setlocale(LC_ALL, COMMA_LOCALE) == nullptr) {
        generated_.emplace();
        RunOptions run;
        run.captureStdout = true;
        run.captureStderr = true;
        try {
            const RunResult r = subprocess_run(
                {"localedef", "-i", "de_DE", "-f", "UTF-8", (generated_->path() / COMMA_LOCALE).string()},
                run);
            if (r.status != 0) {
                problem_ = "localedef could not generate " + std::string(COMMA_LOCALE) + ": " + r.err;
            }
        } catch (const ProgramNotFound&) {
            problem_ = "localedef is not installed";
        }
        // With a problem noted, the locale has not been switched yet and active() is false.
        if (!problem_.empty()) {
            return;
        }
        // The C library reads LOCPATH on every setlocale.
        locpath_.emplace("LOCPATH", generated_->path().string());
        if (std::setlocale(LC_ALL, COMMA_LOCALE) == nullptr) {
            problem_ = "the generated " + std::string(COMMA_LOCALE) + " locale cannot be loaded";
            return;
        }
    }
    // Making a named locale global also sets the C library's locale to that name, so both sides
    // agree.
    std::locale::global(std::locale(COMMA_LOCALE));
    if (!commaInEffect()) {
        problem_ = std::string(COMMA_LOCALE) + " does not write a decimal comma";
    }
}

CommaDecimalLocale::~CommaDecimalLocale() {
    // This call may set the C locale as well, so the saved C locale is put back after it. Members
    // then go in reverse order: LOCPATH is restored before the generated folder is removed.
    std::locale::global(savedCpp_);
    std::setlocale(LC_ALL, savedC_.c_str());
}

namespace {

// Our executable through env(1), with the extra variables set.
std::vector<std::string> programCommand(const std::string& name, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) {
    // The result reads like: env KEY=value .../bin/name arg1 arg2. The variables are added to the
    // inherited environment for that program alone.
    std::vector<std::string> command{"env"};
    for (const auto& [k, v] : env) {
        command.push_back(k + "=" + v);
    }
    command.push_back((fs::path(IKM_BINARY_DIR) / "bin" / name).string());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

ProgramResult runProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    const std::vector<std::string> command = programCommand(name, args, env);
    RunOptions options;
    options.captureStdout = true;
    options.captureStderr = true;
    const RunResult r = subprocess_run(command, options);
    return {r.status, r.out, r.err};
}

ProgramResult runProgramOnTerminal(const std::string& name, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
    std::vector<std::string> command = programCommand(name, args, env);
    // The pointers lead into the strings of command, which must not change until the child has
    // called exec.
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // The pipe's own descriptors close on exec, while the child's copy made by dup2 stays open as
    // its standard output.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
        ::dup2(out[1], 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends; otherwise the reads below would not
    // see the end of the output.
    ProgramResult result;
    // Both at once: a full pipe or terminal would stop the program.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // A finished stream gets descriptor -1, which poll ignores, and the loop ends when both are
    // -1.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data sets revents too, so it reaches the read, which then reports
            // the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);  // end of the pipe; EIO on the terminal once the program is gone
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string zipEntry(const fs::path& zip, const fs::path& entry) {
    RunOptions o;
    o.captureStdout = true;
    // The exit status is dropped, so a failed unzip shows only as empty or short output.
    return subprocess_run({"unzip", "-p", zip.string(), entry.generic_string()}, o).out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    // A bare file name has an empty parent path, for which there is nothing to create.
    if (p.has_parent_path()) {
        fs::create_directories(p.parent_path());
    }
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::vector<std::string> listFiles(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that cannot be opened sets ec, so the loop is skipped and the list stays empty.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            out.push_back(fs::relative(it->path(), root).generic_string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void RecordingReporter::consoleLine(const std::string& text) {
    const std::lock_guard lock(m_);
    lines_.push_back(prefix_ + text);
}

void RecordingReporter::progressBarTick(const std::string& text) {
    bool stop = false;
    {
        const std::lock_guard lock(m_);
        ticks_.push_back(isProgressLabel(text) ? prefix_ + text : text);
        // Only "tick" is counted, and equality holds once: with stopTicks_ 2 the second tick stops
        // and the third does not. The count is at least 1 here, so 0 and negative limits do not
        // match.
        stop = text == "tick" && ++tickCount_ == stopTicks_;
    }
    // The stop's callbacks (a pool's terminate) run here, outside the lock.
    if (stop) {
        stop_.request_stop();
    }
}

// The replace flag is ignored: a replacing message is recorded as a further entry.
void RecordingReporter::addMessage(const std::string& text, const std::string& icon, bool) {
    const std::lock_guard lock(m_);
    messages_.push_back(icon + ":" + text);
}

std::vector<std::string> RecordingReporter::lines() const {
    const std::lock_guard lock(m_);
    return lines_;
}

std::vector<std::string> RecordingReporter::ticks() const {
    const std::lock_guard lock(m_);
    return ticks_;
}

std::vector<std::string> RecordingReporter::messages() const {
    const std::lock_guard lock(m_);
    return messages_;
}

namespace {

// Lowest byte first: 20 in two bytes becomes 14 00 in hexadecimal.
void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string craftedZip(int entries, std::size_t realSize, std::uint32_t declaredSize) {
    // gzip's member: 10-byte header (no name from standard input), raw deflate, CRC, size.
    RunOptions o;
    o.captureStdout = true;
    o.input = std::string(realSize, '\0');
    const std::string gz = subprocess_run({"gzip", "-9", "-n", "-c"}, o).out;
    // The header's 10 bytes and the trailer's 8 make 18, the least that the cuts below need.
    if (gz.size() < 18) {
        throw std::runtime_error("gzip gave no data");
    }
    const std::string deflated = gz.substr(10, gz.size() - 18);
    // The trailer's CRC is already little-endian and is copied as it is; the real size after it is
    // left out in favour of declaredSize.
    const std::string crc = gz.substr(gz.size() - 8, 4);
    // Builds both header kinds, whose middle fields agree; the central one has an extra version in
    // front and more fields behind.
    const auto header = [&](std::uint32_t signature, const std::string& name, bool central) {
        std::string h;
        putLittle(h, signature, 4);
        if (central) {
            putLittle(h, 20, 2);  // made by
        }
        putLittle(h, 20, 2);  // needed
        putLittle(h, 0, 2);   // flags
        putLittle(h, 8, 2);   // deflate
        putLittle(h, 0, 4);   // time and date
        h += crc;
        putLittle(h, deflated.size(), 4);
        putLittle(h, declaredSize, 4);
        putLittle(h, name.size(), 2);
        putLittle(h, 0, 2);  // extra
        if (central) {
            putLittle(h, 0, 2);  // comment
            putLittle(h, 0, 2);  // disk
            putLittle(h, 0, 2);  // internal attributes
            putLittle(h, 0, 4);  // external attributes
            putLittle(h, 0, 4);  // every entry at the one local header
        }
        return h + name;
    };
    std::string zip = header(0x04034b50, "page-000.jpg", false) + deflated;
    std::string directory;
    for (int i = 0; i < entries; ++i) {
        std::string name = std::to_string(i);
        // Pads to three digits: 7 becomes page-007.jpg, while 1000 gets no zeros. Entry 0 has the
        // local header's name.
        name = "page-" + std::string(3 - std::min<std::size_t>(3, name.size()), '0') + name + ".jpg";
        directory += header(0x02014b50, name, true);
    }
    const std::size_t directoryOffset = zip.size();
    zip += directory;
    putLittle(zip, 0x06054b50, 4);
    putLittle(zip, 0, 4);  // disks
    // The entry count is written twice in two bytes, so it must stay below 65536.
    putLittle(zip, static_cast<std::uint64_t>(entries), 2);
    putLittle(zip, static_cast<std::uint64_t>(entries), 2);
    putLittle(zip, directory.size(), 4);
    putLittle(zip, directoryOffset, 4);
    putLittle(zip, 0, 2);
    return zip;
}

}  // namespace ikm::test

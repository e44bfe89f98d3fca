#pragma once
// What a killed run leaves behind, for sweep tests.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "startup/shared/temp_folder.h"

namespace ikm::test {

// A temporary folder of ours in parent whose creator is gone: a child process makes it and ends
// without running its destructors, as a killed run does. Throws std::runtime_error when the
// child made none.
inline std::filesystem::path killedRunsTempFolder(const std::filesystem::path& parent,
                                                  const std::string& prefix = TEMP_PREFIX) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        try {
            const TempFolder folder(parent, prefix);
            const std::string path = folder.path().string();
            [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], path.data(), path.size());
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(pipeFds[1]);
    std::string path;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        path.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        path.empty()) {
        throw std::runtime_error("no folder made in " + parent.string());
    }
    return path;
}

}  // namespace ikm::test

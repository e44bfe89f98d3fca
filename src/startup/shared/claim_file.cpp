#include "startup/shared/claim_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace ikm {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

// The mode a new file of this process gets (0666 less the umask), read without changing the
// umask, which is shared by all threads.
fs::perms newFileMode() {
    unsigned mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = value;
                break;
            }
        }
        std::fclose(status);
    }
    return static_cast<fs::perms>(0666 & ~mask);
}

// A file of ours that is removed when the object ends unless it was moved into place.
class PartFile {
public:
    explicit PartFile(const fs::path& folder) {
        std::string name = (folder / (partFilePrefix(::getpid()) + "XXXXXX")).string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            fail("Cannot write into the folder", folder, errno);
        }
        ::close(fd);
        path_ = name;
    }
    ~PartFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    const fs::path& path() const { return path_; }
    void placed() { path_.clear(); }

private:
    fs::path path_;
};

// 0 when moved, EEXIST when the name is taken, another errno on failure.
int moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // File systems without the flag: a hard link fails with EEXIST as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

fs::path placeAsNewFile(const fs::path& from, const NameCandidate& candidate,
                        const CompanionName& companion) {
    const fs::path first = candidate(0);
    PartFile part(first.parent_path().empty() ? fs::path(".") : first.parent_path());
    // The private file is ours, so renaming onto it replaces nothing of anyone else's.
    std::error_code moved;
    fs::rename(from, part.path(), moved);
    if (moved) {
        fs::copy_file(from, part.path(), fs::copy_options::overwrite_existing);
        std::error_code ignored;
        fs::remove(from, ignored);
    }
    // The private name was made owner-only; the book gets what any new file would.
    fs::permissions(part.path(), newFileMode());
    for (unsigned n = 0;; ++n) {
        const fs::path name = n == 0 ? first : candidate(n);
        const fs::path second = companion ? companion(name) : fs::path();
        if (!second.empty() && !createNewFile(second)) {
            continue;
        }
        const int error = moveWithoutReplacing(part.path(), name);
        if (error == 0) {
            part.placed();
            return name;
        }
        if (!second.empty()) {
            ::unlink(second.c_str());
        }
        if (error != EEXIST) {
            fail("Cannot write the file", name, error);
        }
    }
}

std::string partFilePrefix(long processId) { return ".ikm-part-" + std::to_string(processId) + "-"; }

bool createNewFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        fail("Cannot create the file", file, errno);
    }
    ::close(fd);
    return true;
}

}  // namespace ikm

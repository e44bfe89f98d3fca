/*
 * Tests a folder by really creating a file in it: an unnamed one first, then, where that kind is
 * unsupported, a named one that is unlinked at once.
 */
#include "startup/shared/write_probe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace ikm {

int newFileError(const std::filesystem::path& folder, const std::string& fallbackPrefix) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system without them.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
        return errno;
    }
    // mkostemp writes the chosen name over the six X's, so probe afterwards holds the path to
    // unlink.
    std::string probe = (folder / (fallbackPrefix + "XXXXXX")).string();
    const int named = ::mkostemp(probe.data(), O_CLOEXEC);
    if (named < 0) {
        return errno;
    }
    ::close(named);
    ::unlink(probe.c_str());
    return 0;
}

}  // namespace ikm

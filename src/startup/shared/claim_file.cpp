#include "startup/shared/claim_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "startup/shared/interim_journal.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

int errorOf(int rc) { return rc == 0 ? 0 : errno; }

// The mode a new file of this process gets (0666 less the umask), read without changing the
// umask, which is shared by all threads.
unsigned newFileMode() {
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
    return 0666 & ~mask;
}

// Makes `file` an empty file of ours: 0, EEXIST when the name is taken, or another errno.
int claimEmpty(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// claimEmpty, and with interim the claim recorded there before anything else is done with it;
// a claim that cannot be recorded is taken back.
int claimCompanion(const fs::path& file, InterimJournal* interim) {
    if (interim == nullptr) {
        return claimEmpty(file);
    }
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return errno;
    }
    try {
        interim->add(file, identityOf(fd.get()));
    } catch (const std::system_error& e) {
        ::unlink(file.c_str());
        return e.code().value() != 0 ? e.code().value() : EIO;
    }
    return 0;
}

bool unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// 0 when moved, EEXIST when the name is taken, another errno on failure.
int moveWithoutReplacing(const fs::path& from, const fs::path& to, const PlacingCalls& calls) {
    int error = calls.renameNoReplace(from, to);
    if (!unsupported(error)) {
        return error;
    }
    // File systems without the flag: a hard link fails with EEXIST as well.
    error = calls.hardLink(from, to);
    if (error == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (error != EPERM && !unsupported(error)) {
        return error;
    }
    // Nor hard links (FAT): the name is claimed as an empty file of ours, which the rename then
    // replaces; nothing of anyone else's can be in its place.
    if ((error = claimEmpty(to)) != 0) {
        return error;
    }
    error = calls.rename(from, to);
    if (error != 0) {
        ::unlink(to.c_str());
    }
    return error;
}

// Some file systems refuse fsync on a folder; the rename itself has happened either way.
void syncFolder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// "Book" and ".cbz" of "Book.cbz"; a Kobo book keeps its ".kepub.epub" whole.
std::pair<std::string, std::string> stemAndExtension(const fs::path& file) {
    const std::string name = file.filename().string();
    constexpr std::string_view KEPUB = ".kepub.epub";
    if (name.size() > KEPUB.size() && name.ends_with(KEPUB)) {
        return {name.substr(0, name.size() - KEPUB.size()), std::string(KEPUB)};
    }
    return {file.stem().string(), file.extension().string()};
}

// Cuts text to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// The book, whole in `part`, could not take the name `wanted`: it is kept under a clearly named
// file of its own beside the wanted name or, when even that cannot be made, in the staging
// folder, which then no sweep takes. Throws UnplacedBook saying where.
[[noreturn]] void keepUnplaced(TempFolder& stage, const fs::path& part, const fs::path& folder,
                               const fs::path& wanted, int error, const PlacingCalls& calls) {
    const std::error_code cause(error, std::generic_category());
    auto [stem, extension] = stemAndExtension(wanted);
    const std::string tail = " (unplaced XXXXXX)" + extension;
    constexpr std::size_t NAME_MAX_BYTES = 255;
    stem = cutUtf8(stem, NAME_MAX_BYTES > tail.size() ? NAME_MAX_BYTES - tail.size() : 0);
    std::string kept = (folder / (stem + tail)).string();
    const int fd = ::mkostemps(kept.data(), static_cast<int>(1 + extension.size()), O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        if (calls.rename(part, kept) == 0) {
            syncFolder(folder);
            throw UnplacedBook(wanted, kept, cause);
        }
        ::unlink(kept.c_str());
    }
    stage.disown();
    throw UnplacedBook(wanted, part, cause);
}

}  // namespace

PlacingCalls systemPlacingCalls() {
    return PlacingCalls{
        [](const fs::path& from, const fs::path& to) {
            return errorOf(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
        },
        [](const fs::path& from, const fs::path& to) { return errorOf(::link(from.c_str(), to.c_str())); },
        [](const fs::path& from, const fs::path& to) { return errorOf(::rename(from.c_str(), to.c_str())); },
        [](int fd, unsigned mode) { return errorOf(::fchmod(fd, static_cast<mode_t>(mode))); },
    };
}

UnplacedBook::UnplacedBook(const fs::path& wanted, const fs::path& kept, std::error_code error)
    : fs::filesystem_error("The book could not be saved", wanted, kept, error),
      message_("The book could not be saved as " + wanted.string() + " (" + error.message() +
               "); it is kept as " + kept.string()) {}

fs::path placeAsNewFile(const fs::path& from, const NameCandidate& candidate, const CompanionName& companion,
                        const PlacingCalls& calls, InterimJournal* interim) {
    const fs::path first = candidate(0);
    const fs::path folder = first.parent_path().empty() ? fs::path(".") : first.parent_path();
    // The book waits for its name in a locked folder of ours: if this process is killed, the
    // next sweep of the folder takes what it left.
    std::optional<TempFolder> stage;
    try {
        stage.emplace(folder, BOOK_STAGING_PREFIX);
    } catch (const std::system_error& e) {
        throw fs::filesystem_error("Cannot write into the folder", folder, e.code());
    }
    const fs::path part = stage->path() / ("book" + stemAndExtension(first).second);
    bool copied = false;
    if (::rename(from.c_str(), part.c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(from, part, ec);
        if (ec) {
            throw fs::filesystem_error("Cannot copy the file into the folder", from, folder, ec);
        }
        copied = true;
    }

    // The book is whole: from here on a failure keeps it.
    fs::path wanted = first;
    int error = 0;
    try {
        const UniqueFd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            error = errno;
        } else if ((error = calls.setMode(fd.get(), newFileMode())) == 0 && ::fsync(fd.get()) != 0) {
            error = errno;  // the book may not be on disk: not under its name then
        }
        // Every way of moving it keeps the inode.
        const std::optional<FileIdentity> book =
            error == 0 && interim != nullptr ? std::optional(identityOf(fd.get())) : std::nullopt;
        for (unsigned n = 0; error == 0; ++n) {
            wanted = n == 0 ? first : candidate(n);
            const fs::path second = companion ? companion(wanted) : fs::path();
            if (!second.empty()) {
                const int claimed = claimCompanion(second, interim);
                if (claimed == EEXIST) {
                    continue;
                }
                if (claimed != 0) {
                    error = claimed;
                    break;
                }
            }
            // Recorded before it has the name: a kill at any moment leaves nothing unrecorded.
            int moved = 0;
            if (book) {
                try {
                    interim->add(wanted, *book);
                } catch (const std::system_error& e) {
                    moved = e.code().value() != 0 ? e.code().value() : EIO;
                }
            }
            if (moved == 0) {
                moved = moveWithoutReplacing(part, wanted, calls);
            }
            if (moved == 0) {
                syncFolder(folder);
                if (copied) {
                    std::error_code ignored;
                    fs::remove(from, ignored);
                }
                return wanted;
            }
            if (!second.empty()) {
                ::unlink(second.c_str());
            }
            if (interim != nullptr) {
                interim->dropNoThrow({wanted, second});
            }
            if (moved != EEXIST) {
                error = moved;
            }
        }
    } catch (const std::system_error& e) {  // a candidate could not be made
        error = e.code().value() != 0 ? e.code().value() : EIO;
    } catch (const std::exception&) {
        error = EIO;
    }
    keepUnplaced(*stage, part, folder, wanted, error, calls);
}

bool createNewFile(const fs::path& file) {
    const int error = claimEmpty(file);
    if (error == EEXIST) {
        return false;
    }
    if (error != 0) {
        fail("Cannot create the file", file, error);
    }
    return true;
}

}  // namespace ikm

#include "startup/shared/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "startup/shared/file_tree.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace {

constexpr std::string_view MARKER_HEADER = "ikm-owner 1";
constexpr std::size_t TEMP_NAME_TAIL = 6;
constexpr off_t MARKER_MAX_BYTES = 1024;
// The marker's private name while it is written where no unnamed file can be made.
constexpr const char* MARKER_DRAFT = ".ikm-owner.new";

std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
        return "unknown";
    }
    return buffer;
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? std::string("unknown") : id;
}

bool isDecimal(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::optional<std::map<std::string, std::string>> parseMarker(std::string_view text) {
    std::map<std::string, std::string> fields;
    bool first = true;
    while (!text.empty()) {
        const std::size_t cut = text.find('\n');
        if (cut == std::string_view::npos) {
            return std::nullopt;  // every line ends: a cut-off marker is not one
        }
        const std::string_view line = text.substr(0, cut);
        text.remove_prefix(cut + 1);
        if (first) {
            if (line != MARKER_HEADER) {
                return std::nullopt;
            }
            first = false;
            continue;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) {
            return std::nullopt;
        }
        if (!fields.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1))).second) {
            return std::nullopt;
        }
    }
    if (first) {
        return std::nullopt;
    }
    return fields;
}

// True when the folder open at fd holds nothing but, at most, small files of ours named like the
// marker or its draft: what a creator killed before its marker was in place can leave.
bool holdsOnlyAMarkerBeingMade(int fd) {
    // A descriptor of its own: a duplicate would share, and leave at the end, the reading position
    // that the removal lists the folder from.
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return false;
    }
    bool only = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if ((name != OWNER_MARKER && name != MARKER_DRAFT) ||
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_size > MARKER_MAX_BYTES) {
            only = false;
            break;
        }
    }
    ::closedir(dir);
    return only;
}

// Opens and locks into fd the folder `name` in parentFd when it is a folder a sweep may take.
bool lockLeftover(int parentFd, const std::string& name, UniqueFd& fd) {
    struct stat seen {};
    if (::fstatat(parentFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
        seen.st_uid != ::geteuid() || (seen.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return false;
    }
    fd.reset(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        return false;
    }
    // A live folder is locked by its owner for as long as it is in use.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    // The marker is written under the lock: holding the lock now and seeing a valid marker means
    // the creator has let go of the folder, however close to its creation we look.
    const MarkerVerdict verdict = judgeOwnerMarker(fd.get(), name);
    if (verdict == MarkerVerdict::Ours) {
        return true;
    }
    // Still in the mode it was made with, so its marker never got into place: a creator that
    // is still at work retries under a new name once the folder is gone.
    return verdict == MarkerVerdict::NotAMarker && (st.st_mode & 07777) == FRESH_FOLDER_MODE &&
           holdsOnlyAMarkerBeingMade(fd.get());
}

}  // namespace

bool isTempFolderName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + TEMP_NAME_TAIL || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

std::string ownerMarkerText(const std::string& folderName) {
    std::string text(MARKER_HEADER);
    text += "\nfolder " + folderName;
    text += "\nhost " + hostName();
    text += "\nboot " + bootId();
    text += "\nuid " + std::to_string(::geteuid());
    text += "\npid " + std::to_string(::getpid());
    text += "\ntime " + std::to_string(static_cast<long long>(std::time(nullptr)));
    text += "\n";
    return text;
}

void writeOwnerMarker(int folderFd, const std::string& folderName) {
    const std::string text = ownerMarkerText(folderName);
    const auto failed = [&folderName](int error) {
        return std::system_error(error, std::generic_category(),
                                 "Cannot mark temporary folder " + folderName);
    };
    // An unnamed file linked into place when it is whole; where the file system has none, a
    // private name renamed into place.
    UniqueFd fd(::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = fd.get() >= 0;
    if (!unnamed) {
        fd.reset(
            ::openat(folderFd, MARKER_DRAFT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (fd.get() < 0) {
        throw failed(errno);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw failed(n < 0 ? errno : EIO);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), folderFd, OWNER_MARKER, AT_SYMLINK_FOLLOW) != 0) {
            throw failed(errno);
        }
    } else if (::renameat(folderFd, MARKER_DRAFT, folderFd, OWNER_MARKER) != 0) {
        const int error = errno;
        ::unlinkat(folderFd, MARKER_DRAFT, 0);
        throw failed(error);
    }
    if (!fd.close()) {
        throw failed(errno);
    }
}

MarkerVerdict judgeOwnerMarker(int folderFd, const std::string& folderName) {
    const std::optional<std::string> text =
        readOwnSmallFile(folderFd, OWNER_MARKER, static_cast<std::size_t>(MARKER_MAX_BYTES));
    if (!text) {
        return MarkerVerdict::NotAMarker;
    }
    const std::optional<std::map<std::string, std::string>> fields = parseMarker(*text);
    if (!fields) {
        return MarkerVerdict::NotAMarker;
    }
    const auto field = [&](const char* key) {
        const auto it = fields->find(key);
        return it == fields->end() ? std::string() : it->second;
    };
    if (field("folder") != folderName || field("uid") != std::to_string(::geteuid()) ||
        !isDecimal(field("pid")) || !isDecimal(field("time")) || field("boot").empty() ||
        field("host").empty()) {
        return MarkerVerdict::NotAMarker;
    }
    // Locks on a network folder are kept per client: another host's live folder looks free here.
    return field("host") == hostName() ? MarkerVerdict::Ours : MarkerVerdict::OtherHost;
}

void sweepTempFolders(const std::filesystem::path& parent, const std::string& prefix) {
    const std::filesystem::path folder = parent.empty() ? systemTempFolder() : parent;
    const UniqueFd parentFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        return;
    }
    std::vector<std::string> names;
    {
        const int copy = ::fcntl(parentFd.get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
        if (dir == nullptr) {
            if (copy >= 0) {
                ::close(copy);
            }
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (isTempFolderName(entry->d_name, prefix)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        UniqueFd locked;
        if (!lockLeftover(parentFd.get(), name, locked)) {
            continue;
        }
        // What the killed job held under final names for the time being goes first, while its
        // record is still there; a journal not provably whole and ours takes nothing with it.
        if (const std::optional<std::vector<InterimEntry>> interim = readInterimJournal(locked.get())) {
            removeInterimFiles(parentFd.get(), *interim);
        }
        // In its fresh mode while it goes, so that a sweep killed half-way leaves it takeable.
        ::fchmod(locked.get(), FRESH_FOLDER_MODE);
        removeFolderAt(parentFd.get(), name, locked.get(), OWNER_MARKER);
    }
}

}  // namespace ikm

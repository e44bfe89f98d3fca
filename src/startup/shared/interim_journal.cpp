/*
 * Keeps a text journal of a header line followed by "add" and "end" lines, each naming a file by
 * device, inode, birth time and escaped name. The writer makes the staging folder and the journal
 * first; after that, adding and dropping put their lines on disk before they touch the list in
 * memory. The reader replays the whole text, and what was added and not ended is what is still
 * live. One bad line makes the whole journal unusable, so the writer must not produce a sequence
 * that the replay refuses. The removal step then takes the replayed entries and leaves the
 * identity check to removeIfStillAt.
 */
#include "startup/shared/interim_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "startup/shared/claim_file.h"
#include "startup/shared/file_tree.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Compared as a whole line, so a journal that starts with anything else is refused before its
// records are looked at.
constexpr std::string_view JOURNAL_HEADER = "ikm-interim 1";
constexpr std::string_view ADDED = "add";
constexpr std::string_view ENDED = "end";
// Counted in bytes of the unescaped name; the escaped form in the journal can be up to three times
// as long.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view UNKNOWN_BIRTH = "-";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A name the journal may hold: one plain entry of the folder.
bool isPlainName(std::string_view name) {
    // Checked on writing, on reading and again before unlinking. A '/' or ".." would let an entry
    // reach outside the folder, and a NUL would cut the name short once it is passed on as a C
    // string.
    return !name.empty() && name.size() <= NAME_MAX_BYTES && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Names are kept on one line: '%', blanks, control bytes and DEL become %XX.
std::string escapeName(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and pass the <= 0x20
        // test; as it is, UTF-8 names stay readable.
        const auto byte = static_cast<unsigned char>(c);
        // The blank separates fields and the line end closes a record, so neither may appear raw;
        // '%' is escaped too so that decoding has one meaning. "a b%" becomes "a%20b%25".
        if (c == '%' || byte <= 0x20 || byte == 0x7F) {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escapeName and refuses raw blanks, control bytes, cut escapes and lower-case hex
// digits, none of which escapeName writes.
std::optional<std::string> unescapeName(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte <= 0x20 || byte == 0x7F) {
            return std::nullopt;  // always escaped when written
        }
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: in "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so the
        // text is refused.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%20" gives 2 * 16 + 0 = 32, a blank.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The whole text must be the number: "12x", an empty field, a leading '+' and a value too large
// for T all give none. A minus sign is taken only when T is signed.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// An entry "a b" without a known birth gives, for instance, "add 2049 77 - a%20b" and a line end.
// parseRecord relies on this order of fields and on single blanks between them.
std::string recordLine(std::string_view kind, const InterimEntry& entry) {
    std::string line(kind);
    line += ' ' + std::to_string(static_cast<unsigned long long>(entry.identity.device));
    line += ' ' + std::to_string(static_cast<unsigned long long>(entry.identity.inode));
    line += ' ';
    line += entry.identity.birthNs ? std::to_string(*entry.identity.birthNs) : std::string(UNKNOWN_BIRTH);
    line += ' ' + escapeName(entry.name) + '\n';
    return line;
}

// One record line (without its line end): its kind and entry, or none when malformed.
std::optional<std::pair<std::string_view, InterimEntry>> parseRecord(std::string_view line) {
    std::string_view fields[5];
    // Cuts off four fields at single blanks and leaves the rest as the name. A further blank would
    // land in the name, where unescapeName refuses it.
    for (int i = 0; i < 4; ++i) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        fields[i] = line.substr(0, space);
        line.remove_prefix(space + 1);
    }
    fields[4] = line;
    if (fields[0] != ADDED && fields[0] != ENDED) {
        return std::nullopt;
    }
    const auto device = number<unsigned long long>(fields[1]);
    const auto inode = number<unsigned long long>(fields[2]);
    std::optional<std::string> name = unescapeName(fields[4]);
    if (!device || !inode || !name || !isPlainName(*name)) {
        return std::nullopt;
    }
    // The birth stays unset here and is filled in below only when the record holds a number
    // instead of the "-" mark.
    InterimEntry entry{std::move(*name), {static_cast<dev_t>(*device), static_cast<ino_t>(*inode), {}}};
    if (fields[3] != UNKNOWN_BIRTH) {
        const auto birth = number<std::int64_t>(fields[3]);
        if (!birth) {
            return std::nullopt;
        }
        entry.identity.birthNs = *birth;
    }
    // The kind is a view into the caller's line, so the journal text must outlive the result.
    return std::pair{fields[0], std::move(entry)};
}

// Replays the records in order: add A, add B, end A leaves just B. A header alone gives an empty
// list, which is not the same as none.
std::optional<std::vector<InterimEntry>> parseJournal(std::string_view text) {
    std::vector<InterimEntry> live;
    bool first = true;
    while (!text.empty()) {
        const std::size_t cut = text.find('\n');
        if (cut == std::string_view::npos) {
            return std::nullopt;  // a record cut off: what it said is unknown
        }
        const std::string_view line = text.substr(0, cut);
        text.remove_prefix(cut + 1);
        if (first) {
            if (line != JOURNAL_HEADER) {
                return std::nullopt;
            }
            first = false;
            continue;
        }
        auto record = parseRecord(line);
        if (!record) {
            return std::nullopt;
        }
        // Name and identity must both match, so one name can be live twice with different
        // identities, and an "end" closes only the entry it describes exactly.
        const auto same = std::find(live.begin(), live.end(), record->second);
        if (record->first == ADDED) {
            if (same != live.end()) {
                return std::nullopt;
            }
            live.push_back(std::move(record->second));
        } else {
            if (same == live.end()) {
                return std::nullopt;
            }
            live.erase(same);
        }
    }
    // Still true only when the text was empty, so a journal without even its header is refused.
    if (first) {
        return std::nullopt;
    }
    return live;
}

// Still the file recorded: the same inode on the same device, born at the same moment when the
// birth was known.
void syncFolderAt(int fd) {
    // EINVAL and EROFS are how fsync reports that this descriptor does not support syncing, which
    // is tolerated; other errors, such as EIO, throw.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        fail(errno, "Cannot write the folder");
    }
}

}  // namespace

InterimJournal::InterimJournal(const fs::path& folder) : staging_(folder, BOOK_STAGING_PREFIX) {
    // An empty path stands for the current folder, but stat and open would fail on an empty
    // string.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    struct stat st {};
    if (::stat(where.c_str(), &st) != 0) {
        fail(errno, "Cannot read the folder " + where.string());
    }
    // nameIn compares these two numbers, not path text, so the same folder is recognised under
    // another spelling or through a link.
    folderDevice_ = st.st_dev;
    folderInode_ = st.st_ino;
    // O_EXCL makes an existing entry an error instead of reusing it, and O_APPEND puts each write
    // at the end. Mode 0600 matters to the reader, which takes no file with rights for group or
    // others.
    journal_.reset(::openat(staging_.fd(), INTERIM_JOURNAL,
                            O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (journal_.get() < 0) {
        fail(errno, "Cannot start the journal in " + staging_.path().string());
    }
    append(std::string(JOURNAL_HEADER) + '\n');
    // The journal's name and its folder's must outlast a power cut as well as its records.
    syncFolderAt(staging_.fd());
    // The staging folder's own name is an entry of this outer folder, so syncing the staging
    // folder alone would not make that name durable.
    const UniqueFd parent(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        fail(errno, "Cannot read the folder " + where.string());
    }
    syncFolderAt(parent.get());
}

// Turns a path into the bare name stored in an entry, and throws when its parent is not the
// journal's folder. For "book.epub" the parent is empty, so the current folder is compared.
std::string InterimJournal::nameIn(const fs::path& file) const {
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
        fail(errno, "Cannot read the folder " + parent.string());
    }
    if (st.st_dev != folderDevice_ || st.st_ino != folderInode_) {
        fail(EXDEV, "Not in the journal's folder: " + file.string());
    }
    std::string name = file.filename().string();
    // A path ending in '/' has an empty last component, and one ending in ".." has no plain name
    // either.
    if (!isPlainName(name)) {
        fail(EINVAL, "Not a file name: " + file.string());
    }
    return name;
}

// Returns only once the records are written and synced; add and drop rely on this to change live_
// afterwards.
void InterimJournal::append(const std::string& records) {
    std::string_view rest = records;
    while (!rest.empty()) {
        // A write may take only part of the data, so the loop goes on with the remainder; a result
        // of 0 becomes EIO instead of looping forever.
        const ssize_t n = ::write(journal_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : EIO, "Cannot write the journal in " + staging_.path().string());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(journal_.get()) != 0) {
        fail(errno, "Cannot write the journal in " + staging_.path().string());
    }
}

void InterimJournal::add(const fs::path& file, const FileIdentity& identity) {
    InterimEntry entry{nameIn(file), identity};
    // A second "add" of a live entry would make parseJournal refuse the whole journal, so the
    // repeat is skipped.
    if (std::find(live_.begin(), live_.end(), entry) != live_.end()) {
        return;
    }
    // Written before the list grows: if this throws, live_ does not claim an entry that was never
    // confirmed on disk.
    append(recordLine(ADDED, entry));
    live_.push_back(std::move(entry));
}

void InterimJournal::drop(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const fs::path& file : files) {
        names.push_back(file.filename().string());
    }
    // Names are compared within the one folder: a file elsewhere never got an entry.
    const auto ends = [&](const InterimEntry& e) {
        return std::find(names.begin(), names.end(), e.name) != names.end();
    };
    // All the end lines go out in one append, so ending several names costs a single sync.
    std::string records;
    for (const InterimEntry& entry : live_) {
        if (ends(entry)) {
            records += recordLine(ENDED, entry);
        }
    }
    if (records.empty()) {
        return;
    }
    append(records);
    // The same test picks the entries to erase as picked those to write, so live_ and the replayed
    // journal agree.
    live_.erase(std::remove_if(live_.begin(), live_.end(), ends), live_.end());
}

// When the append throws, live_ is untouched and the entries still count as live.
void InterimJournal::dropNoThrow(const std::vector<fs::path>& files) noexcept {
    try {
        drop(files);
    } catch (...) {
    }
}

std::optional<std::vector<InterimEntry>> readInterimJournal(int folderFd) {
    bool missing = false;
    const std::optional<std::string> text =
        readOwnSmallFile(folderFd, INTERIM_JOURNAL, INTERIM_JOURNAL_MAX_BYTES, &missing);
    if (!text) {
        // A folder without a journal has nothing to remove, hence the empty list; a journal that
        // is there but was refused gives none, so callers can tell the two apart.
        return missing ? std::optional<std::vector<InterimEntry>>(std::vector<InterimEntry>{}) : std::nullopt;
    }
    return parseJournal(*text);
}

void removeInterimFiles(int parentFd, const std::vector<InterimEntry>& entries) noexcept {
    for (const InterimEntry& entry : entries) {
        // The caller may pass entries that did not come from parseJournal, so the name is checked
        // again before it is used relative to parentFd.
        if (isPlainName(entry.name)) {
            removeIfStillAt(parentFd, entry.name.c_str(), entry.identity);
        }
    }
}

}  // namespace ikm

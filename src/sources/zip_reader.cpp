#include "sources/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "startup/shared/cpu_count.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t FLAG_MASKED_HEADERS = 0x2000;
constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATED = 8;
// Hosts whose external attributes 7-Zip reads: FAT and NTFS (Windows attributes, a Unix mode
// above them when 0x8000 says so) and Unix (a Unix mode above). Others get default modes.
constexpr unsigned HOST_FAT = 0;
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned HOST_NTFS = 11;
constexpr std::uint32_t ATTRIBUTE_READONLY = 0x01;
constexpr std::uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t ATTRIBUTE_UNIX_EXTENSION = 0x8000;
constexpr unsigned MODE_TYPE = 0170000;
constexpr unsigned MODE_FILE = 0100000;
constexpr unsigned MODE_DIRECTORY = 0040000;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_NTFS = 0x000a;
constexpr std::uint16_t EXTRA_UNIX_TIME = 0x5455;
constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;
constexpr std::size_t CHUNK = std::size_t{256} << 10;
// Below this much data one thread unpacks faster than several start.
constexpr std::uint64_t PARALLEL_FROM = std::uint64_t{4} << 20;
constexpr unsigned MAX_THREADS = 4;

// Entries (and everything below a folder of that name) that every extractor leaves out.
constexpr std::array<std::string_view, 4> SKIPPED_NAMES{"__MACOSX", ".DS_Store", "thumbs.db", "Thumbs.db"};

bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The data of the first extra block with that id, if any.
std::optional<std::string_view> extraBlock(std::string_view extra, std::uint16_t id) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t length = static_cast<std::size_t>(zipLittle(extra, at + 2, 2));
        if (at + 4 + length > extra.size()) {
            return std::nullopt;
        }
        if (zipLittle(extra, at, 2) == id) {
            return extra.substr(at + 4, length);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

struct Time {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

// What 7-Zip adds to a DOS time to make it UTC: the local zone's offset now, whatever the offset
// was at that date (summer time included).
long dosTimeBias() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return -local.tm_gmtoff;
}

// The modification time 7-Zip gives an entry: the NTFS field, else the Unix time field, else
// the DOS time read as local time. None for a DOS time that names no date.
std::optional<Time> entryTime(const ZipRecord& record, std::string_view localExtra, long bias) {
    if (const auto ntfs = extraBlock(record.extra, EXTRA_NTFS); ntfs && ntfs->size() >= 4) {
        for (std::size_t at = 4; at + 4 <= ntfs->size();) {
            const std::uint64_t tag = zipLittle(*ntfs, at, 2);
            const std::size_t size = static_cast<std::size_t>(zipLittle(*ntfs, at + 2, 2));
            if (at + 4 + size > ntfs->size()) {
                break;
            }
            if (tag == 1 && size >= 8) {
                const std::uint64_t ticks = zipLittle(*ntfs, at + 4, 8);  // 100 ns since 1601
                constexpr std::uint64_t EPOCH = 116444736000000000ull;
                if (ticks >= EPOCH) {
                    return Time{static_cast<std::int64_t>((ticks - EPOCH) / 10'000'000),
                                static_cast<long>((ticks - EPOCH) % 10'000'000) * 100};
                }
                break;
            }
            at += 4 + size;
        }
    }
    for (const std::string_view extra : {std::string_view(record.extra), localExtra}) {
        if (const auto unix = extraBlock(extra, EXTRA_UNIX_TIME);
            unix && unix->size() >= 5 && (static_cast<unsigned char>((*unix)[0]) & 1)) {
            return Time{static_cast<std::int64_t>(zipLittle(*unix, 1, 4)), 0};
        }
    }
    std::tm tm{};
    tm.tm_year = 80 + (record.dosDate >> 9);
    tm.tm_mon = ((record.dosDate >> 5) & 15) - 1;
    tm.tm_mday = record.dosDate & 31;
    tm.tm_hour = record.dosTime >> 11;
    tm.tm_min = (record.dosTime >> 5) & 63;
    tm.tm_sec = (record.dosTime & 31) * 2;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59) {
        return std::nullopt;
    }
    return Time{static_cast<std::int64_t>(timegm(&tm)) + bias, 0};
}

// The Unix mode 7-Zip applies, type bits included, or none when it applies its defaults.
std::optional<unsigned> unixMode(const ZipRecord& record) {
    const unsigned high = record.external >> 16;
    if (record.host == HOST_UNIX && high != 0) {
        return high;
    }
    if ((record.host == HOST_FAT || record.host == HOST_NTFS) &&
        (record.external & ATTRIBUTE_UNIX_EXTENSION)) {
        return high;
    }
    return std::nullopt;
}

// The path of a stored name when 7-Zip takes it as it is: relative, no empty, "." or ".."
// parts, no NUL. `folder` is set for a trailing '/'.
std::optional<std::string> plainPath(std::string_view name, bool& folder) {
    folder = name.ends_with('/');
    if (folder) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        at = end + 1;
    }
    return std::string(name);
}

bool isSkipped(std::string_view path) {
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (std::find(SKIPPED_NAMES.begin(), SKIPPED_NAMES.end(), part) != SKIPPED_NAMES.end()) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The process's umask, read without changing it (umask() would, for every thread at once).
unsigned processUmask() {
    static const unsigned mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Umask:")) {
                try {
                    return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
                } catch (const std::exception&) {
                    break;
                }
            }
        }
        return 022u;
    }();
    return mask;
}

// Every folder that holds path, outermost first ("a", "a/b" for "a/b/c").
std::vector<std::string> parentsOf(const std::string& path) {
    std::vector<std::string> parents;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        parents.push_back(path.substr(0, slash));
    }
    return parents;
}

struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready) {
            inflateEnd(&stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// The modification time only, as 7-Zip sets it; the access time stays.
void setTime(int fd, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ::futimens(fd, times);
}

void setTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// 7-Zip compares the CRC and sizes of the local header, or of the data descriptor after the
// data, with the central directory's and reports a header error when they differ.
bool localSizesAgree(int fd, std::string_view header, std::string_view localExtra, const ZipRecord& record,
                     std::uint64_t data, std::uint64_t fileSize) {
    const std::optional<std::string_view> wide = extraBlock(localExtra, EXTRA_ZIP64);
    if ((zipLittle(header, 6, 2) & FLAG_DESCRIPTOR) == 0) {
        std::uint64_t unpacked = zipLittle(header, 22, 4);
        std::uint64_t packed = zipLittle(header, 18, 4);
        std::size_t at = 0;
        for (std::uint64_t* field : {&unpacked, &packed}) {
            if (*field == 0xFFFFFFFF && wide && at + 8 <= wide->size()) {
                *field = zipLittle(*wide, at, 8);
                at += 8;
            }
        }
        return zipLittle(header, 14, 4) == record.crc && packed == record.packed &&
               unpacked == record.unpacked;
    }
    const std::uint64_t at = data + record.packed;
    char descriptor[24] = {};
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof descriptor, fileSize - at));
    if (length < 12 || !readAt(fd, descriptor, length, at)) {
        return false;
    }
    const std::string_view d(descriptor, length);
    const std::size_t start = d.substr(0, 4) == std::string_view("PK\x07\x08", 4) ? 4 : 0;
    const std::size_t width = wide ? 8 : 4;
    if (start + 4 + 2 * width > length) {
        return false;
    }
    return zipLittle(d, start, 4) == record.crc &&
           zipLittle(d, start + 4, static_cast<int>(width)) == record.packed &&
           zipLittle(d, start + 4 + width, static_cast<int>(width)) == record.unpacked;
}

}  // namespace

std::unique_ptr<ZipReader> ZipReader::open(const fs::path& file, std::uint64_t maxEntries) {
    const std::optional<ZipCentral> central = readZipCentral(file, maxEntries);
    if (!central) {
        return nullptr;
    }
    const ZipDirectory& directory = central->directory;
    if (directory.links || directory.overlapping || central->split || !central->exactEnd ||
        central->shift != 0 || central->records.size() != directory.entries) {
        return nullptr;
    }
    auto reader = std::make_unique<ZipReader>(Key{});
    reader->fd_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (reader->fd_.get() < 0 || ::fstat(reader->fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // 7-Zip names an archive by what it begins with; an empty ZIP is its end record alone.
    char head[4] = {};
    if (!readAt(reader->fd_.get(), head, sizeof head, 0)) {
        return nullptr;
    }
    const std::string_view start(head, 4);
    if (start != std::string_view("PK\x03\x04", 4) &&
        !(directory.entries == 0 && start == std::string_view("PK\x05\x06", 4))) {
        return nullptr;
    }
    reader->directory_ = directory;
    const long bias = dosTimeBias();
    std::map<std::string, std::size_t> lastFile;       // path -> index of its last file entry
    std::map<std::string, std::size_t> listedFolders;  // path -> the entry that sets the folder
    std::set<std::string> folders;                     // listed or implied
    for (const ZipRecord& record : central->records) {
        if ((record.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION | FLAG_MASKED_HEADERS)) != 0 ||
            (record.method != METHOD_STORED && record.method != METHOD_DEFLATED) ||
            (record.method == METHOD_STORED && record.packed != record.unpacked) || record.disk != 0 ||
            extraBlock(record.extra, EXTRA_UNICODE_PATH)) {
            return nullptr;
        }
        bool folder = false;
        std::optional<std::string> path = plainPath(record.name, folder);
        if (!path) {
            return nullptr;
        }
        const std::optional<unsigned> mode = unixMode(record);
        if (mode) {
            const unsigned type = *mode & MODE_TYPE;
            if (type != 0 && type != MODE_FILE && type != MODE_DIRECTORY) {
                return nullptr;  // links, devices, pipes: the tools' checks and clean-up decide
            }
            if (type == MODE_DIRECTORY && !folder) {
                return nullptr;
            }
        }
        if (!mode && (record.host == HOST_FAT || record.host == HOST_NTFS) &&
            (record.external & ATTRIBUTE_DIRECTORY) && !folder) {
            return nullptr;  // a folder by its attribute alone
        }
        // The local header must agree: its name, method and encryption, and the data must lie
        // inside the file.
        char local[30];
        if (record.offset > fileSize || !readAt(reader->fd_.get(), local, sizeof local, record.offset) ||
            std::string_view(local, 4) != std::string_view("PK\x03\x04", 4)) {
            return nullptr;
        }
        const std::string_view header(local, sizeof local);
        const std::size_t nameLength = static_cast<std::size_t>(zipLittle(header, 26, 2));
        const std::size_t extraLength = static_cast<std::size_t>(zipLittle(header, 28, 2));
        std::string localNameExtra(nameLength + extraLength, '\0');
        if ((zipLittle(header, 6, 2) & FLAG_ENCRYPTED) != 0 || zipLittle(header, 8, 2) != record.method ||
            nameLength != record.name.size() ||
            !readAt(reader->fd_.get(), localNameExtra.data(), localNameExtra.size(), record.offset + 30) ||
            std::string_view(localNameExtra).substr(0, nameLength) != record.name) {
            return nullptr;
        }
        const std::uint64_t data = record.offset + 30 + nameLength + extraLength;
        if (data > fileSize || record.packed > fileSize - data ||
            !localSizesAgree(reader->fd_.get(), header, std::string_view(localNameExtra).substr(nameLength),
                             record, data, fileSize)) {
            return nullptr;
        }
        const std::optional<Time> time =
            entryTime(record, std::string_view(localNameExtra).substr(nameLength), bias);
        if (!time) {
            return nullptr;
        }

        Entry entry;
        entry.data = data;
        entry.packed = record.packed;
        entry.crc = record.crc;
        entry.deflated = record.method == METHOD_DEFLATED;
        entry.skipped = isSkipped(*path);
        entry.seconds = time->seconds;
        entry.nanoseconds = time->nanoseconds;
        // 7-Zip applies a Unix mode only when it names a file or a folder (a file's mode even to
        // a folder entry), opening a folder to its owner; without one, the Windows read-only bit.
        // A file is made anew, so it gets the default mode then; a folder keeps what it has.
        entry.chmod =
            !folder || (mode && ((*mode & MODE_TYPE) == MODE_FILE || (*mode & MODE_TYPE) == MODE_DIRECTORY));
        const bool readOnly = !mode && (record.host == HOST_FAT || record.host == HOST_NTFS) &&
                              (record.external & ATTRIBUTE_READONLY);
        if (mode && (*mode & MODE_TYPE) == MODE_FILE) {
            entry.mode = *mode & 0777u;
        } else if (mode && (*mode & MODE_TYPE) == MODE_DIRECTORY) {
            entry.mode = (*mode | 0700u) & 0777u;
        } else if (readOnly && folder) {
            return nullptr;  // what 7-Zip makes of a read-only folder is not worth guessing
        } else {
            entry.mode = folder ? 0777u : (readOnly ? 0444u : 0666u);
        }
        const std::size_t index = reader->entries_.size();
        if (!entry.skipped) {
            for (std::string& parent : parentsOf(*path)) {
                folders.insert(std::move(parent));
            }
            if (folder) {
                folders.insert(*path);
                // Of several entries of one folder, the one with a mode decides; two that differ
                // in mode or time leave the outcome to 7-Zip's order.
                if (const auto earlier = listedFolders.find(*path); earlier != listedFolders.end()) {
                    Entry& before = reader->entries_[earlier->second];
                    if ((before.chmod && entry.chmod && before.mode != entry.mode) ||
                        before.seconds != entry.seconds || before.nanoseconds != entry.nanoseconds) {
                        return nullptr;
                    }
                    if (before.chmod && !entry.chmod) {
                        entry.superseded = true;
                    } else {
                        before.superseded = true;
                        earlier->second = index;
                    }
                } else {
                    listedFolders[*path] = index;
                }
            } else {
                if (const auto earlier = lastFile.find(*path); earlier != lastFile.end()) {
                    reader->entries_[earlier->second].superseded = true;
                }
                lastFile[*path] = index;
            }
        }
        reader->entries_.push_back(entry);
        reader->members_.push_back({std::move(*path), folder, record.unpacked});
    }
    for (const auto& [path, index] : lastFile) {
        if (folders.count(path) != 0) {
            return nullptr;  // a name that is a file and a folder: 7-Zip's result depends on order
        }
    }
    return reader;
}

template <typename Sink>
bool ZipReader::unpack(std::size_t index, Sink&& sink) const {
    const Entry& entry = entries_[index];
    const std::uint64_t size = members_[index].size;
    std::vector<char> in(static_cast<std::size_t>(std::min<std::uint64_t>(entry.packed, CHUNK)));
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t offset = entry.data;
    std::uint64_t left = entry.packed;
    if (!entry.deflated) {
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (!readAt(fd_.get(), in.data(), n, offset)) {
                return false;
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
            if (!sink(in.data(), n)) {
                return false;
            }
            offset += n;
            left -= n;
        }
        return crc == entry.crc;
    }
    Inflater inflater;
    if (!inflater.ready) {
        return false;
    }
    z_stream& z = inflater.stream;
    std::vector<char> out(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, CHUNK)));
    std::uint64_t written = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (left == 0) {
                return false;  // the data ends before its stream does
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (!readAt(fd_.get(), in.data(), n, offset)) {
                return false;
            }
            offset += n;
            left -= n;
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            return false;
        }
        const std::size_t produced = out.size() - z.avail_out;
        written += produced;
        if (written > size) {
            return false;  // more than declared: a lying size, for the tools to refuse
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(produced));
        if (produced > 0 && !sink(out.data(), produced)) {
            return false;
        }
    }
    return written == size && left == 0 && z.avail_in == 0 && crc == entry.crc;
}

std::optional<std::string> ZipReader::read(std::string_view path) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].path == path) {
            if (found || members_[i].folder) {
                return std::nullopt;
            }
            found = i;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    std::string bytes;
    // The declared size is the archive's word only: the data has to prove it.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(members_[*found].size, CHUNK)));
    const bool ok = unpack(*found, [&bytes](const char* p, std::size_t n) {
        bytes.append(p, n);
        return true;
    });
    if (!ok) {
        return std::nullopt;
    }
    return bytes;
}

bool ZipReader::writeFile(std::size_t index, const fs::path& file, const std::stop_token& stop,
                          bool& created) const {
    constexpr int FLAGS = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::open(file.c_str(), FLAGS | O_CREAT | O_EXCL, 0600));
    created = out.get() >= 0;
    if (!created) {
        if (errno != EEXIST) {
            return false;
        }
        // A file of that name already there (a fused target): overwritten, as 7-Zip's -y does.
        out.reset(::open(file.c_str(), FLAGS | O_TRUNC));
        struct stat st {};
        if (out.get() < 0 || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
    }
    // A large entry is looked at between its chunks too: a stop gives up the entry.
    const bool ok = unpack(index, [&out, &stop](const char* p, std::size_t n) {
        return !stop.stop_requested() && writeAll(out.get(), p, n);
    });
    if (!ok) {
        return false;
    }
    const Entry& entry = entries_[index];
    if (::fchmod(out.get(), static_cast<mode_t>(entry.mode & ~processUmask())) != 0) {
        return false;
    }
    setTime(out.get(), entry.seconds, entry.nanoseconds);
    return out.close();
}

ZipExtraction ZipReader::extract(const fs::path& target, std::stop_token stop, unsigned threads) const {
    // Folders first, parents before children; then the files, shared out between threads.
    std::set<std::string> folders;
    std::vector<std::size_t> files;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.skipped) {
            continue;
        }
        for (std::string& parent : parentsOf(members_[i].path)) {
            folders.insert(std::move(parent));
        }
        if (members_[i].folder) {
            folders.insert(members_[i].path);
        } else if (!entry.superseded) {
            files.push_back(i);
            bytes += members_[i].size;
        }
    }
    std::vector<fs::path> madeFolders;
    std::vector<fs::path> madeFiles;
    std::mutex madeMutex;
    const auto undo = [&] {
        std::error_code ec;
        for (const fs::path& file : madeFiles) {
            fs::remove(file, ec);
        }
        for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
            fs::remove(*it, ec);  // only when empty: a folder of ours that holds something else stays
        }
        return ZipExtraction::Declined;
    };
    for (const std::string& folder : folders) {
        const fs::path path = target / folder;
        if (::mkdir(path.c_str(), 0777) == 0) {
            madeFolders.push_back(path);
            continue;
        }
        struct stat st {};
        if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return undo();
        }
    }

    if (threads == 0) {
        threads = bytes < PARALLEL_FROM ? 1u : std::min(usableCpuCount(), MAX_THREADS);
    }
    threads = static_cast<unsigned>(std::clamp<std::size_t>(files.size(), 1, threads));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            if (failed.load() || stopped.load()) {
                return;
            }
            if (stop.stop_requested()) {
                stopped = true;
                return;
            }
            const std::size_t index = files[i];
            const fs::path file = target / members_[index].path;
            bool created = false;
            const bool ok = writeFile(index, file, stop, created);
            if (created) {
                const std::lock_guard lock(madeMutex);
                madeFiles.push_back(file);
            }
            if (!ok) {
                (stop.stop_requested() ? stopped : failed) = true;
                return;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            helpers.emplace_back(work);
        }
        work();
    }
    if (stopped.load() || stop.stop_requested()) {
        return ZipExtraction::Stopped;
    }
    if (failed.load()) {
        return undo();
    }
    // Folder modes and times last, deepest first: writing into a folder changes its time, and
    // a folder without write permission takes nothing more.
    std::map<std::string, std::size_t, std::greater<>> listedFolders;  // deepest (longest) first
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].folder && !entries_[i].skipped && !entries_[i].superseded) {
            listedFolders[members_[i].path] = i;
        }
    }
    for (const auto& [path, index] : listedFolders) {
        const Entry& entry = entries_[index];
        const fs::path folder = target / path;
        if (entry.chmod && ::chmod(folder.c_str(), static_cast<mode_t>(entry.mode & ~processUmask())) != 0) {
            return undo();
        }
        setTime(folder, entry.seconds, entry.nanoseconds);
    }
    return ZipExtraction::Done;
}

}  // namespace ikm

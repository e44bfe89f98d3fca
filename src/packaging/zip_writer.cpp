#include "packaging/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "startup/shared/utf8.h"
#include "startup/shared/worker_pool.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t LOCATOR64_SIGNATURE = 0x07064b50;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t UTF8_NAME = 1u << 11;
constexpr std::uint16_t MADE_BY_UNIX = (3u << 8) | 45u;
constexpr std::uint32_t MAX32 = 0xFFFFFFFFu;
constexpr std::uint16_t MAX16 = 0xFFFFu;
// Page files are read whole in one call; larger files in blocks of this size.
constexpr std::size_t CHUNK = std::size_t{4} << 20;
// Files up to this size are read whole by addFiles' helpers; larger ones are streamed in blocks
// when their turn comes.
constexpr std::uint64_t READ_WHOLE_UP_TO = std::uint64_t{16} << 20;
// Write-back is started for every this many bytes written.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// A local header gets the ZIP64 sizes when its data could reach 4 GiB (deflate may add a
// little to what it packs).
constexpr std::uint64_t LOCAL64_FROM = 0xFFF00000u;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & MAX32));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t clamp32(std::uint64_t v) { return v >= MAX32 ? MAX32 : static_cast<std::uint32_t>(v); }

bool ascii(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// ASCII names keep the flag clear, as they always had: their bytes read the same either way.
std::uint16_t nameFlags(std::string_view name) { return !ascii(name) && isUtf8(name) ? UTF8_NAME : 0; }

// Code page 437 from 0x80 up; below, it is ASCII.
constexpr char32_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Code points of the table are below U+10000: two or three bytes.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};
// MS-DOS local time, which the format keeps from 1980 to 2107.
DosTime dosTime(std::time_t when) {
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr || tm.tm_year < 80) {
        return {0, (1u << 5) | 1u};
    }
    if (tm.tm_year > 207) {
        return {(23u << 11) | (59u << 5) | 29u, (127u << 9) | (12u << 5) | 31u};
    }
    return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
            static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// The format version a reader needs for an entry: 4.5 for ZIP64 fields, 2.0 for deflate.
std::uint16_t versionNeeded(ZipMethod method, bool zip64) {
    return zip64 ? 45 : (method == ZipMethod::Deflate ? 20 : 10);
}

std::string errnoText() { return std::strerror(errno); }

// zlib's raw deflate (no zlib header: ZIP keeps the stream bare), ended with its scope.
struct Deflater {
    z_stream zs{};
    Deflater() {
        if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("Cannot start the deflate compressor");
        }
    }
    ~Deflater() { deflateEnd(&zs); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Bytes that are not cleared when made (each is read into before use), reused from file to file
// so that the memory is not mapped and faulted in afresh for every page.
struct ReadBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;

    ReadBuffer() = default;
    ReadBuffer(ReadBuffer&& other) noexcept { *this = std::move(other); }
    ReadBuffer& operator=(ReadBuffer&& other) noexcept {
        bytes = std::move(other.bytes);
        capacity = std::exchange(other.capacity, 0);
        size = std::exchange(other.size, 0);
        return *this;
    }
    // Room for n bytes; the first `size` are kept.
    void reserve(std::size_t n) {
        if (n > capacity) {
            std::unique_ptr<unsigned char[]> more(new unsigned char[n]);
            if (size > 0) {
                std::memcpy(more.get(), bytes.get(), size);
            }
            bytes = std::move(more);
            capacity = n;
        }
    }
};

// A file of addFiles as a helper read it.
struct ReadAhead {
    ReadBuffer data;
    std::uint32_t crc = 0;
    DosTime when{};
    std::uint64_t held = 0;  // bytes counted against the read-ahead limit
    std::string error;       // what addFile would have thrown for it
    bool streamed = false;   // too large to hold: written from the file when its turn comes
    bool ready = false;
};

// Reads the open file whole (as addFile would: to its end, however long it is by then) with its
// CRC.
void readWhole(const std::string& name, const UniqueFd& in, std::uint64_t size, ReadAhead& out) {
    ReadBuffer& b = out.data;
    b.size = 0;
    b.reserve(static_cast<std::size_t>(size) + 1);  // the extra byte sees the end at once
    for (;;) {
        if (b.size == b.capacity) {
            b.reserve(b.capacity + CHUNK);
        }
        const ssize_t n = ::read(in.get(), b.bytes.get() + b.size, b.capacity - b.size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.error = "Cannot read " + name + ": " + errnoText();
            return;
        }
        if (n == 0) {
            break;
        }
        b.size += static_cast<std::size_t>(n);
    }
    out.crc = static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), b.bytes.get(), b.size));
}

}  // namespace

bool isUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Sequence seq = readUtf8(bytes, at);
        if (!seq.valid) {
            return false;
        }
        at += seq.length;
    }
    return true;
}

std::string zipNameText(std::string_view bytes) {
    if (isUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text.push_back(c);
        } else {
            appendUtf8(text, CP437_HIGH[b - 0x80]);
        }
    }
    return text;
}

ZipWriter::ZipWriter(fs::path archive) : archive_(std::move(archive)), chunk_(CHUNK), packed_(CHUNK) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
        fs::path partial = archive_;
        partial += ".part" + std::to_string(random());
        fd_.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_.get() >= 0) {
            partial_.emplace(std::move(partial));
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd_.get() < 0) {
        throw std::runtime_error("Cannot create " + archive_.string() + ": " + errnoText());
    }
}

void ZipWriter::fail(const std::string& what) const {
    throw std::runtime_error("Cannot write " + archive_.string() + ": " + what);
}

// Every write names its place, so the archive is appended to and patched the same way.
void ZipWriter::writeAll(const void* data, std::size_t size) {
    writeAt(offset_, data, size);
    offset_ += size;
    startWriteback(false);
}

void ZipWriter::startWriteback(bool end) {
    if (offset_ - writtenBack_ >= (end ? 1 : WRITEBACK_STEP)) {
        // Only a hint: a file system without it just writes everything back at the flush.
        ::sync_file_range(fd_.get(), static_cast<off_t>(writtenBack_),
                          static_cast<off_t>(offset_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
        writtenBack_ = offset_;
    }
}

void ZipWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_.get(), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errnoText());
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void ZipWriter::addFile(const std::string& name, const fs::path& file, ZipMethod method) {
    const UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        throw std::runtime_error("Cannot read " + file.string() + ": " + errnoText());
    }
    const DosTime when = dosTime(st.st_mtime);
    writeEntry(Entry{name, method, when.time, when.date, 0, 0, 0, offset_}, in.get(), {},
               static_cast<std::uint64_t>(st.st_size));
}

void ZipWriter::addFiles(const std::vector<FileEntry>& files, const std::function<void()>& beforeEach,
                         std::uint64_t readAhead) {
    const std::size_t n = files.size();
    std::vector<ReadAhead> slots(n);
    std::mutex m;
    std::condition_variable changed;
    std::size_t next = 0;      // the next file a helper takes
    std::size_t consumed = 0;  // files written so far
    std::uint64_t held = 0;
    bool abandoned = false;
    std::vector<ReadBuffer> spare;  // buffers written out, for the next files

    const auto help = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                const std::lock_guard lock(m);
                if (abandoned || next == n) {
                    return;
                }
                i = next++;
            }
            ReadAhead slot;
            const FileEntry& f = files[i];
            const UniqueFd in(::open(f.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            struct stat st {};
            if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
                slot.error = "Cannot read " + f.file.string() + ": " + errnoText();
            } else if (static_cast<std::uint64_t>(st.st_size) > READ_WHOLE_UP_TO) {
                slot.streamed = true;
            } else {
                slot.when = dosTime(st.st_mtime);
                slot.held = static_cast<std::uint64_t>(st.st_size);
                {
                    // The file the writer waits for is always read, so the limit never stalls it.
                    std::unique_lock lock(m);
                    changed.wait(lock,
                                 [&] { return abandoned || i == consumed || held + slot.held <= readAhead; });
                    if (abandoned) {
                        return;
                    }
                    held += slot.held;
                    if (!spare.empty()) {
                        slot.data = std::move(spare.back());
                        spare.pop_back();
                    }
                }
                try {
                    readWhole(f.name, in, slot.held, slot);
                } catch (const std::exception& e) {
                    // Out of memory, say: the writer throws it when the file's turn comes.
                    slot.error = std::string("Cannot read ") + f.name + ": " + e.what();
                }
            }
            {
                const std::lock_guard lock(m);
                slot.ready = true;
                slots[i] = std::move(slot);
            }
            changed.notify_all();
        }
    };
    // A few helpers keep ahead of one writer; they end before this call does, also on a failure.
    struct Helpers {
        std::mutex& m;
        std::condition_variable& changed;
        bool& abandoned;
        std::vector<std::thread> threads;
        ~Helpers() {
            {
                const std::lock_guard lock(m);
                abandoned = true;
            }
            changed.notify_all();
            for (std::thread& t : threads) {
                t.join();
            }
        }
    };
    const unsigned count = n < 2 ? 0u : std::clamp(coreCount(), 2u, 5u) - 1u;
    Helpers helpers{m, changed, abandoned, {}};
    for (unsigned t = 0; t < count; ++t) {
        helpers.threads.emplace_back(help);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (beforeEach) {
            beforeEach();
        }
        const FileEntry& f = files[i];
        if (count == 0) {
            addFile(f.name, f.file, f.method);
            continue;
        }
        ReadAhead slot;
        {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return slots[i].ready; });
            slot = std::move(slots[i]);
        }
        const auto release = [&] {
            {
                const std::lock_guard lock(m);
                held -= slot.held;
                consumed = i + 1;
                if (spare.size() < count + 2) {
                    spare.push_back(std::move(slot.data));
                }
            }
            changed.notify_all();
        };
        if (!slot.error.empty()) {
            release();
            throw std::runtime_error(slot.error);
        }
        if (slot.streamed) {
            release();
            addFile(f.name, f.file, f.method);
            continue;
        }
        const std::string_view data(reinterpret_cast<const char*>(slot.data.bytes.get()), slot.data.size);
        try {
            writeEntry(Entry{f.name, f.method, slot.when.time, slot.when.date, 0, 0, 0, offset_}, -1, data,
                       data.size(), slot.crc);
        } catch (...) {
            release();
            throw;
        }
        release();
    }
}

void ZipWriter::addBuffer(const std::string& name, std::string_view data, ZipMethod method) {
    const DosTime when = dosTime(std::time(nullptr));
    writeEntry(Entry{name, method, when.time, when.date, 0, 0, 0, offset_}, -1, data, data.size());
}

// The local header goes out with the CRC and sizes still open; they are written into it once
// the data has passed, so that a file is read only once.
void ZipWriter::writeEntry(Entry entry, int fd, std::string_view memory, std::uint64_t size,
                           std::optional<std::uint32_t> knownCrc) {
    if (!names_.insert(entry.name).second) {
        fail("two entries are named " + entry.name);
    }
    const bool local64 = size >= LOCAL64_FROM;
    const bool deflate = entry.method == ZipMethod::Deflate;
    // Stored bytes from memory with their CRC: the header can go out whole, with nothing to patch.
    const bool complete = knownCrc && fd < 0 && !deflate && !local64;
    std::string header;
    put32(header, LOCAL_SIGNATURE);
    put16(header, versionNeeded(entry.method, local64));
    put16(header, nameFlags(entry.name));
    put16(header, static_cast<std::uint16_t>(entry.method));
    put16(header, entry.time);
    put16(header, entry.date);
    put32(header, complete ? *knownCrc : 0);  // else written later
    put32(header, local64 ? MAX32 : (complete ? static_cast<std::uint32_t>(size) : 0));
    put32(header, local64 ? MAX32 : (complete ? static_cast<std::uint32_t>(size) : 0));
    if (entry.name.size() > MAX16) {
        fail("entry name too long: " + entry.name);
    }
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, local64 ? 20 : 0);
    header += entry.name;
    if (local64) {
        put16(header, ZIP64_EXTRA);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    writeAll(header.data(), header.size());
    const std::uint64_t dataStart = offset_;

    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t total = 0;
    std::optional<Deflater> deflater;
    if (deflate) {
        deflater.emplace();
    }
    // One block of input through the CRC and out, packed or as it is; an empty block at the end.
    const auto pass = [&](const unsigned char* data, std::size_t n) {
        if (n > 0) {  // a null block would reset the CRC
            if (!knownCrc) {
                crc = crc32_z(crc, data, n);
            }
            total += n;
        }
        if (!deflater) {
            writeAll(data, n);
            return;
        }
        z_stream& zs = deflater->zs;
        zs.next_in = const_cast<unsigned char*>(data);
        zs.avail_in = static_cast<uInt>(n);
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            zs.next_out = packed_.data();
            zs.avail_out = static_cast<uInt>(packed_.size());
            result = ::deflate(&zs, flush);
            if (result == Z_STREAM_ERROR) {
                fail("deflate failed for " + entry.name);
            }
            writeAll(packed_.data(), packed_.size() - zs.avail_out);
        } while (zs.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    if (fd < 0) {
        for (std::size_t at = 0; at < memory.size(); at += CHUNK) {
            const std::size_t n = std::min(CHUNK, memory.size() - at);
            pass(reinterpret_cast<const unsigned char*>(memory.data() + at), n);
        }
    } else {
        for (;;) {
            const ssize_t n = ::read(fd, chunk_.data(), chunk_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error("Cannot read " + entry.name + ": " + errnoText());
            }
            if (n == 0) {
                break;
            }
            pass(chunk_.data(), static_cast<std::size_t>(n));
        }
    }
    if (deflater) {
        pass(nullptr, 0);
    }
    entry.crc = knownCrc ? *knownCrc : static_cast<std::uint32_t>(crc);
    entry.size = total;
    entry.compressed = offset_ - dataStart;
    if (!local64 && (entry.size >= MAX32 || entry.compressed >= MAX32)) {
        fail(entry.name + " grew while it was packed");
    }
    if (complete) {
        entries_.push_back(std::move(entry));
        return;
    }

    std::string fields;
    put32(fields, entry.crc);
    put32(fields, local64 ? MAX32 : static_cast<std::uint32_t>(entry.compressed));
    put32(fields, local64 ? MAX32 : static_cast<std::uint32_t>(entry.size));
    writeAt(entry.offset + 14, fields.data(), fields.size());
    if (local64) {
        std::string sizes;
        put64(sizes, entry.size);
        put64(sizes, entry.compressed);
        writeAt(entry.offset + 30 + entry.name.size() + 4, sizes.data(), sizes.size());
    }
    entries_.push_back(std::move(entry));
}

void ZipWriter::writeCentralDirectory() {
    const std::uint64_t start = offset_;
    std::string out;
    for (const Entry& e : entries_) {
        std::string extra;
        if (e.size >= MAX32) {
            put64(extra, e.size);
        }
        if (e.compressed >= MAX32) {
            put64(extra, e.compressed);
        }
        if (e.offset >= MAX32) {
            put64(extra, e.offset);
        }
        const bool zip64 = !extra.empty();
        put32(out, CENTRAL_SIGNATURE);
        put16(out, MADE_BY_UNIX);
        put16(out, versionNeeded(e.method, zip64 || e.size >= LOCAL64_FROM));
        put16(out, nameFlags(e.name));
        put16(out, static_cast<std::uint16_t>(e.method));
        put16(out, e.time);
        put16(out, e.date);
        put32(out, e.crc);
        put32(out, clamp32(e.compressed));
        put32(out, clamp32(e.size));
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, zip64 ? static_cast<std::uint16_t>(extra.size() + 4) : 0);
        put16(out, 0);               // comment
        put16(out, 0);               // disk
        put16(out, 0);               // internal attributes
        put32(out, 0100644u << 16);  // a regular file, rw-r--r--
        put32(out, clamp32(e.offset));
        out += e.name;
        if (zip64) {
            put16(out, ZIP64_EXTRA);
            put16(out, static_cast<std::uint16_t>(extra.size()));
            out += extra;
        }
        if (out.size() >= CHUNK) {
            writeAll(out.data(), out.size());
            out.clear();
        }
    }
    writeAll(out.data(), out.size());
    out.clear();
    const std::uint64_t size = offset_ - start;
    const std::uint64_t count = entries_.size();
    if (count >= MAX16 || size >= MAX32 || start >= MAX32) {
        const std::uint64_t end64 = offset_;
        put32(out, END64_SIGNATURE);
        put64(out, 44);
        put16(out, MADE_BY_UNIX);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, size);
        put64(out, start);
        put32(out, LOCATOR64_SIGNATURE);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    put32(out, END_SIGNATURE);
    put16(out, 0);
    put16(out, 0);
    put16(out, count >= MAX16 ? MAX16 : static_cast<std::uint16_t>(count));
    put16(out, count >= MAX16 ? MAX16 : static_cast<std::uint16_t>(count));
    put32(out, clamp32(size));
    put32(out, clamp32(start));
    put16(out, 0);
    writeAll(out.data(), out.size());
}

void ZipWriter::finish() {
    writeCentralDirectory();
    startWriteback(true);
    if (!fd_.close()) {
        fail(errnoText());
    }
    std::error_code ec;
    fs::rename(partial_->path(), archive_, ec);
    if (ec) {
        fail(ec.message());
    }
    partial_->release();
}

}  // namespace ikm

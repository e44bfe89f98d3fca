#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "startup/shared/removed_file.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

// True when bytes are well-formed UTF-8 (ASCII included).
bool isUtf8(std::string_view bytes);

// bytes as UTF-8 text: unchanged when they are UTF-8 already, otherwise every byte read as code
// page 437, the character set ZIP readers assume for a name without the UTF-8 flag (old Windows
// archives and folders carry such names).
std::string zipNameText(std::string_view bytes);

// How an entry's bytes are kept in the archive.
enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8 };

// Writes a ZIP archive entry by entry, in the order of the calls: local headers with their
// CRC and sizes (no data descriptors, no extra fields unless ZIP64 needs them), a file's data
// in large blocks, then the central directory. The archive grows under a private name beside
// `archive` and takes its name only in finish(); a writer destroyed before that removes it,
// so a failed or interrupted book leaves nothing behind. Throws std::runtime_error on I/O
// errors, naming the file.
class ZipWriter {
public:
    explicit ZipWriter(std::filesystem::path archive);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // `name` is the entry's name ("/" between folders), unique in the archive (a repeated name
    // throws). A name that is UTF-8 and not ASCII is flagged as UTF-8; any other name goes
    // unflagged, so that readers take it as code page 437 rather than fail on it. The entry's
    // time is the file's.
    void addFile(const std::string& name, const std::filesystem::path& file, ZipMethod method);
    // The same entries as addFile called for each file in turn, with the same archive and
    // errors, but helper threads read the files and take their CRCs ahead of the writing, so
    // that the archive is written as fast as it grows (files read ahead hold at most
    // `readAhead` bytes, beside the one being written). `beforeEach` runs before each entry
    // is written; what it throws ends the writing.
    struct FileEntry {
        std::string name;
        std::filesystem::path file;
        ZipMethod method;
    };
    static constexpr std::uint64_t READ_AHEAD = std::uint64_t{16} << 20;
    void addFiles(const std::vector<FileEntry>& files, const std::function<void()>& beforeEach = {},
                  std::uint64_t readAhead = READ_AHEAD);
    // An entry from memory, timed now.
    void addBuffer(const std::string& name, std::string_view data, ZipMethod method);
    void finish();

private:
    struct Entry {
        std::string name;
        ZipMethod method;
        std::uint16_t time;
        std::uint16_t date;
        std::uint32_t crc;
        std::uint64_t compressed;
        std::uint64_t size;
        std::uint64_t offset;
    };
    void writeAll(const void* data, std::size_t size);
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // The entry from the open file fd, or from memory when fd < 0; crc is that of memory when
    // the caller has it already.
    void writeEntry(Entry entry, int fd, std::string_view memory, std::uint64_t size,
                    std::optional<std::uint32_t> crc = std::nullopt);
    // Starts writing back to disk what has been written since the last call, once that is
    // WRITEBACK_STEP or more (end: whatever is left): a book is flushed when it is placed, and
    // the flush then finds most of it on its way already.
    void startWriteback(bool end);
    void writeCentralDirectory();
    [[noreturn]] void fail(const std::string& what) const;

    std::filesystem::path archive_;
    std::optional<RemovedFile> partial_;  // the archive until finish() names it
    UniqueFd fd_;                         // declared after partial_: closes before it goes
    std::uint64_t offset_ = 0;
    std::uint64_t writtenBack_ = 0;  // the archive below this offset is on its way to disk
    std::vector<Entry> entries_;
    std::unordered_set<std::string> names_;
    std::vector<unsigned char> chunk_;   // read buffer, reused by every entry
    std::vector<unsigned char> packed_;  // deflate output, reused
};

}  // namespace ikm

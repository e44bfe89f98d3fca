#pragma once
// ZIP archives that our own code lists and unpacks, giving the same tree, bytes, names, modes
// and times as 7-Zip: every entry stored or deflated, none encrypted, one disk, plain relative
// names. Whatever this reader does not take (other methods, encryption, split or damaged
// archives, names 7-Zip would rewrite, links) is left to the tools.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sources/zip_directory.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

// One entry as listed.
struct ZipMember {
    std::string path;  // relative, '/'-separated, without a folder's trailing '/'
    bool folder = false;
    std::uint64_t size = 0;
};

enum class ZipExtraction {
    Done,
    Declined,  // a check failed while unpacking (CRC, data, a name the file system refuses):
               // what this reader made is gone again, and the tools should try
    Stopped,   // the stop token was set; what was written stays
};

class ZipReader {
public:
    // The reader of a file that this code unpacks as 7-Zip would, or null: for anything that
    // is not such a ZIP, declares more than maxEntries entries, holds links, overlapping
    // entries, other methods, encryption, names that 7-Zip rewrites ("..", absolute, ".",
    // empty parts), Unicode path fields, or a name that is both a file and a folder.
    static std::unique_ptr<ZipReader> open(const std::filesystem::path& file, std::uint64_t maxEntries);

    struct Key {};  // only open() makes readers
    explicit ZipReader(Key) {}
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Count, total, overlap and links as readZipDirectory gives them.
    const ZipDirectory& directory() const { return directory_; }
    // Every entry in directory order.
    const std::vector<ZipMember>& members() const { return members_; }

    // The bytes of the file entry at path when exactly one entry has that path and it is a
    // file; none otherwise or when its data fails its checks (CRC, length).
    std::optional<std::string> read(std::string_view path) const;

    // Unpacks into target, an existing folder with no links in it, leaving out the entries
    // every extractor leaves out. A later entry of the same name wins, as with 7-Zip's
    // overwrite. Entries are written by up to `threads` threads (0: as many as suit the
    // archive); the stop token is looked at between entries and between the chunks of one.
    ZipExtraction extract(const std::filesystem::path& target, std::stop_token stop,
                          unsigned threads = 0) const;

private:
    // How one member is unpacked.
    struct Entry {
        std::uint64_t data = 0;  // offset of the stored bytes in the file
        std::uint64_t packed = 0;
        std::uint32_t crc = 0;
        bool deflated = false;
        bool skipped = false;      // below a name every extractor leaves out
        bool superseded = false;   // another entry of the same path decides
        bool chmod = true;         // `mode` is applied (a folder without a Unix mode keeps its own)
        unsigned mode = 0;         // permission bits before the umask
        std::int64_t seconds = 0;  // modification time
        long nanoseconds = 0;
    };
    // Streams one member's bytes, checked against its length and CRC, to sink(data, size),
    // which returns false to give up. False when the data fails a check or the sink gives up.
    template <typename Sink>
    bool unpack(std::size_t index, Sink&& sink) const;
    bool writeFile(std::size_t index, const std::filesystem::path& file, const std::stop_token& stop,
                   bool& created) const;

    UniqueFd fd_;
    ZipDirectory directory_;
    std::vector<ZipMember> members_;
    std::vector<Entry> entries_;  // parallel to members_
};

}  // namespace ikm

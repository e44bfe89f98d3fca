/*
 * Builds a Palm database from record sizes first and record contents second. palmHeader turns the
 * sizes into absolute offsets before any record is written, so the bytes that follow must have
 * exactly those sizes and that order. palmDatabase joins everything in memory, while
 * writePalmDatabase streams to a descriptor, gathering memory records into blocks and copying file
 * records straight from disk. A failed system call or a file of another size ends the write with
 * an exception.
 */
#include "packaging/kf8/palm_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "startup/shared/unique_fd.h"

namespace ikm::kf8 {

namespace fs = std::filesystem;

// Works byte by byte, so a UTF-8 letter outside ASCII vanishes whole, since its bytes are all 0x80
// or above: "Año 1" becomes "Ao_1".
std::string databaseName(const std::string& title) {
    std::string name;
    for (const char ch : title) {
        const auto c = static_cast<unsigned char>(ch);
        // One byte of the 32-byte name field stays free for the terminating zero.
        if (name.size() == 31) {
            break;
        }
        if (c == ' ') {
            name.push_back('_');
        } else if (c > 0x20 && c < 0x7F) {
            name.push_back(ch);
        }
    }
    return name.empty() ? "book" : name;
}

Bytes palmHeader(const std::string& name, std::uint32_t time, const std::vector<std::uint64_t>& sizes) {
    if (sizes.size() > 0xFFFF) {
        throw std::invalid_argument("A Palm database holds at most 65535 records, not " +
                                    std::to_string(sizes.size()));
    }
    const auto count = static_cast<std::uint32_t>(sizes.size());
    Bytes out;
    putText(out, name.substr(0, 31));
    putZeros(out, 32 - out.size());
    putU16(out, 0);  // attributes
    putU16(out, 0);  // version
    putU32(out, time);
    putU32(out, time);
    putU32(out, 0);  // last backup
    putU32(out, 0);  // modification number
    putU32(out, 0);  // app info
    putU32(out, 0);  // sort info
    putText(out, "BOOKMOBI");
    // Record ids are 0, 2, 4 and so on, so the seed lies just above the last one: three records
    // use 0, 2 and 4, and the seed is 5.
    putU32(out, 2 * count - 1);  // unique-id seed
    putU32(out, 0);              // next record list
    putU16(out, count);
    // The first record starts after the 78-byte header, eight bytes per list entry and the two gap
    // bytes: with three records at 78 + 24 + 2 = 104.
    std::uint64_t offset = 78 + 8 * static_cast<std::uint64_t>(count) + 2;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The list stores each start in 32 bits; the sum is kept in 64 bits so that passing the
        // limit is seen instead of wrapping round.
        if (offset > 0xFFFFFFFFULL) {
            throw std::invalid_argument("A Palm database is at most 4 GiB");
        }
        putU32(out, static_cast<std::uint32_t>(offset));
        putU32(out, 2 * i);  // attributes 0, unique id 2i
        offset += sizes[i];
    }
    putU16(out, 0);
    return out;
}

Bytes palmDatabase(const std::string& name, std::uint32_t time, const std::vector<Bytes>& records) {
    std::vector<std::uint64_t> sizes;
    for (const Bytes& r : records) {
        sizes.push_back(r.size());
    }
    Bytes out = palmHeader(name, time, sizes);
    for (const Bytes& r : records) {
        putBytes(out, r);
    }
    return out;
}

namespace {

// Takes the cause from errno, so it has to be called before another system call can overwrite it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is simply repeated.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot write the book");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Appends the first size bytes of file to fd: in the kernel where the two file systems allow
// it, else through buffer.
void copyFile(int fd, const fs::path& file, std::uint64_t size, Bytes& buffer) {
    const UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        fail("Cannot read " + file.string());
    }
    // The record list already on its way to the output was computed from size, so another length
    // would shift the records behind this one.
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        throw std::runtime_error(file.string() + " changed while the book was written");
    }
    std::uint64_t left = size;
    while (left > 0) {
        // Null offsets make the kernel use and advance both descriptors' own positions, so each
        // round continues where the last one ended.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, fd, nullptr, left, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            break;  // no in-kernel copy between these files: read and write below
        }
        if (n < 0 && errno != EINTR) {
            fail("Cannot copy " + file.string() + " into the book");
        }
        // The file ended before size bytes were copied, so it shrank after the check above.
        if (n == 0) {
            throw std::runtime_error(file.string() + " changed while the book was written");
        }
        // An interrupted call arrives here with n = -1, which counts as zero bytes copied and
        // leads to another try.
        left -= static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
    }
    if (left == 0) {
        return;
    }
    // The fallback may begin after part of the file was copied, so reading resumes at the first
    // byte not yet written.
    if (::lseek(in.get(), static_cast<off_t>(size - left), SEEK_SET) < 0) {
        fail("Cannot read " + file.string());
    }
    // The buffer belongs to the caller and keeps its size, so later files reuse it.
    buffer.resize(std::max<std::size_t>(buffer.size(), 1 << 20));
    while (left > 0) {
        const ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("Cannot read " + file.string());
        }
        if (n == 0) {
            throw std::runtime_error(file.string() + " changed while the book was written");
        }
        writeAll(fd, buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace

void writePalmDatabase(int fd, const std::string& name, std::uint32_t time,
                       const std::vector<PalmRecord>& records, const std::function<void()>& beforeFile) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(records.size());
    for (const PalmRecord& r : records) {
        sizes.push_back(r.size());
    }
    // Records made in memory go out in blocks; a file record is copied on its own.
    constexpr std::size_t BLOCK = 1 << 20;
    // The header and record list open the first block, ahead of the records.
    Bytes pending = palmHeader(name, time, sizes);
    Bytes buffer;
    const auto flush = [&] {
        writeAll(fd, pending.data(), pending.size());
        pending.clear();
    };
    for (const PalmRecord& r : records) {
        if (r.file.empty()) {
            putBytes(pending, r.bytes);
            if (pending.size() >= BLOCK) {
                flush();
            }
            continue;
        }
        // copyFile writes directly to fd, so the gathered bytes must go out first or they would
        // land behind the file's content.
        flush();
        if (beforeFile) {
            beforeFile();
        }
        copyFile(fd, r.file, r.fileSize, buffer);
    }
    flush();
}

}  // namespace ikm::kf8

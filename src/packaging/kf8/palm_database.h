#pragma once
// The Palm database container of a MOBI/KF8 book: a 78-byte header, the record list, two gap
// bytes, then the records back to back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

// The database name: the title in ASCII (spaces as "_", other characters outside printable
// ASCII dropped), at most 31 bytes; "book" when nothing is left.
std::string databaseName(const std::string& title);

// A record: bytes made in memory, or the whole of a file, which is copied into the database
// when it is written and never held in memory.
struct PalmRecord {
    Bytes bytes;
    std::filesystem::path file;  // when not empty: the record is this file's content
    std::uint64_t fileSize = 0;  // its size when the record list was made

    static PalmRecord of(Bytes bytes) { return {std::move(bytes), {}, 0}; }
    static PalmRecord ofFile(std::filesystem::path file, std::uint64_t size) {
        return {{}, std::move(file), size};
    }
    std::uint64_t size() const { return file.empty() ? bytes.size() : fileSize; }
};

// The header, record list and gap of a database whose records have these sizes. time: creation
// and modification time, Unix seconds. Throws std::invalid_argument past 65535 records or 4 GiB.
Bytes palmHeader(const std::string& name, std::uint32_t time, const std::vector<std::uint64_t>& sizes);

// The whole file.
Bytes palmDatabase(const std::string& name, std::uint32_t time, const std::vector<Bytes>& records);

// Writes the database to the file open for writing at fd's current end: the header, then the
// records in order, file records copied by the kernel where it can. beforeFile runs before each
// file record is copied (it may throw to stop). Throws std::runtime_error when a file is not
// the size its record says, and the file system's errors as std::system_error.
void writePalmDatabase(int fd, const std::string& name, std::uint32_t time,
                       const std::vector<PalmRecord>& records, const std::function<void()>& beforeFile = {});

}  // namespace ikm::kf8

#pragma once
// The Palm database container of a MOBI/KF8 book: a 78-byte header, the record list, two gap
// bytes, then the records back to back.
#include <cstdint>
#include <string>
#include <vector>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

// The database name: the title in ASCII (spaces as "_", other characters outside printable
// ASCII dropped), at most 31 bytes; "book" when nothing is left.
std::string databaseName(const std::string& title);

// The whole file. time: creation and modification time, Unix seconds. Throws
// std::invalid_argument past 65535 records or 4 GiB.
Bytes palmDatabase(const std::string& name, std::uint32_t time, const std::vector<Bytes>& records);

}  // namespace ikm::kf8

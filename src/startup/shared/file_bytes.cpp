/*
 * Moves whole files between memory and disk through C stdio. The stream belongs to a smart
 * pointer, so it is closed on the throwing paths too. Text takes the same byte path as binary
 * data, and a failed open, read, write or close ends in one IoError built from errno.
 */
#include "startup/shared/file_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "startup/shared/errors.h"

namespace ikm {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno, so it must run straight after the failed call, before another call can change the
// value.
IoError systemFailure(const std::filesystem::path& file) {
    return IoError(std::string(std::strerror(errno)) + ": '" + file.string() + "'");
}

}  // namespace

void writeText(const std::filesystem::path& file, std::string_view text) {
    writeFile(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    File out(std::fopen(file.c_str(), "wb"));
    if (!out) {
        throw systemFailure(file);
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
        throw systemFailure(file);
    }
    // Closing flushes; a full disk may only show here.
    if (std::fclose(out.release()) != 0) {
        throw systemFailure(file);
    }
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& file) {
    File in(std::fopen(file.c_str(), "rb"));
    if (!in) {
        throw systemFailure(file);
    }
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    std::error_code ignored;
    // The size only saves reallocations: if it cannot be read, or the file changes meanwhile, the
    // loop still decides how much is returned.
    const auto expected = std::filesystem::file_size(file, ignored);
    if (!ignored) {
        data.reserve(static_cast<std::size_t>(expected));
    }
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, in.get());
        data.insert(data.end(), chunk, chunk + n);
        // A short count means end of file or an error, and only ferror tells them apart.
        if (n < sizeof chunk) {
            if (std::ferror(in.get()) != 0) {
                throw systemFailure(file);
            }
            break;
        }
    }
    return data;
}

}  // namespace ikm

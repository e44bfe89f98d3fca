#pragma once
// A whole file's bytes in and out, for documents and images built or read in memory.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace ikm {

// Writes bytes to a file (created or replaced). Throws IoError whose message is the
// system's reason followed by the path.
void writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
// Writes a text (a document built in memory) to a file, byte for byte, like writeFile.
void writeText(const std::filesystem::path& file, std::string_view text);
// Reads a whole file. Throws IoError like writeFile.
std::vector<std::uint8_t> readFile(const std::filesystem::path& file);

}  // namespace ikm

#pragma once
// Temporary folders with the "IKM-" prefix. A live folder holds an advisory lock so that
// a sweep by another process (sweepTempFolders) leaves it alone.
#include <filesystem>
#include <string>

namespace ikm {

inline constexpr const char* TEMP_PREFIX = "IKM-";

// A uniquely named folder, created with owner-only permissions, removed with its contents
// when the object ends unless release() was called.
class TempFolder {
public:
    // Creates parent / (prefix + random) ; parent defaults to the system's temporary folder.
    explicit TempFolder(const std::filesystem::path& parent = {}, const std::string& prefix = TEMP_PREFIX);
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Keep the folder on disk; the lock is still held until the object ends.
    void release() { keep_ = true; }
    // Removes the folder now (ignoring errors) and keeps the object empty.
    void remove() noexcept;

private:
    std::filesystem::path path_;
    int lockFd_ = -1;
    bool keep_ = false;
};

// Removes every folder directly inside `parent` (default: the system's temporary folder) whose
// name begins with `prefix`, unless another live process holds its lock. Errors are ignored.
void sweepTempFolders(const std::filesystem::path& parent = {}, const std::string& prefix = TEMP_PREFIX);

}  // namespace ikm

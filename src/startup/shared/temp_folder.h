#pragma once
// Temporary folders with the "IKM-" prefix. A live folder holds an advisory lock so that a
// sweep by another process (sweepTempFolders, sweep.h) leaves it alone, and carries a marker
// that proves it is ours once its creator is gone.
#include <filesystem>
#include <string>

#include "startup/shared/sweep.h"

namespace ikm {

// A uniquely named folder, created with owner-only permissions, removed with its contents
// when the object ends unless disown() was called.
class TempFolder {
public:
    // Creates parent / (prefix + six random letters or digits), locks it and writes its owner
    // marker; parent defaults to the system's temporary folder. A sweep never takes the folder
    // before the marker is there, and the marker is written under the lock, so a sweep running
    // at the same moment cannot remove it. Throws std::system_error.
    explicit TempFolder(const std::filesystem::path& parent = {}, const std::string& prefix = TEMP_PREFIX);
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder's locked descriptor (-1 once removed), for work inside it that must not follow
    // its path.
    int fd() const { return lockFd_; }
    // Keep the folder on disk for good: its marker goes, so that no sweep ever takes it (what
    // it holds must not be lost and has nowhere else to go).
    void disown() noexcept;
    // Removes the folder now through its locked descriptor (ignoring errors) and keeps the
    // object empty.
    void remove() noexcept;

private:
    std::filesystem::path path_;
    int lockFd_ = -1;
    bool keep_ = false;
};

}  // namespace ikm

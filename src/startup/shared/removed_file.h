#pragma once
// A file that must not outlive its scope unless the work that made it succeeded: a half-written
// output, or a temporary file of a job.
#include <filesystem>
#include <system_error>
#include <utility>

namespace ikm {

class RemovedFile {
public:
    explicit RemovedFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedFile() {
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    RemovedFile(const RemovedFile&) = delete;
    RemovedFile& operator=(const RemovedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file is finished (or moved away): leave it.
    void release() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace ikm

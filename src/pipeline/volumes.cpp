/*
 * Divides the finished page tree among volume folders. chunk_directory finds how deep the pages
 * lie, flattens the tree where the depths differ, and passes the depth as the mode to
 * chunk_process, which moves whatever does not stay in the first volume. Volumes are filled
 * greedily in natural order, so the reading order runs on from one volume to the next. The work
 * folder remains the first volume and keeps its owner, while each new volume owns its own
 * temporary folder.
 */
#include "pipeline/volumes.h"

#include <optional>
#include <string>
#include <system_error>

#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/natural_order.h"

namespace ikm {

namespace {

constexpr std::uintmax_t MiB = 1048576;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// An unreadable or missing file counts as 0, so an upper half without its lower half simply adds
// nothing.
std::uintmax_t fileSize(const fs::path& p) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// The halves of a tall page, "...above..." and "...below...", sort next to each other; counting
// both with the upper half keeps them in one volume.
std::uintmax_t pageSize(const fs::path& folder, const std::string& name) {
    if (name.find("below") != std::string::npos) {
        return 0;
    }
    std::uintmax_t size = fileSize(folder / name);
    if (name.find("above") != std::string::npos) {
        size += fileSize(folder / replaceAll(name, "above", "below"));
    }
    return size;
}

// The files or the sub-folders at the top of folder, in natural order.
std::vector<std::string> namesAtTop(const fs::path& folder, bool folders) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        // The test follows links, and an entry whose type cannot be read counts as a file.
        if (entry.is_directory(ec) == folders) {
            names.push_back(entry.path().filename().string());
        }
    }
    naturalSort(names);
    return names;
}

}  // namespace

Volume Volume::of(const WorkFolder& work) { return Volume(work.path()); }

// folder_ is declared before path_ and so is initialised first; path_ must be read from folder_,
// because the parameter has already been moved from.
Volume::Volume(TempFolder folder) : folder_(std::move(folder)), path_(folder_->path()) {}

Volume::Volume(fs::path workFolder) : path_(std::move(workFolder)) {}

void Volume::remove() noexcept {
    if (folder_) {
        folder_->remove();
    } else {
        removeAllIgnoringErrors(path_);
    }
}

Volume createNewTome(const fs::path& parent) {
    Volume volume{TempFolder(parent, TEMP_PREFIX)};
    fs::create_directories(volume.images());
    return volume;
}

std::uintmax_t targetVolumeSize(const Options& options) {
    // Zero and negative sizes fall through to the defaults, which also keeps the cast to an
    // unsigned type from wrapping. A targetsize of 25 gives 26214400 bytes.
    if (options.targetsize && *options.targetsize > 0) {
        return static_cast<std::uintmax_t>(*options.targetsize) * MiB;
    }
    return (options.webtoon ? 100 : 400) * MiB;
}

std::vector<Volume> chunk_directory(const Options& options, const WorkFolder& work) {
    const fs::path images = work.images();
    std::optional<int> depth;
    for (const WalkEntry& entry : walkTree(images)) {
        bool flatten = false;
        for (const std::string& name : entry.filenames) {
#ifdef _WIN32
            if ((entry.folder / name).string().size() > 220) {
                flatten = true;
                break;
            }
#endif
            // Path separators of the page's path below the page folder, the leading one counted.
            const fs::path relative = (entry.folder / name).lexically_relative(images);
            // A page directly in the page folder has depth 1, and "chapter/page.jpg" has depth 2.
            const int fileDepth = static_cast<int>(std::distance(relative.begin(), relative.end()));
            if (depth && *depth != fileDepth) {
                flatten = true;
                break;
            }
            depth = fileDepth;
        }
        if (flatten) {
            flattenTree(images);
            depth = 1;
            // The walk has to end here, since its entries describe folders that flattening has
            // just removed.
            break;
        }
    }
    if (!depth) {
        throw UserWarning("Unsupported directory structure.");
    }
    std::vector<Volume> volumes;
    volumes.push_back(Volume::of(work));
    // New volumes go beside the work folder, as fs::rename cannot move pages across file systems.
    for (Volume& volume : chunk_process(options, images, *depth, work.path().parent_path())) {
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::vector<Volume> chunk_process(const Options& options, const fs::path& path, int mode,
                                  const fs::path& parent) {
    const std::uintmax_t target = targetVolumeSize(options);
    if (options.batchsplit == 2 && mode == 2) {
        mode = 3;
    }
    // One chapter above the target cannot fit any volume whole, so the tree is flattened and split
    // page by page instead.
    if (options.batchsplit == 1 && mode == 2) {
        for (const std::string& name : namesAtTop(path, true)) {
            if (!name.starts_with(".") && getDirectorySize(path / name) > target) {
                flattenTree(path);
                mode = 1;
                break;
            }
        }
    }
    std::vector<Volume> created;
    if (mode == 1 || mode == 2) {
        std::optional<fs::path> current;  // none: the work folder
        std::uintmax_t total = 0;
        bool anyAssigned = false;
        for (const std::string& name : namesAtTop(path, mode == 2)) {
            const std::uintmax_t size = mode == 2 ? getDirectorySize(path / name) : pageSize(path, name);
            // With a target of 400 MiB, items of 150, 200 and 100 MiB split after the second,
            // because 450 exceeds the target. The very first item stays in the work folder
            // whatever its size, so that no volume is left empty.
            if (anyAssigned && total + size > target) {
                created.push_back(createNewTome(parent));
                current = created.back().images();
                total = size;
            } else {
                total += size;
            }
            anyAssigned = true;
            if (current) {
                fs::rename(path / name, *current / name);
            }
        }
        return created;
    }
    // The first folder stays in the work folder; with fewer than two folders nothing moves and the
    // result is empty.
    const std::vector<std::string> folders = namesAtTop(path, true);
    for (std::size_t i = 1; i < folders.size(); ++i) {
        created.push_back(createNewTome(parent));
        fs::rename(path / folders[i], created.back().images() / folders[i]);
    }
    return created;
}

}  // namespace ikm

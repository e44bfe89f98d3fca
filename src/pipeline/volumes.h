#pragma once
// Splitting a processed book into several volumes, by size or by top-level folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "options/options.h"
#include "pipeline/work_folder.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

namespace fs = std::filesystem;

// One volume folder of a book, with its own OEBPS/Images: either the work folder (owned by its
// WorkFolder) or a new "IKM-" folder beside it, owned here: locked while this object lives and
// removed with its contents when it ends.
class Volume {
public:
    static Volume of(const WorkFolder& work);
    explicit Volume(TempFolder folder);

    const fs::path& path() const { return path_; }
    fs::path images() const { return path_ / "OEBPS" / "Images"; }
    // Deletes the folder with its contents now, ignoring errors (the work folder too).
    void remove() noexcept;

private:
    explicit Volume(fs::path workFolder);
    std::optional<TempFolder> folder_;
    fs::path path_;
};

// Creates a volume folder with an empty OEBPS/Images in parent.
Volume createNewTome(const fs::path& parent);

// Target volume size in bytes: targetsize MiB when set and not 0, else 100 MiB for webtoon jobs
// and 400 MiB for all others.
std::uintmax_t targetVolumeSize(const Options& options);

// Splits the pages of the work folder into volumes following options.batchsplit, targetsize
// and webtoon; a tree whose pages lie at different depths is flattened first. Returns the work
// folder's volume first, then the new volumes in creation order (beside the work folder).
// Throws UserWarning("Unsupported directory structure.") when the page folder holds no file.
std::vector<Volume> chunk_directory(const Options& options, const WorkFolder& work);

// Moves pages (mode 1) or chapter folders (mode 2) of the page folder path into new volumes of at
// most the target size, or every top-level folder but the first into a volume of its own
// (mode 3 and above); parent receives the new volumes. Returns them in creation order.
std::vector<Volume> chunk_process(const Options& options, const fs::path& path, int mode,
                                  const fs::path& parent);

}  // namespace ikm

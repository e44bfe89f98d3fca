#pragma once
// Joining the images of one folder into one tall strip.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "image/image.h"

#include "webtoon/split.h"
#include "webtoon/work_stage.h"

namespace ikm::webtoon {

// The tallest strip a merge makes, in rows.
inline constexpr long long MAX_STRIP_HEIGHT = 524288;

// A strip joined in memory, waiting for the split step.
struct HeldStrip {
    std::shared_ptr<const Image> strip;
    std::filesystem::path target;               // the file the strip would have been written to
    std::vector<std::filesystem::path> joined;  // the merged images, still on disk
};

// The strips a merge hands to the split step in memory, up to a budget of bytes; strips
// beyond it take the file route. Shared by the merge workers.
class StripStore {
public:
    explicit StripStore(std::uint64_t budget) : budget_(budget) {}
    // Keeps the strip of `folder` when it fits in what is left of the budget.
    bool offer(const std::filesystem::path& folder, HeldStrip strip);
    // The strip kept for `folder`, handed over once.
    std::optional<HeldStrip> take(const std::filesystem::path& folder);

private:
    std::mutex m_;
    std::map<std::filesystem::path, HeldStrip> strips_;
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
};

// Joins the image files directly in `folder` (not in sub-folders), in natural order, top to
// bottom into one RGB strip saved as PNG under the first image's name with the extension
// ".png"; the joined files are deleted once the strip is written. The strip width is the most
// frequent width (a tie goes to the width met first); other images are scaled to it with the
// bicubic filter, their height becoming trunc(height x strip width / width). Stray system
// files in the folder are removed first. A folder without images is left as it is.
// Runs in a worker and never throws: a failure (a strip above MAX_STRIP_HEIGHT rows, an
// unreadable or oversized image, a write error) comes back as a failure record, with the
// folder's images left in place. Up to `threads` images are decoded at once. With a store
// that takes the strip, nothing is written or deleted: the strip waits there for the split
// step (splitImage with SplitWork::strip), which writes the same pages.
WorkOutput mergeDirectory(const std::filesystem::path& folder, unsigned threads = 1,
                          StripStore* store = nullptr);

// Completion handler of the merge pool (see workTick).
inline void mergeDirectoryTick(WorkOutput& output, WorkStage& stage) { workTick(output, stage); }

}  // namespace ikm::webtoon

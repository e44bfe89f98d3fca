#include "webtoon/merge.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/codec/image_info.h"
#include "image/colour.h"
#include "image/geometry.h"
#include "image/resample.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/image_types.h"
#include "startup/shared/trace.h"
#include "startup/shared/worker_pool.h"
#include "webtoon/split.h"

namespace ikm::webtoon {

namespace {

struct Part {
    fs::path file;
    ImageInfo info;
    int stripHeight = 0;  // rows on the strip
};

// The most frequent width; among equally frequent widths the one met first.
int commonWidth(const std::vector<Part>& parts) {
    std::vector<std::pair<int, int>> counts;  // (width, count) in order of first appearance
    for (const Part& part : parts) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == part.info.width; });
        if (it == counts.end()) {
            counts.emplace_back(part.info.width, 1);
        } else {
            ++it->second;
        }
    }
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->second > best->second) {
            best = it;
        }
    }
    return best->first;
}

// The image scaled to exactly width x height with the bicubic filter, first cut around its
// centre to the target's aspect ratio (a fraction of a pixel at most, as heights are truncated).
Image fitted(const Image& image, int width, int height) {
    const double imageRatio = static_cast<double>(image.width()) / image.height();
    const double targetRatio = static_cast<double>(width) / height;
    double cropWidth = image.width();
    double cropHeight = image.height();
    if (imageRatio > targetRatio) {
        cropWidth = targetRatio * image.height();
    } else if (imageRatio < targetRatio) {
        cropHeight = image.width() / targetRatio;
    }
    const double left = (image.width() - cropWidth) * 0.5;
    const double top = (image.height() - cropHeight) * 0.5;
    return resize(image, width, height, ResampleFilter::Bicubic,
                  SourceBox{left, top, left + cropWidth, top + cropHeight});
}

void merge(const fs::path& folder, unsigned threads, StripStore* store) {
    // Only this folder's own files: sub-folders are other work items running at the same time.
    const WalkEntry listing = walkLevel(folder, 0).front();
    std::vector<Part> parts;
    for (const std::string& name : listing.filenames) {
        if (isStraySystemFile(name)) {
            std::error_code ec;
            fs::remove(folder / name, ec);
        } else if (isImageExtension(getImageFileName(name).second)) {
            parts.push_back(Part{folder / name, {}, 0});
        }
    }
    if (parts.empty()) {
        return;
    }
    for (Part& part : parts) {
        part.info = readImageInfo(part.file);
    }

    const int width = commonWidth(parts);
    long long total = 0;
    for (Part& part : parts) {
        if (part.info.width == width) {
            part.stripHeight = part.info.height;
        } else {
            const double scale = static_cast<double>(width) / part.info.width;
            part.stripHeight = static_cast<int>(std::trunc(part.info.height * scale));
        }
        total += part.stripHeight;
    }
    if (total > MAX_STRIP_HEIGHT) {
        throw std::runtime_error("Image too tall at " + std::to_string(total) + " pixels. " +
                                 std::to_string(width) +
                                 " pixels wide. Try using separate chapter folders or file fusion.");
    }
    // The split step would refuse a bigger strip; refusing it here spares building it.
    checkPixelLimit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(total), STRIP_PIXEL_LIMIT);
    if (total == 0) {
        return;
    }

    auto canvas = std::make_shared<Image>(width, static_cast<int>(total), ImageMode::RGB);
    {
        // Each image has rows of its own on the strip, so images are decoded side by side; the
        // first failure is rethrown by waitAll.
        WorkerPool<bool> decoders(std::max(1u, std::min(threads, static_cast<unsigned>(parts.size()))));
        int row = 0;
        for (const Part& part : parts) {
            if (part.stripHeight == 0) {
                continue;  // scaled to less than one row
            }
            decoders.submit([&canvas = *canvas, &part, width, row] {
                Image image = toRGB(decodeImage(part.file, STRIP_PIXEL_LIMIT));
                if (image.width() != width) {
                    image = fitted(image, width, part.stripHeight);
                }
                paste(canvas, image, 0, row);
                return true;
            });
            row += part.stripHeight;
        }
        decoders.waitAll([](bool&) {});
    }

    const fs::path target =
        folder / (getImageFileName(parts.front().file.filename().string()).first + ".png");
    std::vector<fs::path> joined;
    for (const Part& part : parts) {
        joined.push_back(part.file);
    }
    if (store != nullptr && store->offer(folder, HeldStrip{canvas, target, joined})) {
        return;
    }
    // The joined files go only once the strip is safely in place.
    writeStripFile(*canvas, target);
    for (const fs::path& file : joined) {
        if (file != target) {
            fs::remove(file);
        }
    }
}

}  // namespace

bool StripStore::offer(const fs::path& folder, HeldStrip strip) {
    const std::uint64_t bytes = strip.strip->pixels().size();
    std::lock_guard lock(m_);
    if (used_ + bytes > budget_) {
        return false;
    }
    used_ += bytes;
    strips_.insert_or_assign(folder, std::move(strip));
    return true;
}

std::optional<HeldStrip> StripStore::take(const fs::path& folder) {
    std::lock_guard lock(m_);
    const auto it = strips_.find(folder);
    if (it == strips_.end()) {
        return std::nullopt;
    }
    HeldStrip strip = std::move(it->second);
    strips_.erase(it);
    return strip;
}

WorkOutput mergeDirectory(const std::filesystem::path& folder, unsigned threads, StripStore* store) {
    try {
        merge(folder, threads, store);
        return std::nullopt;
    } catch (...) {
        return failureRecordFromCurrentException();
    }
}

}  // namespace ikm::webtoon

#include "pipeline/driver.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include "device/kindle.h"
#include "image/codec/encode.h"
#include "image/cover.h"
#include "packaging/cbz.h"
#include "packaging/epub.h"
#include "packaging/kf8/azw3.h"
#include "packaging/kindlegen.h"
#include "packaging/zip.h"
#include "pipeline/naming.h"
#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "sources/comic_archive.h"
#include "sources/metadata.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/removed_file.h"
#include "startup/shared/temp_folder.h"
#include "webtoon/splitter.h"

#include "packaging/pdf_output.h"
#include "pipeline/page_stage.h"
#include "pipeline/volumes.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void say(const Job& job, const std::string& text) { job.reporter.consoleLine(text); }

void tick(const Job& job, const std::string& text) { job.reporter.progressBarTick(text); }

// For the stages without a pool or a child process of their own: a stop takes effect between them.
void stopIfRequested(const Job& job) {
    if (job.stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");
    }
}

// The ComicInfo.xml at the top of the page folder, empty when there is none or it is too large
// to be one.
std::string comicInfoText(const fs::path& images) {
    const fs::path file = findComicInfo(images).value_or(images / COMICINFO_NAME);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > (16u << 20)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return in ? text : std::string();
}

void tell(const OutputPlaced& placed, const fs::path& file) {
    if (placed) {
        placed(file);
    }
}

// The MOBI that KindleGen will write beside an EPUB: its name is claimed with the EPUB's.
fs::path mobiCompanion(const fs::path& epub) { return fs::path(epub).replace_extension(".mobi"); }

// Packs folder into the volume's container and puts that under the first free output name,
// never replacing a file (other conversions may write into the same folder); the container
// goes on every path.
fs::path packContainer(const Job& job, const fs::path& container, const fs::path& folder,
                       const NameCandidate& names, bool isepub, const CompanionName& companion = {}) {
    const RemovedFile zip{container.string() + ".zip"};
    makeZIP(container, folder, job.reporter, isepub, job.stop.get_token());
    return placeAsNewFile(zip.path(), names, companion);
}

// The names claimed for the MOBIs that KindleGen did not write: still empty, they are ours.
void removeMobiPlaceholders(const std::vector<VolumeResult>& volumes) {
    for (const VolumeResult& volume : volumes) {
        std::error_code ec;
        const fs::path mobi = mobiCompanion(volume.path);
        if (fs::is_regular_file(mobi, ec) && fs::file_size(mobi, ec) == 0) {
            fs::remove(mobi, ec);
        }
    }
}

}  // namespace

std::string volumeTitle(const std::string& baseTitle, int n, int count) {
    if (count <= 1) {
        return baseTitle;
    }
    auto pad = [count](int v) {
        std::string s = std::to_string(v);
        if (count > 9 && s.size() < 2) {
            s = "0" + s;
        }
        return s;
    };
    return baseTitle + " [" + pad(n) + "/" + pad(count) + "]";
}

std::string volumeSuffix(int n, int count) { return count > 1 ? " " + std::to_string(n) : std::string(); }

std::string uuid4() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::uniform_int_distribution<int> hex(0, 15);
    std::string out;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            out += '-';
        } else if (i == 14) {
            out += '4';
        } else if (i == 19) {
            out += digits[8 + hex(gen) % 4];
        } else {
            out += digits[hex(gen)];
        }
    }
    return out;
}

void checkPre(const std::string& source) {
    sweepTempFolders();
    const fs::path src(source);
    fs::path folder;
    std::error_code ec;
    if (fs::is_directory(src, ec)) {
        folder = fs::absolute(src, ec).parent_path();
    } else {
        folder = src.parent_path();
        if (folder.empty()) {
            folder = ".";
        }
    }
    std::string pattern = (folder / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw UserWarning("Target directory is not writable.");
    }
    ::close(fd);
    fs::remove(pattern, ec);
}

std::string makeFusion(Job& job, const std::vector<std::string>& sources) {
    if (sources.size() < 2) {
        throw UserWarning("Fusion requires at least 2 sources. Did you forget to uncheck fusion?");
    }
    const auto start = Clock::now();
    auto nameOf = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_directory(p, ec) ? p.filename().string() : p.stem().string();
    };
    const fs::path first(sources.front());
    const fs::path fused = first.parent_path() / (nameOf(first) + " [fused]");
    say(job, "Running Fusion");
    for (const auto& source : sources) {
        say(job, "Processing " + source + "...");
        checkPre(source);
        say(job, "Checking images...");
        const fs::path sub = fused / nameOf(fs::path(source));
        getWorkFolder(job, source, sub);
        sanitizeTree(sub, job.options.format, "fusion");
        flattenTree(sub);
    }
    say(job, "makefusion: " + secondsText(secondsSince(start)) + " seconds");
    say(job, "Combined File: " + fused.string());
    return fused.string();
}

bool makeMobiStage(const Options& options, const std::vector<VolumeResult>& volumes, Reporter& reporter,
                   const MobiStageSteps& steps, const PartitionSource& partitions) {
    if (steps.converting) {
        steps.converting();
    }
    std::vector<fs::path> work;
    for (const VolumeResult& volume : volumes) {
        work.push_back(volume.path);
    }
    const std::vector<MobiResult> runs = makeMOBI(work, reporter, steps.stop);
    // A stopped run's KindleGen was killed (or died of the terminal's signal): no failure of it.
    const auto stopPoint = [&] {
        if (steps.stop.stop_requested()) {
            removeMobiPlaceholders(volumes);
            throw UserWarning("Conversion interrupted.");
        }
    };
    stopPoint();
    for (const MobiResult& r : runs) {
        if (r.code != 0) {
            removeMobiPlaceholders(volumes);
            if (steps.kindleGenFailed) {
                steps.kindleGenFailed(r);
            }
            return false;
        }
    }
    const Kindle kindle(options.profile, partitions ? partitions : PartitionSource(mountedPartitions));
    const bool hasCover =
        std::any_of(volumes.begin(), volumes.end(), [](const VolumeResult& v) { return v.cover != nullptr; });
    const bool upload = hasCover && kindle.path.has_value() && kindle.coverSupport;
    if (steps.patching) {
        steps.patching();
    }
    if (upload && steps.uploadingCovers && !steps.coversAfterEveryPatch) {
        steps.uploadingCovers();
    }
    for (const VolumeResult& volume : volumes) {
        stopPoint();
        const MobiFixResult fixed = makeMOBIFix(options, volume.path, volume.uuid);
        if (!fixed.ok) {
            if (steps.patchFailed) {
                steps.patchFailed(fixed.error);
            }
            return false;
        }
        std::error_code ec;
        fs::remove(mobiTocleanPath(volume.path), ec);
        if (steps.patched) {
            steps.patched();
        }
        if (upload && volume.cover && !steps.coversAfterEveryPatch) {
            volume.cover->saveToKindle(*kindle.path, volume.uuid);
        }
    }
    if (upload && steps.coversAfterEveryPatch) {
        if (steps.uploadingCovers) {
            steps.uploadingCovers();
        }
        for (const VolumeResult& volume : volumes) {
            if (volume.cover) {
                volume.cover->saveToKindle(*kindle.path, volume.uuid);
            }
        }
    }
    return true;
}

bool uploadAzw3Covers(const Options& options, const std::vector<VolumeResult>& volumes,
                      const std::function<void()>& uploading, const PartitionSource& partitions) {
    const bool hasCover =
        std::any_of(volumes.begin(), volumes.end(), [](const VolumeResult& v) { return v.cover != nullptr; });
    if (!hasCover) {
        return false;
    }
    const Kindle kindle(options.profile, partitions ? partitions : PartitionSource(mountedPartitions), false);
    if (!kindle.path.has_value() || !kindle.coverSupport) {
        return false;
    }
    if (uploading) {
        uploading();
    }
    for (const VolumeResult& volume : volumes) {
        if (volume.cover) {
            volume.cover->saveToKindle(*kindle.path, volume.uuid);
        }
    }
    return true;
}

std::vector<VolumeResult> makeBook(Job& job, const std::string& source, const BookFinish& finish,
                                   const OutputPlaced& placed) {
    const Options& options = job.options;
    JobState& state = job.state;
    const auto start = Clock::now();
    tick(job, "1");
    checkPre(source);
    checkOutputFolder(options);

    say(job, "Preparing source images...");
    WorkFolder work = getWorkFolder(job, source);
    const fs::path images = work.images();

    say(job, "Checking images...");
    // A CBZ book carries the source's own ComicInfo fields; getMetadata removes the file.
    const std::string sourceComicInfo = options.format == "CBZ" ? comicInfoText(images) : std::string();
    getMetadata(options, state, images, source);
    removeNonImages(images);
    detectSuboptimalProcessing(job, images, source, work.path());
    SanitizedTree tree = sanitizeTree(images, options.format);
    stopIfRequested(job);

    // Only EPUB-based books (and the MOBI made from them) carry a cover; CBZ and PDF books
    // would decode the first page for nothing. The cover is made from the unprocessed first
    // page, which the page stage replaces: its bytes are read now, the picture made beside the
    // stage instead of before it.
    std::future<std::shared_ptr<Cover>> coverMade;
    const bool epubBook = options.format != "CBZ" && options.format != "PDF";
    if (epubBook && !options.webtoon && !tree.cover.empty()) {
        coverMade =
            std::async(std::launch::async, [file = tree.cover, data = readFile(tree.cover), &options] {
                return std::make_shared<Cover>(file, data, options);
            });
    }
    if (options.webtoon) {
        webtoon::SplitterOptions splitter;
        splitter.input = {work.path().string()};
        splitter.height = options.screenHeight;
        splitter.width = options.screenWidth;
        splitter.inPlace = true;
        splitter.merge = true;
        webtoon::splitWebtoon(splitter, job.reporter, work.path(), job.stop.get_token());
    }

    try {
        if (options.noprocessing) {
            say(job, "Do not process image, ignore any profile or processing option");
        } else {
            say(job, "Processing images...");
            tick(job, "Processing images");
            imgDirectoryProcessing(job, images, work.path());
        }
    } catch (...) {
        if (coverMade.valid()) {
            coverMade.get();  // a cover that failed is told first, as when it was made first
        }
        throw;
    }
    const std::shared_ptr<Cover> cover = coverMade.valid() ? coverMade.get() : nullptr;
    // The page buffers the allocator keeps are given back beside the book writing, not one by
    // one when the process ends.
    const std::jthread trim([] { ::malloc_trim(0); });
    tick(job, "1");

    std::vector<Volume> volumes;
    if (options.batchsplit > 0 || options.targetsize.has_value()) {
        volumes = chunk_directory(options, work);
    } else {
        volumes.push_back(Volume::of(work));
    }
    const int count = static_cast<int>(volumes.size());

    if (options.format == "CBZ") {
        tick(job, "Compressing CBZ files");
    } else if (options.format == "PDF") {
        tick(job, "Creating PDF files");
    } else {
        tick(job, "Compressing EPUB files");
    }
    tick(job, std::to_string(count + 1));
    tick(job, "tick");

    state.baseTitle = state.title;
    std::vector<VolumeResult> results;
    for (int i = 0; i < count; ++i) {
        Volume& volume = volumes[i];
        state.uuid = uuid4();
        const int n = count > 1 ? i + 1 : 0;
        state.title = volumeTitle(state.baseTitle, n, count);
        const std::string suffix = volumeSuffix(n, count);
        const fs::path volumePath = volume.path();
        // The book is written where it goes, under a private name, and then only renamed: no
        // copy out of the temporary folder. A folder a killed job leaves there is swept.
        fs::path outputFolder = bookFolder(options, source);
        if (outputFolder.empty()) {
            outputFolder = ".";
        }
        if (i == 0) {
            sweepTempFolders(outputFolder, BOOK_STAGING_PREFIX);  // what an interrupted run left
        }
        const TempFolder staging(outputFolder, BOOK_STAGING_PREFIX);
        const fs::path container = staging.path() / "book";
        VolumeResult result{{}, state.uuid, nullptr, {}};
        if (options.format == "CBZ") {
            say(job, "Creating CBZ file...");
            const RemovedFile zip{container.string() + ".zip"};
            buildCBZ(container, volumePath / "OEBPS" / "Images",
                     BookComicInfo{
                         state.title, state.authors, state.summary, options.righttoleft, {}, sourceComicInfo},
                     job.reporter, job.stop.get_token());
            result.path =
                placeAsNewFile(zip.path(), outputCandidates(options, source, options.output, ".cbz", suffix));
            tell(placed, result.path);
        } else if (options.format == "PDF") {
            say(job, "Creating PDF file with MuPDF...");
            const RemovedFile pdf{container.string() + ".pdf"};
            buildPDF(PdfBook{state.title, state.authors}, volumePath, job.reporter, pdf.path(),
                     job.stop.get_token());
            result.path =
                placeAsNewFile(pdf.path(), outputCandidates(options, source, options.output, ".pdf", suffix));
            tell(placed, result.path);
        } else {
            say(job, "Creating EPUB file...");
            EpubVolume epub;
            epub.path = volumePath;
            epub.chapterNames = &tree.chapterNames;
            epub.volumeNumber = n;
            epub.volumeCount = count > 1 ? count : 0;
            epub.cover = cover;
            epub.source = source;
            epub.stop = job.stop.get_token();
            if (std::optional<std::string> warning = buildEPUB(options, state, epub, job.reporter)) {
                result.warnings.push_back(std::move(*warning));
            }
            result.cover = cover;
            if (options.format == "AZW3") {
                say(job, "Creating AZW3 file...");
                const RemovedFile azw3(container.string() + ".azw3");
                writeAZW3(volumePath, azw3.path(), {state.uuid, false, std::nullopt, job.stop.get_token()});
                result.path = placeAsNewFile(
                    azw3.path(), outputCandidates(options, source, options.output, ".azw3", suffix));
                tell(placed, result.path);
                if (options.keep_epub) {
                    const fs::path kept = packContainer(
                        job, container, volumePath,
                        outputCandidates(options, source, options.output, ".epub", suffix), true);
                    tell(placed, kept);
                }
            } else {
                result.path =
                    packContainer(job, container, volumePath,
                                  outputCandidates(options, source, options.output, ".epub", suffix), true,
                                  options.format == "MOBI" ? CompanionName(mobiCompanion) : CompanionName());
                tell(placed, result.path);
            }
        }
        results.push_back(std::move(result));
        volume.remove();
        tick(job, "tick");
    }

    if (finish && !finish(results)) {
        return results;
    }
    if (options.delete_) {
        removeAllIgnoringErrors(source);
    }
    say(job, "makeBook: " + secondsText(secondsSince(start)) + " seconds");
    work.remove();
    return results;
}

}  // namespace ikm

#include "pipeline/driver.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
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
#include "image/cover.h"
#include "packaging/cbz.h"
#include "packaging/epub.h"
#include "packaging/kf8/azw3.h"
#include "packaging/kindlegen.h"
#include "packaging/zip.h"
#include "pipeline/book_metadata.h"
#include "pipeline/naming.h"
#include "pipeline/source_removal.h"
#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "sources/comic_archive.h"
#include "sources/metadata.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/file_identity.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/removed_file.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"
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

// Before anything of the book goes out: the jobs before it are done.
void waitForTurn(const Job& job) {
    if (job.turn != nullptr) {
        job.turn->wait(job.stop.get_token());
    }
}

// True when the book can be written ahead of the job's turn and only placed at it: its files go
// out only through placeAsNewFile in this file (not the MOBI stage's), and its folder is there
// already, so that a job whose turn never comes leaves nothing behind.
bool writesAhead(const Job& job, const std::string& source) {
    if (job.turn == nullptr || job.options.format == "MOBI") {
        return false;
    }
    std::error_code ec;
    return fs::is_directory(bookFolder(job.options, source), ec);
}

// The ComicInfo.xml at the top of the page folder, empty when there is none or it is too large
// to be one.
std::string comicInfoText(const fs::path& images) {
    // Without a match the plain name stands in; if nothing is there, file_size sets ec and the
    // text comes back empty.
    const fs::path file = findComicInfo(images).value_or(images / COMICINFO_NAME);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    // The limit is 16 * 2^20 = 16777216 bytes. It is checked before the string is allocated, so a
    // huge file costs no memory.
    if (ec || size > (16u << 20)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file that shrank or failed during the read leaves the stream in a failed state; the
    // half-filled buffer is then dropped instead of being passed on as metadata.
    return in ? text : std::string();
}

// The MOBI that KindleGen will write beside an EPUB: its name is claimed with the EPUB's.
fs::path mobiCompanion(const fs::path& epub) { return fs::path(epub).replace_extension(".mobi"); }

// Packs folder into the volume's container and puts that under the first free output name,
// never replacing a file (other conversions may write into the same folder); the container
// goes on every path.
fs::path packContainer(const Job& job, const fs::path& container, const fs::path& folder,
                       const NameCandidate& names, bool isepub, const CompanionName& companion = {},
                       InterimJournal* interim = nullptr) {
    const RemovedFile zip{container.string() + ".zip"};
    makeZIP(container, folder, job.reporter, isepub, job.stop.get_token());
    waitForTurn(job);
    return placeAsNewFile(zip.path(), names, companion, systemPlacingCalls(), interim);
}

// The files a job put or claimed under a final name, so that an interrupted job can take them
// away again: each is removed only while its name still holds the file recorded when it was put
// there, or the one the job's interim journal recorded for it since (KindleGen's MOBI under the
// name claimed for it), never through a link. Those of them that are under a final name only for
// the time being are in that journal too, which a killed job leaves to the next sweep.
class PlacedFiles {
public:
    explicit PlacedFiles(const OutputPlaced& tell) : tell_(tell) {}

    // Starts the interim journal of the job in folder (held until this object ends).
    InterimJournal& keepInterimJournal(const fs::path& folder) { return interim_.emplace(folder); }

    void add(const fs::path& file) {
        const std::optional<FileIdentity> now = ownRegularFile(file);
        const auto same =
            std::find_if(files_.begin(), files_.end(), [&](const Entry& e) { return e.path == file; });
        if (same != files_.end()) {
            same->identity = now;
        } else {
            files_.push_back(Entry{file, now});
        }
        if (tell_) {
            tell_(file);
        }
    }
    // The channel for the steps after the volumes (the MOBI stage).
    OutputPlaced channel() {
        return [this](const fs::path& file) { add(file); };
    }
    void removeAll() noexcept {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            if (it->identity && removeIfStill(it->path, *it->identity)) {
                continue;
            }
            if (interim_) {
                const std::string name = it->path.filename().string();
                for (const InterimEntry& entry : interim_->entries()) {
                    if (entry.name == name && removeIfStill(it->path, entry.identity)) {
                        break;
                    }
                }
            }
        }
        if (interim_) {
            std::vector<fs::path> gone;
            for (const Entry& e : files_) {
                gone.push_back(e.path);
            }
            interim_->dropNoThrow(gone);
        }
        files_.clear();
    }

private:
    struct Entry {
        fs::path path;
        std::optional<FileIdentity> identity;  // none: nothing of ours was there when it was told
    };
    const OutputPlaced& tell_;
    std::vector<Entry> files_;
    std::optional<InterimJournal> interim_;
};

// Job::interim names the journal only while makeBook runs.
struct InterimOfJob {
    Job& job;
    ~InterimOfJob() { job.interim = nullptr; }
};

}  // namespace

std::string volumeTitle(const std::string& baseTitle, int n, int count) {
    if (count <= 1) {
        return baseTitle;
    }
    auto pad = [count](int v) {
        std::string s = std::to_string(v);
        // Padding stops at two digits: volume 7 of 120 becomes "[07/120]". The total goes through
        // the same function, but with count above 9 it already has two digits.
        if (count > 9 && s.size() < 2) {
            s = "0" + s;
        }
        return s;
    };
    return baseTitle + " [" + pad(n) + "/" + pad(count) + "]";
}

// Unlike the title, the suffix is not padded: volume 3 of 12 is titled "[03/12]" but its file name
// gets " 3".
std::string volumeSuffix(int n, int count) { return count > 1 ? " " + std::to_string(n) : std::string(); }

std::string uuid4() {
    std::random_device rd;
    // random_device yields 32-bit values here, so two draws are joined to fill the 64-bit seed.
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::uniform_int_distribution<int> hex(0, 15);
    std::string out;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 36; ++i) {
        // These four positions split the text into groups of 8, 4, 4, 4 and 12 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            out += '-';
        } else if (i == 14) {
            // The first digit of the third group states the UUID version.
            out += '4';
        } else if (i == 19) {
            // The variant digit must be 8, 9, a or b. A draw of 13 gives 8 + 13 % 4 = 9; as 16 is
            // a multiple of 4, the four digits stay equally likely.
            out += digits[8 + hex(gen) % 4];
        } else {
            out += digits[hex(gen)];
        }
    }
    return out;
}

namespace {

// The source's pages in the work folder, checked, cleaned and named for the book.
struct PreparedPages {
    SanitizedTree tree;
    std::string sourceComicInfo;  // a CBZ book's copy of the source's ComicInfo.xml, else empty
};

PreparedPages preparePages(Job& job, const std::string& source, const WorkFolder& work) {
    const Options& options = job.options;
    const fs::path images = work.images();
    say(job, "Checking images...");
    PreparedPages pages;
    // A CBZ book carries the source's own ComicInfo fields; getMetadata removes the file.
    pages.sourceComicInfo = options.format == "CBZ" ? comicInfoText(images) : std::string();
    getMetadata(options, job.state, images, source);
    removeNonImages(images);
    detectSuboptimalProcessing(job, images, source, work.path());
    pages.tree = sanitizeTree(images, options.format);
    stopIfRequested(job);
    return pages;
}

// Only EPUB-based books (and the MOBI made from them) carry a cover; CBZ and PDF books would
// decode the first page for nothing. The cover is made from the unprocessed first page, which
// the page stage replaces: its bytes are read now, the picture made beside the stage instead of
// before it. Nothing is started for a book without a cover.
std::future<std::shared_ptr<Cover>> startCover(const Options& options, const SanitizedTree& tree) {
    const bool epubBook = options.format != "CBZ" && options.format != "PDF";
    if (!epubBook || options.webtoon || tree.cover.empty()) {
        return {};
    }
    return std::async(std::launch::async, [file = tree.cover, data = readFile(tree.cover), &options] {
        return std::make_shared<Cover>(file, data, options);
    });
}

void splitWebtoonPages(const Job& job, const WorkFolder& work) {
    const Options& options = job.options;
    webtoon::SplitterOptions splitter;
    splitter.input = {work.path().string()};
    splitter.height = options.screenHeight;
    splitter.width = options.screenWidth;
    splitter.inPlace = true;
    splitter.merge = true;
    const PooledStageHold oneAtATime(job);
    webtoon::splitWebtoon(splitter, job.reporter, work.path(), job.stop.get_token());
}

// Runs the page stage (unless the options skip it) and returns the cover made beside it.
std::shared_ptr<Cover> processPages(Job& job, const WorkFolder& work,
                                    std::future<std::shared_ptr<Cover>>& coverMade) {
    try {
        if (job.options.noprocessing) {
            say(job, "Do not process image, ignore any profile or processing option");
        } else {
            say(job, "Processing images...");
            tick(job, "Processing images");
            imgDirectoryProcessing(job, work.images(), work.path());
        }
    } catch (...) {
        if (coverMade.valid()) {
            coverMade.get();  // a cover that failed is told first, as when it was made first
        }
        throw;
    }
    return coverMade.valid() ? coverMade.get() : nullptr;
}

// The volumes the processed pages make, with the progress ticks for writing them.
std::vector<Volume> splitIntoVolumes(const Job& job, WorkFolder& work) {
    const Options& options = job.options;
    std::vector<Volume> volumes;
    if (options.batchsplit > 0 || options.targetsize.has_value()) {
        volumes = chunk_directory(options, work);
    } else {
        volumes.push_back(Volume::of(work));
    }
    if (options.format == "CBZ") {
        tick(job, "Compressing CBZ files");
    } else if (options.format == "PDF") {
        tick(job, "Creating PDF files");
    } else {
        tick(job, "Compressing EPUB files");
    }
    tick(job, std::to_string(volumes.size() + 1));
    tick(job, "tick");
    return volumes;
}

// The folder a volume's book goes to. Before the first volume it is made when wanted, what an
// interrupted run left there is swept, and a MOBI job (or an AZW3 job keeping its EPUB) starts
// its interim journal there.
fs::path prepareOutputFolder(Job& job, const std::string& source, bool firstVolume, PlacedFiles& files) {
    const Options& options = job.options;
    fs::path outputFolder = bookFolder(options, source);
    if (outputFolder.empty()) {
        outputFolder = ".";
    }
    if (firstVolume) {
        makeOutputFolder(options, source);
        sweepTempFolders(outputFolder, BOOK_STAGING_PREFIX);  // what an interrupted run left
        if (options.format == "MOBI" || (options.format == "AZW3" && options.keep_epub)) {
            // The EPUBs and the names claimed for the MOBIs are final only once the MOBI
            // stage is done with them; an AZW3's EPUB and claimed name once the book is on it.
            job.interim = &files.keepInterimJournal(outputFolder);
        }
    }
    return outputFolder;
}

// What every volume of a book shares.
struct BookParts {
    const std::string& source;
    PreparedPages& pages;
    std::shared_ptr<Cover> cover;
    int count;  // volumes
};

// Puts book onto claimed, the empty file of ours claimed for it beside its EPUB, and only while
// that name still holds that file (`claim`); should anything else stand there, onto the first
// free name of names. Returns the name taken.
fs::path placeOntoClaim(const fs::path& book, const fs::path& claimed, const FileIdentity& claim,
                        const NameCandidate& names) {
    PlacingCalls calls = systemPlacingCalls();
    calls.renameNoReplace = [&claimed, &claim, noReplace = calls.renameNoReplace](const fs::path& from,
                                                                                  const fs::path& to) {
        return to == claimed ? replaceRecordedFile(from, to, claim) : noReplace(from, to);
    };
    return placeAsNewFile(
        book, [&](unsigned n) { return n == 0 ? claimed : names(n - 1); }, {}, calls);
}

// An EPUB-based volume: the EPUB (for MOBI, with the MOBI's name claimed beside it), or the
// AZW3 and, when kept, its EPUB. container is the staging name without extension.
void writeEpubVolume(Job& job, const BookParts& book, const fs::path& volumePath, int n,
                     const fs::path& container, PlacedFiles& files, VolumeResult& result) {
    const Options& options = job.options;
    const std::string suffix = volumeSuffix(n, book.count);
    say(job, "Creating EPUB file...");
    EpubVolume epub;
    epub.path = volumePath;
    epub.chapterNames = &book.pages.tree.chapterNames;
    epub.volumeNumber = n;
    epub.volumeCount = book.count > 1 ? book.count : 0;
    epub.cover = book.cover;
    epub.source = book.source;
    epub.stop = job.stop.get_token();
    if (std::optional<std::string> warning = buildEPUB(options, job.state, epub, job.reporter)) {
        result.warnings.push_back(std::move(*warning));
    }
    result.cover = book.cover;
    if (options.format == "AZW3") {
        say(job, "Creating AZW3 file...");
        const RemovedFile azw3(container.string() + ".azw3");
        Azw3Settings settings{job.state.uuid, false, std::nullopt, job.stop.get_token()};
        // What the EPUB of a custom size or another reader's profile does not say.
        settings.screen = Azw3Screen{options.profileData.width, options.profileData.height};
        settings.thumbnailQuality = options.jpegquality.value_or(85);
        writeAZW3(volumePath, azw3.path(), settings);
        const NameCandidate kindleNames =
            outputCandidates(options, book.source, options.output, ".azw3", suffix);
        if (!options.keep_epub) {
            waitForTurn(job);
            result.path = placeAsNewFile(azw3.path(), kindleNames);
            files.add(result.path);
            return;
        }
        // The pair shares a stem: the EPUB takes the first whose Kindle name is free as well,
        // which is claimed with it, and the Kindle book then goes onto that claim. The book is on
        // disk first, so that the claim stands empty for as short a time as can be.
        if (const UniqueFd fd(::open(azw3.path().c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
            ::fsync(fd.get());
        }
        const std::string kindleExtension = kindleNames(0).extension().string();
        const CompanionName kindleName = [kindleExtension](const fs::path& epub) {
            return fs::path(epub).replace_extension(kindleExtension);
        };
        const fs::path kept =
            packContainer(job, container, volumePath,
                          outputCandidates(options, book.source, options.output, ".epub", suffix), true,
                          kindleName, job.interim);
        const fs::path claimed = kindleName(kept);
        files.add(claimed);
        files.add(kept);
        // The claim as the journal recorded it when it was made.
        std::optional<FileIdentity> claim;
        for (const InterimEntry& entry : job.interim->entries()) {
            if (entry.name == claimed.filename().string()) {
                claim = entry.identity;
            }
        }
        result.path = claim ? placeOntoClaim(azw3.path(), claimed, *claim, kindleNames)
                            : placeAsNewFile(azw3.path(), kindleNames);
        files.add(result.path);
        // The pair is whole: a killed run's sweep takes neither away any more.
        job.interim->drop({kept, claimed});
        return;
    }
    result.path = packContainer(
        job, container, volumePath, outputCandidates(options, book.source, options.output, ".epub", suffix),
        true, options.format == "MOBI" ? CompanionName(mobiCompanion) : CompanionName(), job.interim);
    files.add(result.path);
    if (options.format == "MOBI") {
        files.add(mobiCompanion(result.path));  // claimed for KindleGen's MOBI
    }
}

// Writes volume i of the book and places it under its output name.
VolumeResult writeVolume(Job& job, const BookParts& book, Volume& volume, int i, PlacedFiles& files) {
    const Options& options = job.options;
    JobState& state = job.state;
    state.uuid = uuid4();
    const int n = book.count > 1 ? i + 1 : 0;
    state.title = volumeTitle(state.baseTitle, n, book.count);
    const std::string suffix = volumeSuffix(n, book.count);
    const fs::path volumePath = volume.path();
    // The book is written where it goes, under a private name, and then only renamed: no
    // copy out of the temporary folder. A folder a killed job leaves there is swept.
    if (i == 0 && !writesAhead(job, book.source)) {
        waitForTurn(job);
    }
    const fs::path outputFolder = prepareOutputFolder(job, book.source, i == 0, files);
    const TempFolder staging(outputFolder, BOOK_STAGING_PREFIX);
    const fs::path container = staging.path() / "book";
    VolumeResult result{{}, state.uuid, nullptr, {}};
    if (options.format == "CBZ") {
        say(job, "Creating CBZ file...");
        const RemovedFile zip{container.string() + ".zip"};
        buildCBZ(container, volumePath / "OEBPS" / "Images",
                 BookComicInfo{state.title,
                               state.authors,
                               state.summary,
                               options.righttoleft,
                               {},
                               book.pages.sourceComicInfo},
                 job.reporter, job.stop.get_token());
        waitForTurn(job);
        result.path = placeAsNewFile(zip.path(),
                                     outputCandidates(options, book.source, options.output, ".cbz", suffix));
        files.add(result.path);
    } else if (options.format == "PDF") {
        say(job, "Creating PDF file with MuPDF...");
        const RemovedFile pdf{container.string() + ".pdf"};
        buildPDF(PdfBook{state.title, state.authors}, volumePath, job.reporter, pdf.path(),
                 job.stop.get_token());
        waitForTurn(job);
        result.path = placeAsNewFile(pdf.path(),
                                     outputCandidates(options, book.source, options.output, ".pdf", suffix));
        files.add(result.path);
    } else {
        writeEpubVolume(job, book, volumePath, n, container, files, result);
    }
    return result;
}

// makeBook up to the last volume: the work folder is left in `work` for the caller to remove.
std::vector<VolumeResult> writeBook(Job& job, const std::string& source, PlacedFiles& files,
                                    std::optional<WorkFolder>& workFolder) {
    const Options& options = job.options;
    tick(job, "1");
    checkPre(source);
    checkOutputFolder(options);

    say(job, "Preparing source images...");
    WorkFolder& work = workFolder.emplace(getWorkFolder(job, source));
    PreparedPages pages = preparePages(job, source, work);

    std::future<std::shared_ptr<Cover>> coverMade = startCover(options, pages.tree);
    if (options.webtoon) {
        splitWebtoonPages(job, work);
    }
    const std::shared_ptr<Cover> cover = processPages(job, work, coverMade);
    // The page buffers the allocator keeps are given back beside the book writing, not one by
    // one when the process ends; books that overlap would take them again at once.
    std::jthread trim;
    if (job.pages == nullptr) {
        trim = std::jthread([] { ::malloc_trim(0); });
    }
    tick(job, "1");

    std::vector<Volume> volumes = splitIntoVolumes(job, work);
    const BookParts book{source, pages, cover, static_cast<int>(volumes.size())};
    job.state.baseTitle = job.state.title;
    std::vector<VolumeResult> results;
    for (int i = 0; i < book.count; ++i) {
        results.push_back(writeVolume(job, book, volumes[i], i, files));
        // The first volume is the work folder: a job that overlaps others removes it after its
        // turn, not during it.
        if (i > 0 || job.pages == nullptr) {
            volumes[i].remove();
        }
        tick(job, "tick");
    }
    return results;
}

}  // namespace

std::vector<VolumeResult> makeBook(Job& job, const std::string& source, const BookFinish& finish,
                                   const OutputPlaced& placed) {
    const Options& options = job.options;
    const auto start = Clock::now();
    PlacedFiles files(placed);
    const InterimOfJob forgetInterim{job};
    std::optional<WorkFolder> work;
    std::vector<VolumeResult> results;
    try {
        results = writeBook(job, source, files, work);
        if (finish && !finish(results, files.channel())) {
            return results;
        }
        // The last moment a stop takes the book away: from here on the source may go.
        stopIfRequested(job);
    } catch (...) {
        if (job.stop.stop_requested()) {
            files.removeAll();
        }
        throw;
    }
    if (options.delete_) {
        // The front ends refuse such a job before it starts; the book is never removed with it.
        if (const std::optional<std::string> refusal = deleteRefusal(options, source)) {
            say(job, *refusal);
        } else {
            removeAllIgnoringErrors(source);
        }
    }
    say(job, "makeBook: " + secondsText(secondsSince(start)) + " seconds");
    if (job.turn != nullptr) {
        job.turn->done();
    }
    work->remove();
    return results;
}

}  // namespace ikm

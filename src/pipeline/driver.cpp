#include "pipeline/driver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>

#include "device/kindle.h"
#include "image/cover.h"
#include "packaging/epub.h"
#include "packaging/kindlegen.h"
#include "packaging/zip.h"
#include "pipeline/naming.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "sources/comic_archive.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/trace.h"
#include "webtoon/splitter.h"

#include "packaging/pdf_output.h"
#include "pipeline/page_stage.h"
#include "pipeline/volumes.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void say(const Job& job, const std::string& text) { std::cout << job.prefix << text << std::endl; }

void tick(const Job& job, const std::string& text) {
    if (job.gui != nullptr) {
        job.gui->progressBarTick(text);
    }
}

std::string stripTrailingSeparators(std::string source) {
    while (source.size() > 1 && source.back() == '\\') {
        source.pop_back();
    }
    while (source.size() > 1 && source.back() == '/') {
        source.pop_back();
    }
    return source;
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

void checkTools(const Job& job, const std::string& source) {
    static constexpr std::string_view archiveEndings[] = {".CB7", ".7Z", ".RAR", ".CBR", ".ZIP", ".CBZ"};
    const bool isArchive = std::any_of(std::begin(archiveEndings), std::end(archiveEndings),
                                       [&](std::string_view e) { return endsWithNoCase(source, e); });
    if (isArchive) {
        const auto& tools = available_archive_tools();
        if (std::find(tools.begin(), tools.end(), SEVENZIP) == tools.end()) {
            std::cout << "ERROR: 7z is missing!" << std::endl;
            throw ExitRequest("7z is missing", 1);
        }
    }
    if (job.options.format == "MOBI") {
        bool present = false;
        try {
            RunOptions run;
            run.captureStdout = true;
            run.stderrToStdout = true;
            present = subprocess_run({"kindlegen", "-locale", "en"}, run).status == 0;
        } catch (const ProgramNotFound&) {
            present = false;
        }
        if (!present) {
            std::cout << "ERROR: KindleGen is missing!" << std::endl;
            throw ExitRequest("KindleGen is missing", 1);
        }
    }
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

// The command line's MOBI stage: KindleGen over every EPUB, then the header patch of each MOBI
// and, with a Kindle mounted, the cover thumbnails. False when a step failed (after its lines).
bool makeMobiStage(Job& job, const std::vector<std::string>& epubs, bool hasCover) {
    Options& options = job.options;
    say(job, "Creating MOBI files...");
    std::vector<fs::path> work(epubs.begin(), epubs.end());
    for (const MobiResult& r : makeMOBI(work)) {
        if (r.code != 0) {
            say(job, "Error: KindleGen failed to create MOBI!");
            say(job, "[" + std::to_string(r.code) + ", '" + r.message + "', '" + r.epub.string() + "']");
            return false;
        }
    }
    const Kindle kindle(options.profile,
                        job.kindlePartitions ? job.kindlePartitions : PartitionSource(mountedPartitions));
    const bool upload = hasCover && kindle.path.has_value() && kindle.coverSupport;
    if (upload) {
        say(job, "Kindle detected. Uploading covers...");
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        const std::string uuid = i < options.covers.size() ? options.covers[i].second : options.uuid;
        const MobiFixResult fixed = makeMOBIFix(options, work[i], uuid);
        if (!fixed.ok) {
            say(job, "Error: Failed to tweak KindleGen output!");
            return false;
        }
        std::error_code ec;
        fs::remove(mobiTocleanPath(work[i]), ec);
        if (upload && i < options.covers.size() && options.covers[i].first) {
            options.covers[i].first->saveToKindle(*kindle.path, uuid);
        }
    }
    return true;
}

std::vector<std::string> makeBook(Job& job, const std::string& source) {
    Options& options = job.options;
    const auto start = Clock::now();
    if (job.gui != nullptr) {
        tick(job, "1");
    } else {
        checkTools(job, source);
    }
    checkPre(source);

    say(job, "Preparing source images...");
    WorkFolder work = getWorkFolder(job, source);
    const fs::path images = work.images();

    say(job, "Checking images...");
    getMetadata(job, images, source);
    removeNonImages(images);
    detectSuboptimalProcessing(job, images, source, work.path());
    SanitizedTree tree = sanitizeTree(images, options.format);

    // Only EPUB-based books (and the MOBI made from them) carry a cover; CBZ and PDF books
    // would decode the first page for nothing.
    std::shared_ptr<Cover> cover;
    const bool epubBook = options.format != "CBZ" && options.format != "PDF";
    if (epubBook && !options.webtoon && !tree.cover.empty()) {
        cover = std::make_shared<Cover>(tree.cover, options);
    }
    if (options.webtoon) {
        const std::optional<ProfileData> screen = findProfile(options.profile);
        const int height = screen ? screen->height : 0;
        const int width = screen ? screen->width : 0;
        webtoon::main(
            {"-y " + std::to_string(height), "-x" + std::to_string(width), "-i", "-m", work.path().string()},
            job.prefix, job.gui, work.path());
    }

    if (options.noprocessing) {
        say(job, "Do not process image, ignore any profile or processing option");
    } else {
        say(job, "Processing images...");
        tick(job, job.prefix + "Processing images");
        imgDirectoryProcessing(job, images, work.path());
    }
    tick(job, "1");

    std::vector<Volume> volumes;
    if (options.batchsplit > 0 || options.targetsize.has_value()) {
        volumes = chunk_directory(job, work);
    } else {
        volumes.push_back(Volume::of(work));
    }
    const int count = static_cast<int>(volumes.size());

    if (options.format == "CBZ") {
        tick(job, job.prefix + "Compressing CBZ files");
    } else if (options.format == "PDF") {
        tick(job, job.prefix + "Creating PDF files");
    } else {
        tick(job, job.prefix + "Compressing EPUB files");
    }
    tick(job, std::to_string(count + 1));
    tick(job, "tick");

    options.baseTitle = options.title;
    options.covers.clear();
    std::vector<std::string> results;
    for (int i = 0; i < count; ++i) {
        Volume& volume = volumes[i];
        options.uuid = uuid4();
        const int n = count > 1 ? i + 1 : 0;
        options.title = volumeTitle(options.baseTitle, n, count);
        const std::string suffix = volumeSuffix(n, count);
        const fs::path volumePath = volume.path();
        const fs::path container = volumePath.string() + "_comic";
        if (options.format == "CBZ") {
            say(job, "Creating CBZ file...");
            const fs::path out = getOutputFilename(options, source, options.output, ".cbz", suffix);
            makeZIP(container, volumePath / "OEBPS" / "Images", job.prefix);
            fs::copy_file(container.string() + ".zip", out, fs::copy_options::overwrite_existing);
            std::error_code ec;
            fs::remove(container.string() + ".zip", ec);
            results.push_back(out.string());
        } else if (options.format == "PDF") {
            say(job, "Creating PDF file with MuPDF...");
            const fs::path out = getOutputFilename(options, source, options.output, ".pdf", suffix);
            results.push_back(buildPDF(job, volumePath, options.title, out).string());
        } else {
            say(job, "Creating EPUB file...");
            buildEPUB(job, volumePath, tree.chapterNames, n, count > 1, cover, source, job.prefix,
                      count > 1 ? count : 0);
            const fs::path out = getOutputFilename(options, source, options.output, ".epub", suffix);
            makeZIP(container, volumePath, job.prefix, true);
            fs::copy_file(container.string() + ".zip", out, fs::copy_options::overwrite_existing);
            std::error_code ec;
            fs::remove(container.string() + ".zip", ec);
            results.push_back(out.string());
        }
        volume.remove();
        tick(job, "tick");
    }

    if (options.format == "MOBI" && job.gui == nullptr && !makeMobiStage(job, results, cover != nullptr)) {
        job.failed = true;
        return results;
    }

    if (options.delete_) {
        removeAllIgnoringErrors(source);
    }
    say(job, "makeBook: " + secondsText(secondsSince(start)) + " seconds");
    work.remove();
    return results;
}

int main(const std::vector<std::string>& argv) {
    const OptionsParser parser = makeParser();
    const ParseResult parsed = parser.parse(argv);
    if (parsed.error) {
        std::cerr << parser.formatError(*parsed.error) << std::flush;
        return 2;
    }
    if (parsed.help || argv.empty() || parsed.options.input.empty()) {
        std::cout << parser.formatHelp() << std::flush;
        return 0;
    }
    std::vector<std::string> sources = parsed.options.input;
    if (sources.empty()) {
        std::cout << "No matching files found." << std::endl;
        return 1;
    }
    std::optional<std::string> fused;
    bool failed = false;
    try {
        if (parsed.options.filefusion) {
            Job job{checkOptions(parsed.options), nullptr, ""};
            fused = makeFusion(job, sources);
            sources = {*fused};
        }
        for (const auto& input : sources) {
            const std::string source = stripTrailingSeparators(input);
            Job job{checkOptions(parsed.options), nullptr, ""};
            std::cout << "Working on " << source << "..." << std::endl;
            makeBook(job, source);
            failed = failed || job.failed;
        }
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const UserWarning& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const WorkerCrashed& e) {
        std::cerr << e.what() << std::endl;
        if (!e.detail().empty() && e.detail() != e.what()) {
            std::cerr << e.detail() << std::endl;
        }
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        const std::string detail = sanitizeTrace(e);
        if (!detail.empty() && detail != e.what()) {
            std::cerr << detail << std::endl;
        }
        return 1;
    }
    if (fused) {
        removeAllIgnoringErrors(*fused);
    }
    return failed ? 1 : 0;
}

}  // namespace ikm

#include "pipeline/driver.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "packaging/zip.h"
#include "pipeline/naming.h"
#include "pipeline/options_check.h"
#include "pipeline/options_parser.h"
#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/trace.h"

#if __has_include("pipeline/page_stage.h")
#include "pipeline/page_stage.h"
#define IKM_HAVE_PAGE_STAGE 1
#endif
#if __has_include("pipeline/volumes.h")
#include "pipeline/volumes.h"
#define IKM_HAVE_VOLUMES 1
#endif
#if __has_include("packaging/pdf_output.h")
#include "packaging/pdf_output.h"
#define IKM_HAVE_PDF_OUTPUT 1
#endif

namespace ikm {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void say(const Job& job, const std::string& text) {
    std::cout << job.prefix << text << std::endl;
}

void tick(const Job& job, const std::string& text) {
    if (job.gui != nullptr) {
        job.gui->progressBarTick(text);
    }
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// Refuses, before any work starts, a job that needs a stage this build does not have yet.
void checkBuilt(const Options& options) {
    const std::string& format = options.format;
    if (format != "CBZ" && format != "PDF") {
        throw UserWarning("Output format " + format +
                          " is not built yet in this version; use -f CBZ or -f PDF.");
    }
#ifndef IKM_HAVE_PDF_OUTPUT
    if (format == "PDF") {
        throw UserWarning("PDF output is not built yet in this version; use -f CBZ.");
    }
#endif
#ifndef IKM_HAVE_PAGE_STAGE
    if (!options.noprocessing) {
        throw UserWarning("Page processing is not built yet in this version; use --noprocessing.");
    }
#endif
    if (options.webtoon) {
        throw UserWarning("Webtoon mode is not built yet in this version.");
    }
}

std::string randomUuid4() {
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

std::string secondsText(double seconds) {
    std::ostringstream out;
    out.precision(6);
    out << std::fixed << seconds;
    return out.str();
}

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

std::string volumeSuffix(int n, int count) {
    return count > 1 ? " " + std::to_string(n) : std::string();
}

std::string uuid4() {
    return randomUuid4();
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

std::vector<std::string> makeBook(Job& job, const std::string& source) {
    Options& options = job.options;
    const auto start = Clock::now();
    if (job.gui != nullptr) {
        tick(job, "1");
    } else {
        checkTools(job, source);
    }
    checkBuilt(options);
    checkPre(source);

    say(job, "Preparing source images...");
    WorkFolder work = getWorkFolder(job, source);
    const fs::path images = work.images();

    say(job, "Checking images...");
    getMetadata(job, images, source);
    removeNonImages(images);
    detectSuboptimalProcessing(job, images, source, work.path());
    const SanitizedTree tree = sanitizeTree(images, options.format);
    (void)tree;

    if (options.noprocessing) {
        say(job, "Do not process image, ignore any profile or processing option");
    } else {
        say(job, "Processing images...");
        tick(job, job.prefix + "Processing images");
#ifdef IKM_HAVE_PAGE_STAGE
        imgDirectoryProcessing(job, images, work.path());
#endif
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
        options.uuid = randomUuid4();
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
        }
#ifdef IKM_HAVE_PDF_OUTPUT
        else if (options.format == "PDF") {
            say(job, "Creating PDF file with MuPDF...");
            const fs::path out = getOutputFilename(options, source, options.output, ".pdf", suffix);
            results.push_back(buildPDF(job, volumePath, options.title, out).string());
        }
#endif
        volume.remove();
        tick(job, "tick");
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
    return 0;
}

}  // namespace ikm

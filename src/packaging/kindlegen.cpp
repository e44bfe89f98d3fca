#include "packaging/kindlegen.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "options/profiles.h"
#include "packaging/dualmetafix.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/system_info.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"
#include "startup/shared/worker_pool.h"

namespace ikm {

namespace fs = std::filesystem;

unsigned kindleGenPoolSize(std::uint64_t memoryBytes) {
    // Decimal gigabytes, compared as exact integers: 2 GB = 2,000,000,000 bytes.
    constexpr std::uint64_t GB = 1000000000;
    if (memoryBytes <= 2 * GB) {
        return 1;
    }
    if (memoryBytes <= 4 * GB) {
        return 2;
    }
    return 4;
}

MobiResult kindleGenResult(int status, std::string_view output, const fs::path& epub) {
    if (status == 0) {
        return {0, {}, epub};
    }
    std::int64_t code = 0;
    std::string message;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        std::string_view line = output.substr(pos, end - pos);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        pos = end + 1;
        if (line.find("Error(") != std::string_view::npos) {
            code = 1;
            message = line;
        }
        // Checked on the same line as "Error(", so a line with both keeps its text as the message
        // but gets code 23026.
        if (line.find(":E23026:") != std::string_view::npos) {
            code = KINDLEGEN_TOO_BIG;
        }
        if (code != 0) {
            break;
        }
        // A success line outweighs a non-zero status: status 1 with the I1037 line gives code 0.
        if (line.find(":I1036: Mobi file built successfully") != std::string_view::npos ||
            line.find(":I1037: Mobi file built with WARNINGS!") != std::string_view::npos) {
            return {0, {}, epub};
        }
    }
    if (code == 0) {
        return {status, std::string(output), epub};
    }
    return {code, message, epub};
}

MobiResult makeMOBIWorker(const fs::path& epub, std::stop_token stop) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(epub, ec);
    if (!ec && size >= KINDLEGEN_MAX_EPUB_SIZE) {
        return {KINDLEGEN_TOO_BIG, {}, epub};
    }
    RunOptions run;
    run.captureStdout = true;
    run.stderrToStdout = true;
    run.text = true;
    run.stop = stop;
    ChildProcess kindlegen({"kindlegen", "-dont_append_source", "-locale", "en", pathArgument(epub)}, run);
    const std::stop_callback killOnStop(stop, [&kindlegen] { kindlegen.kill(); });
    const RunResult r = kindlegen.wait();
    if (stop.stop_requested() && r.status != 0) {
        fs::remove(mobiPath(epub), ec);  // what a killed run left is no book
    }
    return kindleGenResult(r.status, r.out, epub);
}

void makeMOBIWorkerTick(MobiResult output, MobiBatch& batch) {
    const bool failed = output.code != 0;
    batch.results.push_back(std::move(output));
    if (failed) {
        batch.stop();
    }
    batch.reporter.progressBarTick("tick");
}

std::vector<MobiResult> makeMOBI(const std::vector<fs::path>& work, Reporter& reporter,
                                 std::stop_token stop) {
    WorkerPool<std::optional<MobiResult>> pool(kindleGenPoolSize(physicalMemoryBytes()));
    MobiBatch batch{{}, reporter, [&pool] { pool.terminate(); }};
    const std::stop_callback stopPool(stop, [&pool] { pool.terminate(); });
    // Workers watch the pool's token rather than the caller's, so a failure in one run also ends
    // the others.
    const std::stop_token poolStop = pool.stopToken();
    for (const fs::path& epub : work) {
        pool.submit([epub, poolStop]() -> std::optional<MobiResult> {
            try {
                return makeMOBIWorker(epub, poolStop);
            } catch (const ProgramNotFound&) {
                return std::nullopt;  // checked before the stage; such a run has no result
            }
        });
    }
    pool.waitAll([&batch](std::optional<MobiResult>& result) {
        if (result) {
            makeMOBIWorkerTick(std::move(*result), batch);
        }
    });
    return std::move(batch.results);
}

fs::path mobiPath(const fs::path& epub) {
    fs::path mobi = epub;
    mobi.replace_extension(".mobi");
    return mobi;
}

fs::path mobiTocleanPath(const fs::path& epub) {
    fs::path toclean = mobiPath(epub);
    toclean += "_toclean";
    return toclean;
}

namespace {

[[noreturn]] void failOn(const std::string& what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

void syncFolder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        failOn("Cannot write the folder", folder, errno);
    }
}

}  // namespace

bool kindleGenWroteMobi(const fs::path& epub) {
    struct stat st {};
    return ::lstat(mobiPath(epub).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace {

// The EPUB a MOBI is made from as the job made it: its journal entry, or the regular file under
// its name now (never through a link); none when there is no such file.
std::optional<InterimEntry> madeEpub(const fs::path& epub, const InterimJournal* interim) {
    const std::string name = epub.filename().string();
    if (interim != nullptr) {
        for (const InterimEntry& entry : interim->entries()) {
            if (entry.name == name) {
                return entry;
            }
        }
    }
    const UniqueFd fd(::open(epub.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return InterimEntry{name, identityOf(fd.get())};
}

}  // namespace

MobiFixResult makeMOBIFix(const Options& options, const fs::path& epub, const std::string& uuid,
                          const std::function<void(const fs::path&)>& placed, InterimJournal* interim) {
    const fs::path mobi = mobiPath(epub);
    // The EPUB is removed at the end only while it still is the file the job made: the identity
    // recorded when it was placed, else the one it has now.
    const std::optional<InterimEntry> epubEntry = madeEpub(epub, interim);
    // KindleGen's file under the name claimed for it; a link planted there is not followed.
    const UniqueFd in(::open(mobi.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        failOn("Cannot read the MOBI file", mobi, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return {false, mobi.string() + " is not a file"};
    }
    const FileIdentity written = identityOf(in.get());
    if (interim != nullptr) {
        interim->add(mobi, written);  // KindleGen may have made a file of its own
    }
    const fs::path folder = mobi.parent_path().empty() ? fs::path(".") : mobi.parent_path();
    const TempFolder staging(folder, BOOK_STAGING_PREFIX);
    const fs::path patched = staging.path() / mobi.filename();
    const MobiView asin(reinterpret_cast<const std::uint8_t*>(uuid.data()), uuid.size());
    try {
        DualMobiMetaFix(in.get(), mobi, patched, asin, inProfilesKindlePDOC(options.profile));
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    if (interim != nullptr && options.keep_epub) {
        interim->drop({epub});
    }
    // Swapped in, so that the name is never free for another run.
    if (const int error = replaceRecordedFile(patched, mobi, written); error == EEXIST) {
        return {false, mobi.string() + " was replaced while it was patched"};
    } else if (error != 0) {
        failOn("Cannot put the MOBI file in place", mobi, error);
    }
    // The patched file was never recorded: a kill from here on keeps it.
    syncFolder(folder);
    if (interim != nullptr) {
        interim->drop({mobi});
    }
    if (placed) {
        placed(mobi);
    }
    // Last: until the MOBI is on disk under its name, the EPUB is the book.
    if (!options.keep_epub) {
        if (epubEntry) {
            const fs::path parent = epub.parent_path().empty() ? fs::path(".") : epub.parent_path();
            const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parentFd.get() >= 0) {
                removeInterimFiles(parentFd.get(), {*epubEntry});
            }
        }
        if (interim != nullptr) {
            interim->drop({epub});
        }
    }
    return {true, {}};
}

}  // namespace ikm

#include "pipeline/work_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline/naming.h"
#include "pipeline/page_stage.h"
#include "sources/comic_archive.h"
#include "sources/pdf_extract.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/unique_fd.h"
#include "startup/shared/worker_pool.h"

namespace ikm {

namespace {

constexpr const char* NO_SPACE = "Not enough disk space to perform conversion.";
constexpr const char* NO_WORKSPACE = "Failed to prepare a workspace.";
constexpr const char* PDF_FAILED = "Failed to extract images from PDF file.";
constexpr const char* NO_SOURCE = "Failed to open source file/directory.";
constexpr const char* INTERRUPTED = "Conversion interrupted.";

// The temporary folder's file system must hold 2.5 times the source.
void checkFreeSpace(std::uintmax_t sourceSize) {
    const double needed = 2.5 * static_cast<double>(sourceSize);
    if (static_cast<double>(freeSpace(systemTempFolder())) < needed) {
        throw UserWarning(NO_SPACE);
    }
}

bool isRealFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

struct FileCopy {
    fs::path from;
    fs::path to;
    std::uintmax_t size = 0;
};

// Lays out the tree below source in target (folders created with their missing parents) and
// lists the files to copy. Links are resolved: a link to a file gives a copy of the file, a
// link to a folder a copy of the folder, except where that folder is already being copied
// higher up (a loop). Dangling links and special files (pipes, sockets, devices) hold no page
// and are skipped; opening a pipe would block the job.
void planTree(const fs::path& source, const fs::path& target, std::set<fs::path>& chain,
              std::vector<FileCopy>& files) {
    const fs::path real = fs::canonical(source);
    if (!chain.insert(real).second) {
        return;
    }
    fs::create_directories(target);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        std::error_code ec;
        const fs::file_status st = entry.status(ec);  // follows links
        if (ec) {
            continue;
        }
        const fs::path to = target / entry.path().filename();
        if (fs::is_directory(st)) {
            planTree(entry.path(), to, chain, files);
        } else if (fs::is_regular_file(st)) {
            files.push_back({entry.path(), to, entry.file_size(ec)});
        }
    }
    chain.erase(real);
}

[[noreturn]] void copyFailure(const FileCopy& file, int error) {
    throw fs::filesystem_error("cannot copy", file.from, file.to,
                               std::error_code(error, std::generic_category()));
}

// One file by the cheapest safe way: a copy-on-write clone where the file system has one,
// else an in-kernel copy. Never a hard link: the intake's permission change, or any later
// write, would reach the user's own file.
void copyOne(const FileCopy& file) {
    const UniqueFd in(::open(file.from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        copyFailure(file, errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        copyFailure(file, errno);
    }
    const UniqueFd out(::open(file.to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) {
        copyFailure(file, errno);
    }
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
        return;
    }
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t n =
            ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            break;  // no in-kernel copy between these files: read and write below
        }
        if (n < 0) {
            copyFailure(file, errno);
        }
        if (n == 0) {
            break;  // the file is shorter than it was: copy what is there
        }
        left -= n;
    }
    if (left > 0) {
        ::lseek(in.get(), st.st_size - left, SEEK_SET);
        std::vector<char> buffer(1 << 20);
        while (true) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                copyFailure(file, errno);
            }
            if (n == 0) {
                break;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    copyFailure(file, errno);
                }
                done += w;
            }
        }
    }
}

// Copies the tree below source into target (see planTree): the files on the pool, one per
// usable core, largest first so that a big file does not end the copy alone. A stop request
// lets the files being copied finish and drops the rest.
void copyTree(const fs::path& source, const fs::path& target, std::set<fs::path>& chain,
              const std::stop_token& stop) {
    std::vector<FileCopy> files;
    planTree(source, target, chain, files);
    std::stable_sort(files.begin(), files.end(),
                     [](const FileCopy& a, const FileCopy& b) { return a.size > b.size; });
    if (files.size() < 2) {
        for (const FileCopy& file : files) {
            if (!stop.stop_requested()) {
                copyOne(file);
            }
        }
    } else {
        WorkerPool<bool> pool(std::min<unsigned>(coreCount(), static_cast<unsigned>(files.size())));
        const std::stop_callback dropRest(stop, [&pool] { pool.terminate(); });
        for (const FileCopy& file : files) {
            pool.submit([&file] {
                copyOne(file);
                return true;
            });
        }
        pool.waitAll([](bool&) {});  // the first failure is rethrown here
    }
    if (stop.stop_requested()) {
        throw UserWarning(INTERRUPTED);
    }
}

// A name that does not exist in any of the given folders.
std::string unusedName(const std::vector<fs::path>& folders) {
    for (unsigned n = 0;; ++n) {
        const std::string name = ".ikm-lift-" + std::to_string(n);
        const bool taken = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
            std::error_code ec;
            return fs::exists(fs::symlink_status(f / name, ec));
        });
        if (!taken) {
            return name;
        }
    }
}

// An archive whose pages sit in one folder, with or without a ComicInfo.xml beside it, ends with
// the pages and the ComicInfo.xml at the top of images.
void liftLoneTopFolder(const fs::path& images) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(images)) {
        names.push_back(entry.path().filename().string());
    }
    if (names.size() == 2) {
        // Prefer the exact name when both spellings lie at the top.
        std::sort(names.begin(), names.end());
        const auto isInfo = [](const std::string& n) { return isComicInfoName(n); };
        auto info = std::find(names.begin(), names.end(), "ComicInfo.xml");
        if (info == names.end()) {
            info = std::find_if(names.begin(), names.end(), isInfo);
        }
        if (info != names.end() && fs::is_regular_file(fs::symlink_status(images / *info))) {
            const std::string infoName = *info;
            names.erase(info);
            const fs::path other = images / names.front();
            if (isRealFolder(other)) {
                // Under the exact name, so that it takes precedence over any metadata file the
                // folder holds itself.
                fs::rename(images / infoName, other / "ComicInfo.xml");
            }
        }
    }
    if (names.size() != 1 || !isRealFolder(images / names.front())) {
        return;
    }
    // The folder may hold an entry of its own name: move it aside under a name unused both
    // at the top and inside it, then empty it upwards.
    const fs::path lone = images / names.front();
    const fs::path aside = images / unusedName({images, lone});
    fs::rename(lone, aside);
    for (const fs::directory_entry& entry : fs::directory_iterator(aside)) {
        fs::rename(entry.path(), images / entry.path().filename());
    }
    fs::remove(aside);
}

void setOwnerOnly(const fs::path& p, bool folder) {
    const fs::perms perms = folder ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(p, perms, fs::perm_options::replace);
}

// Top-down, so that a folder the archive left unreadable is opened up before it is listed.
void sanitizeBelow(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::file_status st = entry.symlink_status();
        if (fs::is_symlink(st)) {
            continue;  // never change what a link points to
        }
        if (fs::is_directory(st)) {
            setOwnerOnly(entry.path(), true);
            sanitizeBelow(entry.path());
        } else {
            setOwnerOnly(entry.path(), false);
        }
    }
}

void fromFolder(const WorkFolder& work, const fs::path& source, const std::stop_token& stop) {
    const fs::path images = work.images();
    try {
        std::set<fs::path> chain;
        copyTree(source, images, chain, stop);
        sanitizePermissions(images);
    } catch (const UserWarning&) {
        throw;  // interrupted
    } catch (const std::exception&) {
        throw UserWarning(NO_WORKSPACE);
    }
}

double renderHeight(const Options& options) {
    const double height = options.profileData.height;
    if (options.cropping == 1) {
        return height + 0.2 * height;
    }
    if (options.cropping == 2) {
        return height + 0.25 * height;
    }
    return height;
}

void fromArchive(const fs::path& images, const fs::path& source, const Tools& tools, std::stop_token stop) {
    fs::create_directories(images);
    ComicArchive archive(source, tools.archive);
    archive.extract(images, stop);
    sanitizePermissions(images);
    liftLoneTopFolder(images);
}

}  // namespace

WorkFolder::WorkFolder(TempFolder folder) : folder_(std::move(folder)), path_(folder_->path()) {}

WorkFolder::WorkFolder(fs::path target) : path_(std::move(target)) {}

fs::path WorkFolder::images() const { return folder_ ? path_ / "OEBPS" / "Images" : path_; }

void WorkFolder::remove() noexcept {
    if (folder_) {
        folder_->remove();
    } else {
        removeAllIgnoringErrors(path_);
    }
}

WorkFolder getWorkFolder(const Job& job, const fs::path& source, const fs::path& workdir) {
    const std::stop_token stop = job.stop.get_token();
    std::error_code ec;
    const fs::file_status st = fs::status(source, ec);
    const bool isFolder = fs::is_directory(st);
    if (!isFolder && !fs::is_regular_file(st)) {
        throw UserWarning(NO_SOURCE);
    }
    // Whatever fails below, a new work folder goes when its object ends on the way out. A fusion
    // target is removed only where its contents are half-made.
    WorkFolder work = workdir.empty() ? WorkFolder(TempFolder()) : WorkFolder(workdir);
    const fs::path images = work.images();
    if (isFolder) {
        checkFreeSpace(getDirectorySize(source));
        try {
            fromFolder(work, source, stop);
        } catch (const UserWarning&) {
            work.remove();
            throw;
        }
        return work;
    }
    checkFreeSpace(fs::file_size(source));
    if (endsWithNoCase(source.filename().string(), ".pdf")) {
        fs::create_directories(images);
        sanitizePermissions(work.path());
        if (job.options.pdfextract) {
            PdfJpgExtract extractor(source, images);
            if (extractor.extract() == 0) {
                throw UserWarning(PDF_FAILED);
            }
            return work;
        }
        try {
            const PooledStageHold oneAtATime(job);
            mupdf_pdf_process_pages_parallel(source, images, renderHeight(job.options), job.reporter, 0,
                                             stop);
        } catch (const UserWarning&) {
            work.remove();
            throw;  // interrupted
        } catch (const std::exception& e) {
            work.remove();
            throw UserWarning(std::string(PDF_FAILED) + " " + e.what());
        }
        return work;
    }
    try {
        fromArchive(images, source, job.tools, stop);
    } catch (const UserWarning&) {
        throw;  // the advice for an image file given as the source, or interrupted
    } catch (const IoError& e) {
        work.remove();
        throw UserWarning(e.what());
    } catch (const std::system_error& e) {  // file-system errors of extracting and lifting
        work.remove();
        throw UserWarning(e.what());
    }
    return work;
}

std::uintmax_t getDirectorySize(const fs::path& start_path) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(start_path, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) {  // follows a link to its file
            const std::uintmax_t size = it->file_size(e2);
            if (!e2) {
                total += size;
            }
        }
    }
    return total;
}

void sanitizePermissions(const fs::path& filetree) {
    setOwnerOnly(filetree, true);
    sanitizeBelow(filetree);
    dot_clean(filetree);
}

}  // namespace ikm

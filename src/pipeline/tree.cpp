#include "pipeline/tree.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "image/codec/image_info.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/image_types.h"
#include "startup/shared/natural_order.h"

namespace ikm {

namespace {

constexpr const char* NO_IMAGES = "No images detected, nested archives are not supported.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Looks at the entry itself, so a link whose target is gone still counts as existing and its name
// is not reused.
bool existsNoFollow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A name of the form stem + n that does not exist in folder, with n from `next` on; `next`
// moves past it, so that a folder's many pages are set aside in one pass over the numbers
// instead of a search from 0 for each.
std::string unusedName(const fs::path& folder, const std::string& stem, unsigned& next) {
    for (;; ++next) {
        std::string name = stem + std::to_string(next);
        if (!existsNoFollow(folder / name)) {
            ++next;
            return name;
        }
    }
}

// True when name, in any letter case, has the form of a page of this prefix: prefix + "-" + a
// number of four or more digits, bare or with an image extension, or with such an extension
// after a further "-" part (the page stage's and the webtoon splitter's pages made from it).
// Appending "A" always takes a name out of this form.
bool pageLike(const std::string& name, const std::string& prefix) {
    const auto [stem, ext] = getImageFileName(asciiLower(name));
    const std::string start = asciiLower(prefix) + "-";
    if (!stem.starts_with(start)) {
        return false;
    }
    std::size_t end = start.size();
    while (end < stem.size() && isDigit(stem[end])) {
        ++end;
    }
    if (end - start.size() < 4) {
        return false;
    }
    if (ext.empty()) {
        return end == stem.size();
    }
    return isImageExtension(ext) && (end == stem.size() || stem[end] == '-');
}

std::string pageNumber(int n) {
    std::string digits = std::to_string(n);
    // Pads to four digits and never cuts: 7 gives "0007", 12345 stays "12345".
    if (digits.size() < 4) {
        digits.insert(0, 4 - digits.size(), '0');
    }
    return digits;
}

// The one ASCII transliterator of the process, made on first use: building it loads and
// compiles much of ICU's transliteration data, which most books never need. ICU transliterators
// are not thread-safe, so every use holds the lock.
std::string toAscii(const std::string& name) {
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return name;  // the transliteration leaves ASCII as it is
    }
    static std::mutex lock;
    const std::lock_guard guard(lock);
    static const std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status) || !made) {
            throw std::runtime_error(std::string("Cannot create the ASCII transliterator: ") +
                                     u_errorName(status));
        }
        return made;
    }();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    transliterator->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

class Slugger {
public:
    // ASCII, lower case, runs of anything but "-", a-z, 0-9, "_" and "." made one "-", then
    // "-" and "." trimmed from both ends.
    std::string operator()(const std::string& name) const {
        const std::string ascii = toAscii(name);
        std::string slug;
        bool inRun = false;
        for (const char raw : ascii) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
            const bool allowed = c == '-' || c == '_' || c == '.' || isDigit(c) || (c >= 'a' && c <= 'z');
            if (allowed) {
                slug += c;
                inRun = false;
            } else if (!inRun) {
                slug += '-';
                inRun = true;
            }
        }
        trim(slug, '-');
        trim(slug, '.');
        return slug;
    }

private:
    static void trim(std::string& s, char c) {
        const std::size_t first = s.find_first_not_of(c);
        // Nothing but c in the text: "!!!" has become "-" by now and ends as an empty name, which
        // callers must expect.
        if (first == std::string::npos) {
            s.clear();
            return;
        }
        s = s.substr(first, s.find_last_not_of(c) - first + 1);
    }
};

// The first two numbers get at least four digits; every number of four or more digits loses
// leading zeros beyond four.
std::string padNumbers(const std::string& name) {
    std::string padded;
    int runs = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Only the first digit of a run matches, so the zeros go in once per number. They are
        // surplus on purpose; the second pass cuts them back.
        if (isDigit(name[i]) && (i == 0 || !isDigit(name[i - 1])) && runs < 2) {
            padded += "0000";
            ++runs;
        }
        padded += name[i];
    }
    std::string out;
    for (std::size_t i = 0; i < padded.size();) {
        if (!isDigit(padded[i])) {
            out += padded[i++];
            continue;
        }
        std::size_t end = i;
        while (end < padded.size() && isDigit(padded[end])) {
            ++end;
        }
        std::size_t start = i;
        // Stops at four digits or at the first other digit, so no significant digit is lost. "ch 7
        // p 12 x 3" was widened to "ch 00007 p 000012 x 3" and comes out as "ch 0007 p 0012 x 3";
        // 12345 comes out unchanged.
        while (end - start > 4 && padded[start] == '0') {
            ++start;
        }
        out.append(padded, start, end - start);
        i = end;
    }
    return out;
}

// naturallySorted tells whether plain string order already equals natural order among the sibling
// folders; numbers are padded only when it does not. slugger may be null only for "CBZ", as other
// formats dereference it.
std::string folderName(const std::string& name, const std::string& format, bool naturallySorted,
                       const Slugger* slugger) {
    if (format == "CBZ" && naturallySorted) {
        return name;
    }
    std::string result = format == "CBZ" ? name : (*slugger)(name);
    if (!naturallySorted) {
        result = padNumbers(result);
    }
    return result;
}

// Names the book writes itself where the top chapter folders land: beside them in a CBZ, and
// in an EPUB's Images folder (the cover) and Text folder (the style sheet), which both mirror
// the page folder. A folder of such a name would clash with that entry.
std::vector<std::string> bookEntryNames(const std::string& format) {
    if (format == "CBZ") {
        return {"comicinfo.xml"};
    }
    if (format == "PDF") {
        return {};
    }
    return {"cover.jpg", "style.css"};
}

struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// The listing is complete before anything is renamed, since changing a folder while iterating over
// it may skip or repeat entries. is_directory follows links, so a link to a folder lands among the
// folders; an entry whose type cannot be read counts as a file.
Listing listFolder(const fs::path& folder) {
    Listing listing;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        std::string name = entry.path().filename().string();
        if (entry.is_directory(ec)) {
            listing.folders.push_back(std::move(name));
        } else {
            listing.files.push_back(std::move(name));
        }
    }
    return listing;
}

struct TreeWalk {
    const std::string& format;
    const std::string& prefix;
    const Slugger* slugger;
    std::vector<std::string> topReserved;  // lower case
    int page = 0;
    SanitizedTree result;

    // In any letter case: readers and file systems that ignore case would see one name.
    bool reserved(bool top, const std::string& name) const {
        return top &&
               std::find(topReserved.begin(), topReserved.end(), asciiLower(name)) != topReserved.end();
    }

    void visit(const fs::path& folder, bool top) {
        Listing listing = listFolder(folder);
        // A folder named like a page stands in the way of this folder's renaming or of a page
        // made or moved up later; it waits under a hidden name until it gets its new one.
        std::map<std::string, std::string> current;  // source name -> the folder's name now
        unsigned next = 0;
        for (const std::string& old : listing.folders) {
            current[old] = old;
            if (pageLike(old, prefix)) {
                current[old] = unusedName(folder, ".ikm-folder-", next);
                fs::rename(folder / old, folder / current[old]);
            }
        }
        renamePages(folder, listing.files);

        std::vector<std::string> plain = listing.folders;
        std::sort(plain.begin(), plain.end());
        osSort(listing.folders);
        const bool naturallySorted = plain == listing.folders;
        std::vector<std::string> visitOrder;
        for (const std::string& old : listing.folders) {
            std::string name = folderName(old, format, naturallySorted, slugger);
            // An empty name counts as taken (it names the folder itself). A name that only
            // differs in letter case is free when it is this very folder (a case-insensitive
            // file system), but not when it is another folder (a case-sensitive one).
            // A name the book writes itself is taken too, and so is a page's name in any letter
            // case.
            const std::string& now = current[old];
            std::error_code ec;
            while ((existsNoFollow(folder / name) && !fs::equivalent(folder / name, folder / now, ec)) ||
                   reserved(top, name) || pageLike(name, prefix)) {
                name += "A";
            }
            result.chapterNames[name] = old;
            if (name != now) {
                fs::rename(folder / now, folder / name);
            }
            visitOrder.push_back(name);
        }
        for (const std::string& name : visitOrder) {
            std::error_code ec;
            if (!fs::is_symlink(folder / name, ec)) {
                visit(folder / name, false);
            }
        }
    }

    // Two steps through unused names, so that a source file that already bears a later page
    // name is never overwritten.
    void renamePages(const fs::path& folder, std::vector<std::string>& files) {
        osSort(files);
        std::vector<std::pair<std::string, std::string>> moves;  // (current, final)
        for (const std::string& file : files) {
            const std::string name = prefix + "-" + pageNumber(++page) + getImageFileName(file).second;
            if (result.cover.empty()) {
                result.cover = folder / name;
            }
            if (name != file) {
                moves.emplace_back(file, name);
            }
        }
        unsigned next = 0;
        for (auto& [current, final] : moves) {
            const std::string aside = unusedName(folder, ".ikm-page-", next);
            fs::rename(folder / current, folder / aside);
            current = aside;
        }
        for (const auto& [current, final] : moves) {
            fs::rename(folder / current, folder / final);
        }
    }
};

}  // namespace

void removeNonImages(const fs::path& filetree) {
    dot_clean(filetree);
    const std::vector<WalkEntry> entries = walkTree(filetree);
    for (const WalkEntry& entry : entries) {
        for (const std::string& name : entry.filenames) {
            if (!isImageExtension(getImageFileName(name).second)) {
                fs::remove(entry.folder / name);
            }
        }
    }
    // Deepest first: the reverse of a top-down walk lists every folder after its sub-folders,
    // so a folder holding only empty folders is empty by the time it is reached.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::error_code ec;
        // The walk includes filetree itself, so a tree without images loses its top folder too.
        // That is why the test below looks at the parent.
        if (fs::is_empty(it->folder, ec) && !ec) {
            fs::remove(it->folder);
        }
    }
    std::error_code ec;
    const fs::path holder = filetree.parent_path();
    if (fs::is_empty(holder, ec) && !ec) {
        throw UserWarning(NO_IMAGES);
    }
}

void detectSuboptimalProcessing(Job& job, const fs::path& tmppath, const fs::path& orgpath,
                                const fs::path& workfolder) {
    const Options& o = job.options;
    bool alreadyProcessed = false;
    std::size_t images = 0;
    std::size_t small = 0;
    const std::vector<WalkEntry> entries = walkTree(tmppath);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        for (const std::string& name : it->filenames) {
            const fs::path file = it->folder / name;
            if (getImageFileName(name).first.find("-ikm") != std::string::npos) {
                alreadyProcessed = true;
            }
            // Errors name the file by its place in the user's source instead of the temporary
            // folder: "ch1/a.jpg" below tmppath is shown below orgpath.
            const std::string shown =
                orgpath.string() + "/" + file.lexically_relative(tmppath).generic_string();
            std::error_code ec;
            // A failed size query returns the largest value, not 0, so such a file goes on to the
            // header read, which reports the cause.
            if (fs::file_size(file, ec) == 0 && !ec) {
                removeAllIgnoringErrors(workfolder);
                throw std::runtime_error("Image file " + shown + " is corrupted.");
            }
            ImageInfo info;
            try {
                info = readImageInfo(file);
            } catch (const std::exception& e) {
                removeAllIgnoringErrors(workfolder);
                const std::string text = e.what();
                // A missing decoder is recognised by the wording of the exception, so this test
                // must follow any change to that text.
                if (text.find("decoder") != std::string::npos &&
                    text.find("not available") != std::string::npos) {
                    throw std::runtime_error(
                        "The image library was built without a JPEG and/or PNG decoder.");
                }
                throw std::runtime_error("Image file " + shown + " is corrupted. Error: " + text);
            }
            ++images;
            // Both sides must be smaller than the screen; a page that reaches it in one direction
            // is not counted.
            if (info.width < o.profileData.width && info.height < o.profileData.height) {
                ++small;
            }
        }
    }
    const auto warn = [&job](const std::string& line, const std::vector<std::string>& rows) {
        job.reporter.consoleLine(line);
        for (const std::string& row : rows) {
            job.reporter.addMessage(row, "warning", false);
        }
        job.reporter.addMessage("", "", false);
        job.state.warnings.push_back(line);
    };
    if (alreadyProcessed) {
        warn(
            "WARNING: Source files are probably created by IKM. The second conversion will decrease quality.",
            {"Source files are probably created by IKM. The second conversion will decrease quality."});
    }
    const bool sizeMatters = !o.upscale && !o.stretch && !o.profile.starts_with("KS");
    // Strictly more than a quarter: 1 small page of 4 gives no warning, 2 of 5 do. With no images,
    // 0 > 0 is false.
    if (sizeMatters && static_cast<double>(small) > 0.25 * static_cast<double>(images)) {
        warn(
            "WARNING: More than 25% of images are smaller than target device resolution. Consider enabling "
            "stretching or upscaling to improve readability.",
            {"More than 25% of images are smaller than target device resolution.",
             "Consider enabling stretching or upscaling to improve readability."});
    }
}

// Gives the name by the rules alone, without looking at the disk, so it lacks the "A" that
// sanitizeTree adds on a clash and can be empty.
std::string sanitizedFolderName(const std::string& name, const std::string& format, bool naturallySorted) {
    if (format == "CBZ") {
        return folderName(name, format, naturallySorted, nullptr);
    }
    const Slugger slugger;
    return folderName(name, format, naturallySorted, &slugger);
}

SanitizedTree sanitizeTree(const fs::path& filetree, const std::string& format, const std::string& prefix) {
    std::unique_ptr<Slugger> slugger;
    if (format != "CBZ") {
        slugger = std::make_unique<Slugger>();
    }
    TreeWalk walk{format, prefix, slugger.get(), bookEntryNames(format)};
    walk.visit(filetree, true);
    return std::move(walk.result);
}

void flattenTree(const fs::path& filetree) {
    const std::vector<WalkEntry> entries = walkTree(filetree);
    // Links to folders are listed among the sub-folders but not walked: they go unfollowed.
    const auto removeLinks = [](const WalkEntry& entry) {
        for (const std::string& name : entry.dirnames) {
            std::error_code ec;
            if (fs::is_symlink(entry.folder / name, ec)) {
                fs::remove(entry.folder / name);
            }
        }
    };
    // Deepest folders first; the top folder (entries[0]) already holds its files.
    for (auto it = entries.rbegin(); it + 1 != entries.rend(); ++it) {
        for (const std::string& name : it->filenames) {
            const fs::path target = filetree / name;
            // rename would silently replace an existing file on POSIX systems, losing a page.
            // Files moved before the exception stay where they are.
            if (existsNoFollow(target)) {
                throw std::runtime_error("Cannot flatten " + filetree.string() + ": two pages are named " +
                                         name);
            }
            fs::rename(it->folder / name, target);
        }
        removeLinks(*it);
        // remove takes only an empty folder: its files have moved up, its links were just deleted,
        // and its sub-folders went in earlier rounds. Anything left makes it throw.
        fs::remove(it->folder);
    }
    removeLinks(entries.front());
}

}  // namespace ikm

#include "startup/shared/file_tree.h"

#include <system_error>

#include "startup/shared/natural_order.h"

namespace ikm {

namespace {

// One folder's entries, not following symbolic links: a link to a folder is listed among
// the sub-folders (so callers see it) but never descended into. Unreadable folders list
// nothing.
WalkEntry listFolder(const fs::path& folder) {
    WalkEntry entry{folder, {}, {}};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return entry;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code statEc;
        const bool isDir = it->is_directory(statEc);
        std::string name = it->path().filename().string();
        if (isDir) {
            entry.dirnames.push_back(std::move(name));
        } else {
            entry.filenames.push_back(std::move(name));
        }
    }
    walkSort(entry.dirnames, entry.filenames);
    return entry;
}

void walkInto(const fs::path& folder, int depthLeft, std::vector<WalkEntry>& out) {
    out.push_back(listFolder(folder));
    if (depthLeft == 0) {
        out.back().dirnames.clear();
        return;
    }
    // Copy: out may reallocate while we descend.
    const std::vector<std::string> dirnames = out.back().dirnames;
    for (const auto& name : dirnames) {
        const fs::path sub = folder / name;
        std::error_code ec;
        if (fs::is_symlink(sub, ec)) {
            continue;
        }
        walkInto(sub, depthLeft < 0 ? -1 : depthLeft - 1, out);
    }
}

fs::path withoutTrailingSeparators(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return fs::path(s);
}

}  // namespace

bool isStraySystemFile(const std::string& name) { return name.starts_with("._") || name == ".DS_Store"; }

void dot_clean(const fs::path& filetree) {
    std::vector<WalkEntry> entries = walkTree(filetree);
    // Deepest folders first: the reverse of a top-down walk lists every folder after its
    // sub-folders.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        for (const auto& name : it->filenames) {
            if (isStraySystemFile(name)) {
                std::error_code ec;
                fs::remove(it->folder / name, ec);
            }
        }
    }
}

std::vector<WalkEntry> walkLevel(const fs::path& some_dir, int level) {
    std::vector<WalkEntry> out;
    walkInto(withoutTrailingSeparators(some_dir), level < 0 ? 0 : level, out);
    return out;
}

std::vector<WalkEntry> walkTree(const fs::path& top) {
    std::vector<WalkEntry> out;
    walkInto(withoutTrailingSeparators(top), -1, out);
    return out;
}

void removeAllIgnoringErrors(const fs::path& p) noexcept {
    std::error_code ec;
    if (fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec) {
        return;
    }
    // Read-only folders (from an archive, say) block removal of their entries: give the
    // owner full rights on every folder below p, without following links, and try again.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2) && !it->is_symlink(e2)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
            }
        }
    }
    fs::remove_all(p, ec);
}

std::uintmax_t freeSpace(const fs::path& p) { return fs::space(p).available; }

fs::path systemTempFolder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) {
        return fs::path("/tmp");
    }
    return tmp;
}

}  // namespace ikm

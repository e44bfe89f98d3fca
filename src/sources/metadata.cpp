/*
 * Loads, edits and generates ComicInfo.xml documents. The MetadataParser constructor reads a loose
 * file or an archive's entry into rawdata_, and parseXML turns that document into data. saveXML
 * goes the other way: it merges data into a copy of rawdata_, serializes the copy, writes it out,
 * and keeps it as the new rawdata_ only once the write has succeeded. writeComicInfo needs no
 * parser: it walks a table in schema order and builds a fresh document from a book and whatever
 * its source document can contribute. Both paths share the helpers that find elements, split
 * creator lists, filter characters and print the result.
 */
#include "sources/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "sources/comic_archive.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/joined.h"
#include "startup/shared/removed_file.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"
#include "startup/shared/xml_text.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Printed by hand in serialized(), which prints the root element alone and so gets no declaration
// from pugixml.
constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr const char* XSD_NAMESPACE = "http://www.w3.org/2001/XMLSchema";
constexpr const char* XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
// Splits creator lists on reading and joins them on writing, so both directions have to keep using
// the same string for a saved list to read back.
constexpr const char* CREATOR_SEPARATOR = ", ";
// A real ComicInfo.xml is a few kilobytes; anything this large is not one.
constexpr std::uintmax_t MAX_LOOSE_FILE_SIZE = 64u << 20;

// Decides in the constructor and again in saveXML whether source_ is a loose file or an archive;
// both must give the same answer. Only the last path component is looked at.
bool endsWithXml(const fs::path& source) { return endsWithNoCase(source.filename().string(), ".xml"); }

// The first element of that name anywhere in the document, in document order.
pugi::xml_node findElement(const pugi::xml_node& top, const char* name) {
    // find_node walks depth first, so a match may sit below another element instead of directly
    // under the root. saveXML therefore checks the parent before it removes a match.
    return top.find_node([name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
    });
}

// Removes one level of escaping left in the text after the parser's own decoding:
// files written from pre-escaped editor texts hold "&amp;amp;" for "&".
std::string unescapeOnce(std::string_view text) {
    // Each reference is matched at the front of the remaining text and consumed whole, and the
    // character it yields is not looked at again. That keeps it to one level: "&amp;lt;" becomes
    // "&lt;" and not "<".
    constexpr std::array<std::pair<std::string_view, char>, 3> references{
        {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}};
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto hit = std::find_if(references.begin(), references.end(), [&](const auto& reference) {
            return text.starts_with(reference.first);
        });
        if (hit != references.end()) {
            out += hit->second;
            text.remove_prefix(hit->first.size());
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    // std::isspace is undefined for negative values other than EOF, and bytes of UTF-8 text can be
    // negative as plain char, hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The element's text (its first text child). An empty element (<Title/>) counts as empty text:
// real files carry them and the rest of the file is still good.
std::string elementText(const pugi::xml_node& element) { return element.text().get(); }

std::vector<std::string> readCreators(const pugi::xml_node& doc, const char* name) {
    std::vector<std::string> names;
    if (const pugi::xml_node element = findElement(doc, name)) {
        const std::string text = elementText(element);
        // Walks from separator to separator. "B, A, , B" gives the parts "B", "A", an empty one
        // that is dropped, and "B"; after sorting and deduplication the result is "A", "B".
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find(CREATOR_SEPARATOR, start);
            // For the last part end is npos; end - start is then still larger than what is left,
            // and substr stops at the end of the text. Unescaping comes after the split, so it
            // cannot create new separators.
            std::string part = trimmed(unescapeOnce(text.substr(start, end - start)));
            if (!part.empty()) {
                names.push_back(std::move(part));
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + std::strlen(CREATOR_SEPARATOR);
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first. The order in
    // the file is lost here.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A page number as written in the Image attribute: optional blanks and sign, decimal digits.
int pageNumber(const char* value) {
    const std::string text = trimmed(value);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
    if (first != last && *first == '+') {
        ++first;
    }
    int number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    // The whole text has to be used up: " +7 " gives 7, while "3.5" stops at the dot and is
    // refused. Blank text and numbers beyond the range of int are refused too.
    if (first == last || ec != std::errc{} || end != last) {
        throw std::runtime_error("ComicInfo.xml: page Image \"" + std::string(value) +
                                 "\" is not an integer");
    }
    return number;
}

void setText(pugi::xml_node element, const std::string& value) {
    // All children go, not just the first text, since leftover text or nested elements would
    // otherwise stay beside the new value.
    while (element.first_child()) {
        element.remove_child(element.first_child());
    }
    // Values come from users' files and the editor: keep the document well-formed.
    element.append_child(pugi::node_pcdata).set_value(xmlCharacters(value).c_str());
}

std::string serialized(const pugi::xml_document& document) {
    std::ostringstream out;
    out << XML_DECLARATION;
    // Printing only the root leaves out whatever stands outside it, such as the source's own
    // declaration, which would otherwise appear a second time. format_raw adds no indentation or
    // line breaks.
    document.document_element().print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            // Skips the six characters of "Umask:"; strtoul passes over the blank that follows and
            // reads octal, so "Umask: 0022" gives 022.
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    // Used when /proc is not available or the status file has no such line.
    return 022;
}

// Gives target the new bytes without ever truncating it: they are written to a private file
// beside it, flushed to disk and renamed over it, with target's mode (a new file gets the
// usual mode). On any failure target is untouched and the private file removed. A link's
// target is replaced; the link stays.
void replaceFile(const fs::path& target, const std::string& bytes) {
    std::error_code ec;
    fs::path real = target;
    // Renaming over a link would replace the link itself, so the path behind it is resolved first.
    // A link whose target does not exist makes canonical fail and ends the save.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        real = fs::canonical(target, ec);
        if (ec) {
            throw IoError("Failed to write " + target.string());
        }
    }
    const auto fail = [&real](const std::string& why) {
        return IoError("Failed to write " + real.string() + ": " + why);
    };
    struct stat st {};
    const bool exists = ::stat(real.c_str(), &st) == 0;
    // st holds real values only when stat succeeded, so each use of it is tied to exists.
    if (exists && !S_ISREG(st.st_mode)) {
        throw fail("not a file");
    }
    // rename needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced silently.
    if (exists && ::access(real.c_str(), W_OK) != 0) {
        throw fail(std::strerror(errno));
    }
    // An existing file keeps all its permission bits, the special ones included. A new one gets
    // what a plain create would give: with a mask of 022, 0666 becomes 0644.
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    // The temporary file sits in the same folder because rename cannot move a file between file
    // systems. mkostemp overwrites the X characters in place, so afterwards pattern holds the
    // actual name.
    std::string pattern =
        (real.parent_path() / ("." + real.filename().string() + ".ikm-save-XXXXXX")).string();
    const UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw fail(std::strerror(errno));
    }
    // Set up only after mkostemp, when pattern names a file that is ours. From here until
    // release(), every throw below leaves through this guard.
    RemovedFile temporary(pattern);
    // write may take fewer bytes than offered, so the loop continues from done; a call interrupted
    // by a signal is repeated. Empty bytes skip the loop and give an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 does not set errno, so the message then falls back on ENOSPC.
            throw fail(std::strerror(n < 0 ? errno : ENOSPC));
        }
        done += static_cast<std::size_t>(n);
    }
    // fchmod is not subject to the umask, so the mode arrives exactly as computed. The fsync must
    // precede the rename, or a crash could leave the final name pointing at content that never
    // reached the disk.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        throw fail(std::strerror(errno));
    }
    // Only a privileged process can usually give a file to another owner, so a failure here does
    // not stop the save.
    if (exists) {
        // Owner and group as before where we may set them.
        [[maybe_unused]] const int owned = ::fchown(fd.get(), st.st_uid, st.st_gid);
    }
    // The switch is atomic: a reader opening the path gets either the complete old file or the
    // complete new one.
    if (::rename(pattern.c_str(), real.c_str()) != 0) {
        throw fail(std::strerror(errno));
    }
    // The temporary name is gone after the rename, so the guard has nothing left to remove.
    temporary.release();
    // Flushing the folder makes the rename itself durable. The new file is already in place by
    // now, so a failure is not reported.
    const UniqueFd folder(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
}

bool isFolderMetadata(const fs::path& source) { return isComicInfoName(source.filename().string()); }

// Removes the files at the top of folder named like "ComicInfo.xml" in another letter case,
// except kept itself (on a case-insensitive file system it lists under the old spelling).
void removeOtherSpellings(const fs::path& folder, const fs::path& kept) {
    std::error_code ec;
    // Names are gathered first and removed afterwards, because whether a running directory
    // iterator notices removals is unspecified.
    std::vector<fs::path> others;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Separate from ec, which the loop condition tests: trouble with a single entry must not
        // end the listing.
        std::error_code e2;
        if (isComicInfoName(name) && name != COMICINFO_NAME && !it->is_directory(e2) &&
            !fs::equivalent(it->path(), kept, e2)) {
            others.push_back(it->path());
        }
    }
    for (const fs::path& other : others) {
        // remove returns false without an error when the file has already disappeared; only a real
        // error counts.
        if (!fs::remove(other, ec) && ec) {
            throw IoError("Failed to remove " + other.string());
        }
    }
}

}  // namespace

std::optional<fs::path> findComicInfo(const fs::path& folder) {
    std::error_code ec;
    const fs::path exact = folder / COMICINFO_NAME;
    // symlink_status does not follow links, so a symbolic link named ComicInfo.xml is not taken
    // here, just as the loop below passes over links.
    if (fs::is_regular_file(fs::symlink_status(exact, ec))) {
        return exact;
    }
    std::vector<std::string> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const std::string name = it->path().filename().string();
        if (isComicInfoName(name) && it->is_regular_file(e2) && !it->is_symlink(e2)) {
            found.push_back(name);
        }
    }
    if (found.empty()) {
        return std::nullopt;
    }
    // Directory order is unspecified, so the smallest name is picked to give the same answer on
    // every run. Capitals sort before small letters: "COMICINFO.XML" wins over "comicinfo.xml".
    return folder / *std::min_element(found.begin(), found.end());
}

MetadataParser::MetadataParser(const fs::path& source, ArchiveLimits limits)
    : source_(source), limits_(limits) {
    if (endsWithXml(source_)) {
        std::error_code ec;
        fs::path file = source_;
        // Only a folder's metadata file has a fallback under another spelling; any other missing
        // .xml path simply means there is no document yet, and data keeps its defaults.
        if (!fs::exists(file, ec)) {
            const std::optional<fs::path> other =
                isFolderMetadata(file) ? findComicInfo(file.parent_path()) : std::nullopt;
            if (!other) {
                return;  // a save creates the file
            }
            file = *other;
        }
        // Checked before parsing, so that an oversized file is never loaded into memory. A size
        // that cannot be read, as for a folder, ends in the same error.
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec || size > MAX_LOOSE_FILE_SIZE) {
            throw std::runtime_error("Cannot read " + file.string());
        }
        pugi::xml_document& document = rawdata_.emplace();
        const pugi::xml_parse_result parsed = document.load_file(file.c_str(), COMICINFO_PARSE_OPTIONS);
        // A parse that succeeds without giving a root element is refused too, since saveXML edits
        // below the root.
        if (!parsed || !document.document_element()) {
            rawdata_.reset();
            throw std::runtime_error(file.filename().string() + ": " + parsed.description() + " at offset " +
                                     std::to_string(parsed.offset));
        }
    } else {
        try {
            ComicArchive archive(source_, available_archive_tools(), limits_);
            // The result may be empty: an archive without metadata is no error, it leaves data at
            // its defaults and lets saveXML start a new document.
            rawdata_ = archive.extractMetadata();
            format = archive.type();
        } catch (const IoError& e) {
            throw UserWarning(e.what());
        }
    }
    if (rawdata_) {
        parseXML();
    }
}

void MetadataParser::parseXML() {
    if (!rawdata_) {
        return;
    }
    const pugi::xml_document& doc = *rawdata_;
    // Everything is gathered in a local object and moved into data at the very end, because
    // pageNumber may throw halfway through. Fields whose element is absent stay empty, so no value
    // from an earlier parse survives.
    ComicInfoData parsed;
    const std::array<std::pair<const char*, std::string*>, 5> texts{{
        {"Series", &parsed.Series},
        {"Volume", &parsed.Volume},
        {"Number", &parsed.Number},
        {"Summary", &parsed.Summary},
        {"Title", &parsed.Title},
    }};
    for (const auto& [name, field] : texts) {
        if (const pugi::xml_node element = findElement(doc, name)) {
            // Volume and Number are taken exactly as the parser delivers them; the other three
            // texts go through unescapeOnce.
            const bool escaped = std::strcmp(name, "Volume") != 0 && std::strcmp(name, "Number") != 0;
            *field = escaped ? unescapeOnce(elementText(element)) : elementText(element);
        }
    }
    parsed.Writers = readCreators(doc, "Writer");
    parsed.Pencillers = readCreators(doc, "Penciller");
    parsed.Inkers = readCreators(doc, "Inker");
    parsed.Colorists = readCreators(doc, "Colorist");
    // Both attributes are required, so a page without a Bookmark is never looked at and an odd
    // Image value there does no harm.
    for (const pugi::xpath_node& hit : doc.select_nodes("//Page[@Image and @Bookmark]")) {
        const pugi::xml_node page = hit.node();
        parsed.Bookmarks.emplace_back(pageNumber(page.attribute("Image").value()),
                                      page.attribute("Bookmark").value());
    }
    data = std::move(parsed);
}

void MetadataParser::saveXML() {
    // The order of the rows is the order in which missing elements are appended. Bookmarks have no
    // row, so the page list in the document stays as it was read.
    const std::array<std::pair<const char*, std::string>, 9> rows{{
        {"Series", data.Series},
        {"Volume", data.Volume},
        {"Number", data.Number},
        {"Writer", joined(data.Writers, CREATOR_SEPARATOR)},
        {"Penciller", joined(data.Pencillers, CREATOR_SEPARATOR)},
        {"Inker", joined(data.Inkers, CREATOR_SEPARATOR)},
        {"Colorist", joined(data.Colorists, CREATOR_SEPARATOR)},
        {"Summary", data.Summary},
        {"Title", data.Title},
    }};
    // Edit a copy, so that a failure leaves both the file and the parsed document as they were.
    pugi::xml_document document;
    if (rawdata_) {
        document.reset(*rawdata_);
        pugi::xml_node root = document.document_element();
        // Four cases: a value replaces the text of an existing element or creates a missing one,
        // while an empty value removes an existing element and leaves a missing one alone.
        for (const auto& [name, value] : rows) {
            const pugi::xml_node element = findElement(document, name);
            if (element) {
                if (!value.empty()) {
                    setText(element, value);
                } else if (element.parent() != root || !root.remove_child(element)) {
                    throw std::runtime_error(std::string("ComicInfo.xml: cannot remove the nested element ") +
                                             name);
                }
            } else if (!value.empty()) {
                setText(root.append_child(name), value);
            }
        }
    } else {
        pugi::xml_node root = document.append_child("ComicInfo");
        root.append_attribute("xmlns:xsd").set_value(XSD_NAMESPACE);
        root.append_attribute("xmlns:xsi").set_value(XSI_NAMESPACE);
        for (const auto& [name, value] : rows) {
            // Empty fields get no element, which agrees with the editing branch above, where an
            // emptied one is removed.
            if (!value.empty()) {
                setText(root.append_child(name), value);
            }
        }
    }
    const std::string text = serialized(document);

    if (endsWithXml(source_)) {
        const bool folderMetadata = isFolderMetadata(source_);
        const fs::path target = folderMetadata ? source_.parent_path() / COMICINFO_NAME : source_;
        // The new file has to be in place before the other spellings go: if the write fails, the
        // folder still has its old metadata. An IoError from here leaves saveXML as it is; only
        // the archive branch turns it into a UserWarning.
        replaceFile(target, text);
        if (folderMetadata) {
            removeOtherSpellings(target.parent_path(), target);
        }
    } else {
        // Has to live until replaceMetadata has returned, since that call reads the file from this
        // folder.
        const TempFolder folder;
        const fs::path file = folder.path() / COMICINFO_NAME;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk may show up only now; the stream is tested
        // after it for that reason.
        out.close();
        if (!out) {
            throw UserWarning("Failed to write " + file.string());
        }
        try {
            ComicArchive(source_, available_archive_tools(), limits_).replaceMetadata(file);
        } catch (const IoError& e) {
            throw UserWarning(e.what());
        }
    }
    // Reached only when the write succeeded. From now on the saved document is the base, so a
    // second save edits it instead of building a new one.
    if (!rawdata_) {
        rawdata_.emplace();
    }
    rawdata_->reset(document);
}

namespace {

// The elements of ComicInfo v2.0 in the order its schema's sequence demands, with the kind of
// value each accepts. Title, the creators, PageCount, Manga and Pages are ours to fill.
enum class FieldKind { Text, Integer, YesNo, Manga, AgeRating, Rating, Ours };

// kind picks the test accepted() applies to a source value; fields marked Ours are told apart by
// name in writeComicInfo instead.
struct SchemaField {
    const char* name;
    FieldKind kind;
};

// writeComicInfo appends elements in exactly this order, so moving a row changes the output. A new
// Ours row also needs a branch there, or nothing is written for it. Volume is an Integer here
// although parseXML takes any text: "Vol. 2" is therefore not carried over.
constexpr std::array<SchemaField, 40> COMICINFO_FIELDS{{
    {"Title", FieldKind::Ours},
    {"Series", FieldKind::Text},
    {"Number", FieldKind::Text},
    {"Count", FieldKind::Integer},
    {"Volume", FieldKind::Integer},
    {"AlternateSeries", FieldKind::Text},
    {"AlternateNumber", FieldKind::Text},
    {"AlternateCount", FieldKind::Integer},
    {"Summary", FieldKind::Ours},
    {"Notes", FieldKind::Text},
    {"Year", FieldKind::Integer},
    {"Month", FieldKind::Integer},
    {"Day", FieldKind::Integer},
    {"Writer", FieldKind::Ours},
    {"Penciller", FieldKind::Ours},
    {"Inker", FieldKind::Ours},
    {"Colorist", FieldKind::Ours},
    {"Letterer", FieldKind::Text},
    {"CoverArtist", FieldKind::Text},
    {"Editor", FieldKind::Text},
    {"Publisher", FieldKind::Text},
    {"Imprint", FieldKind::Text},
    {"Genre", FieldKind::Text},
    {"Web", FieldKind::Text},
    {"PageCount", FieldKind::Ours},
    {"LanguageISO", FieldKind::Text},
    {"Format", FieldKind::Text},
    {"BlackAndWhite", FieldKind::YesNo},
    {"Manga", FieldKind::Ours},
    {"Characters", FieldKind::Text},
    {"Teams", FieldKind::Text},
    {"Locations", FieldKind::Text},
    {"ScanInformation", FieldKind::Text},
    {"StoryArc", FieldKind::Text},
    {"SeriesGroup", FieldKind::Text},
    {"AgeRating", FieldKind::AgeRating},
    {"Pages", FieldKind::Ours},
    {"CommunityRating", FieldKind::Rating},
    {"MainCharacterOrTeam", FieldKind::Text},
    {"Review", FieldKind::Text},
}};

// Compared character by character, case included: "Teen" is accepted, "teen" is not.
constexpr std::array<std::string_view, 15> AGE_RATINGS{"Unknown",
                                                       "Adults Only 18+",
                                                       "Early Childhood",
                                                       "Everyone",
                                                       "Everyone 10+",
                                                       "G",
                                                       "Kids to Adults",
                                                       "M",
                                                       "MA15+",
                                                       "Mature 17+",
                                                       "PG",
                                                       "R18+",
                                                       "Rating Pending",
                                                       "Teen",
                                                       "X18+"};

bool isInteger(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the text and fit an int, so "12a" and "3000000000" are refused, and
    // so is a lone "+".
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// xs:decimal from 0 to 5 with at most two fraction digits.
bool isRating(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Digits are required before the dot, and after it if there is one: "4" and "4.25" pass, while
    // ".5", "5." and "4.125" do not.
    if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > 2 ||
        (dot != std::string_view::npos && fraction.empty())) {
        return false;
    }
    // Drops leading zeros. For "00" the search finds nothing, and min turns npos into the size, so
    // the result is empty and counts as 0 below.
    const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    if (significant.size() > 1) {
        return false;
    }
    const int units = significant.empty() ? 0 : significant[0] - '0';
    // Below 5 any fraction will do; at 5 it may hold only zeros. "05.00" passes with units 5,
    // "5.01" fails.
    return units < 5 || (units == 5 && fraction.find_first_not_of('0') == std::string_view::npos);
}

bool accepted(FieldKind kind, std::string_view text) {
    switch (kind) {
        case FieldKind::Text:
            return true;
        case FieldKind::Integer:
            return isInteger(text);
        case FieldKind::YesNo:
            return text == "Unknown" || text == "No" || text == "Yes";
        // No row of the table has this kind; writeComicInfo asks for it directly when it decides
        // on the Manga element.
        case FieldKind::Manga:
            return text == "Unknown" || text == "No" || text == "Yes" || text == "YesAndRightToLeft";
        case FieldKind::AgeRating:
            return std::find(AGE_RATINGS.begin(), AGE_RATINGS.end(), text) != AGE_RATINGS.end();
        case FieldKind::Rating:
            return isRating(text);
        case FieldKind::Ours:
            // These fields are not copied by the general rule; writeComicInfo has a branch for
            // them.
            return false;
    }
    return false;
}

// The text of the root's first child element of that name, trimmed; none when absent or empty.
std::optional<std::string> sourceText(const pugi::xml_node& root, const char* name) {
    // Looks at direct children only, unlike findElement, so a nested element of the same name is
    // not picked up.
    const pugi::xml_node element = root.child(name);
    if (!element) {
        return std::nullopt;
    }
    std::string text = trimmed(element.child_value());
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Takes its argument by value, so callers keep their own order. Two results are equal when both
// lists hold the same names, whatever their order or repetitions.
std::vector<std::string> sortedUnique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

std::string writeComicInfo(const BookComicInfo& book) {
    pugi::xml_document source;
    pugi::xml_node from;
    // When parsing fails or the root has another name, from stays a null node, and each later use
    // of the source is guarded by it or by keepRoles, which is false without it.
    if (!book.source.empty() && source.load_buffer(book.source.data(), book.source.size())) {
        from = source.child("ComicInfo");
    }
    // The source's creator elements stay when the resolved authors are exactly their names.
    static constexpr std::array<const char*, 4> CREATORS{"Writer", "Penciller", "Inker", "Colorist"};
    std::vector<std::string> sourceCreators;
    for (const char* role : CREATORS) {
        if (from) {
            for (std::string& name : readCreators(from, role)) {
                sourceCreators.push_back(std::move(name));
            }
        }
    }
    // Roles are ignored in the comparison: Writer "A" and Inker "A, B" match the authors "B", "A",
    // so both elements stay. Without any source creators the authors are used.
    const bool keepRoles =
        !sourceCreators.empty() && sortedUnique(sourceCreators) == sortedUnique(book.authors);

    pugi::xml_document document;
    pugi::xml_node root = document.append_child("ComicInfo");
    root.append_attribute("xmlns:xsd") = XSD_NAMESPACE;
    root.append_attribute("xmlns:xsi") = XSI_NAMESPACE;
    // Titles and names come from file systems and users' files: only characters XML allows.
    const auto add = [&root](const char* name, const std::string& value) {
        root.append_child(name).append_child(pugi::node_pcdata).set_value(xmlCharacters(value).c_str());
    };
    for (const SchemaField& field : COMICINFO_FIELDS) {
        const std::string_view name = field.name;
        if (field.kind != FieldKind::Ours) {
            // A value the schema would refuse is dropped alone; the remaining fields still go
            // through.
            if (const std::optional<std::string> text = from ? sourceText(from, field.name) : std::nullopt;
                text && accepted(field.kind, *text)) {
                add(field.name, *text);
            }
        } else if (name == "Title") {
            if (!book.title.empty()) {
                add(field.name, book.title);
            }
        } else if (name == "Summary") {
            // The source's own summary wins; the book's is only the fallback. A source element
            // holding nothing but blanks counts as absent.
            if (const std::optional<std::string> text = from ? sourceText(from, field.name) : std::nullopt) {
                add(field.name, *text);
            } else if (!book.summary.empty()) {
                add(field.name, book.summary);
            }
        } else if (name == "Writer" && !keepRoles) {
            // All authors go into Writer. The other three roles reach the next branch, which
            // writes nothing unless keepRoles is set.
            if (!book.authors.empty()) {
                add(field.name, joined(book.authors, CREATOR_SEPARATOR));
            }
        } else if (name == "Writer" || name == "Penciller" || name == "Inker" || name == "Colorist") {
            if (keepRoles) {
                if (const std::vector<std::string> names = readCreators(from, field.name); !names.empty()) {
                    add(field.name, joined(names, CREATOR_SEPARATOR));
                }
            }
        } else if (name == "PageCount") {
            add(field.name, std::to_string(book.pages.size()));
        } else if (name == "Manga") {
            const std::optional<std::string> text = from ? sourceText(from, field.name) : std::nullopt;
            // The book's reading direction overrides the source. A right-to-left source value on a
            // left-to-right book becomes "Yes", other valid values are kept, and invalid or
            // missing ones give no element.
            if (book.rightToLeft) {
                add(field.name, "YesAndRightToLeft");
            } else if (text && accepted(FieldKind::Manga, *text) && *text != "YesAndRightToLeft") {
                add(field.name, *text);
            } else if (text && *text == "YesAndRightToLeft") {
                add(field.name, "Yes");  // still manga, but this book reads left to right
            }
        } else if (name == "Pages" && !book.pages.empty()) {
            pugi::xml_node pages = root.append_child("Pages");
            for (std::size_t i = 0; i < book.pages.size(); ++i) {
                const ComicInfoPage& page = book.pages[i];
                pugi::xml_node entry = pages.append_child("Page");
                // Image counts pages from 0, in step with the index into book.pages.
                entry.append_attribute("Image") = std::to_string(i).c_str();
                if (i == 0) {
                    entry.append_attribute("Type") = "FrontCover";
                }
                entry.append_attribute("ImageSize") = std::to_string(page.size).c_str();
                // Width and height are written as a pair or not at all; the default of -1 stands
                // for unknown.
                if (page.width > 0 && page.height > 0) {
                    entry.append_attribute("ImageWidth") = std::to_string(page.width).c_str();
                    entry.append_attribute("ImageHeight") = std::to_string(page.height).c_str();
                }
            }
        }
    }
    return serialized(document);
}

}  // namespace ikm

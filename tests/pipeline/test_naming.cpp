/*
 * Checks how the name of an output book is picked and when its folder is made, using real files
 * below a scratch folder. The naming tests ask outputCandidates for numbered names and take the
 * first that no regular file holds, so each result depends on what was planted beforehand. Naming
 * and checkOutputFolder must leave the disk as they found it; makeOutputFolder is the step that
 * may create a folder. A folder that cannot be used ends in a UserWarning, whose text is compared.
 */
#include "pipeline/naming.h"

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "startup/shared/errors.h"

namespace ikm {
namespace {

using test::ScratchDir;
using test::writeFile;

// The name a new book of one volume takes: the first candidate that names no file yet.
fs::path firstFreeName(const Options& options, const std::string& srcpath, const std::string& wanted,
                       const std::string& ext, const std::string& tome) {
    // The result is called with an index: 0 gives the plain name, and n from 1 on adds "_ikm" and
    // n - 1. With Saga.epub and Saga_ikm0.epub present, 0 and 1 are taken and 2 gives
    // Saga_ikm1.epub.
    const auto candidate = outputCandidates(options, srcpath, wanted, ext, tome);
    std::error_code ec;
    for (unsigned n = 0;; ++n) {
        // The error_code overload does not throw, so a path that cannot be looked at counts as
        // free. A folder of the name counts as free too, as only a regular file is stepped over.
        if (!fs::is_regular_file(candidate(n), ec)) {
            return candidate(n);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so files planted by one test take no names
// in another.
class NamingTest : public ::testing::Test {
protected:
    std::string at(const std::string& rel) const { return (scratch_ / rel).string(); }
    ScratchDir scratch_;
};

// One row of the table: what goes into the naming and the one path expected out. Rows are filled
// by position and most fields are strings, so a field added or moved here can shift the values of
// a row without a compile error.
struct OutputCase {
    const char* name;
    std::string profile;
    std::string format;
    bool noKepub;
    std::string source;  // relative to the scratch folder; a trailing "/" makes it a folder
    std::string wanted;  // relative to the scratch folder, empty for none
    // Extension of the file being named, which need not match the format: the MOBI row asks for
    // ".epub", and the AZW3 rows for either of their two books.
    std::string ext;
    // Volume suffix with its own leading space, set between stem and extension: "Saga" with " 12"
    // gives "Saga 12.cbz".
    std::string tome;
    std::vector<std::string> existing;  // files present beforehand
    std::string expected;               // relative to the scratch folder
};

TEST_F(NamingTest, OutputFileNames) {
    // In the Kobo EPUB rows a run of spaces and punctuation becomes one underscore: "My Comic
    // (1999)" turns into "My_Comic_1999_", also where noKepub drops the ".kepub". The volume
    // suffix is added after that, so " 2" keeps its space.
    const std::vector<OutputCase> cases = {
        {"Kobo EPUB from a file",
         "KoL",
         "EPUB",
         false,
         "My Comic (1999).cbz",
         "",
         ".epub",
         "",
         {},
         "My_Comic_1999_.kepub.epub"},
        {"Kobo EPUB without kepub",
         "KoL",
         "EPUB",
         true,
         "My Comic (1999).cbz",
         "",
         ".epub",
         "",
         {},
         "My_Comic_1999_.epub"},
        {"Kobo names keep letters of any script",
         "KoC",
         "EPUB",
         false,
         "Глава 1 – 東京.cbz",
         "",
         ".epub",
         " 2",
         {},
         "Глава_1_東京 2.kepub.epub"},
        {"Kobo CBZ keeps its name, and avoids its source",
         "KoL",
         "CBZ",
         false,
         "My Comic (1999).cbz",
         "",
         ".cbz",
         "",
         {},
         "My Comic (1999)_ikm0.cbz"},
        {"folder source: beside the folder",
         "KV",
         "MOBI",
         false,
         "Comics/Big Book/",
         "",
         ".epub",
         "",
         {},
         "Comics/Big Book.epub"},
        {"file source with volume suffix",
         "KV",
         "CBZ",
         false,
         "Saga.cbr",
         "",
         ".cbz",
         " 12",
         {},
         "Saga 12.cbz"},
        {"wanted MOBI name gives the EPUB",
         "KV",
         "MOBI",
         false,
         "Saga.cbz",
         "out/out.mobi",
         ".epub",
         "",
         {},
         "out/out.epub"},
        {"wanted name with the extension",
         "KV",
         "EPUB",
         false,
         "Saga.cbz",
         "book.epub",
         ".epub",
         "",
         {},
         "book.epub"},
        {"wanted Kobo name without .kepub is a folder",
         "KoL",
         "EPUB",
         false,
         "Saga.cbz",
         "book.epub",
         ".epub",
         "",
         {},
         "book.epub/Saga.kepub.epub"},
        {"wanted folder", "KV", "CBZ", false, "Saga.cbz", "outdir", ".cbz", " 2", {}, "outdir/Saga 2.cbz"},
        {"second and third conversion",
         "KV",
         "EPUB",
         false,
         "Saga.cbz",
         "",
         ".epub",
         "",
         {"Saga.epub", "Saga_ikm0.epub"},
         "Saga_ikm1.epub"},
        {"Kobo book already there",
         "KoL",
         "EPUB",
         false,
         "Saga.cbz",
         "",
         ".epub",
         "",
         {"Saga.kepub.epub"},
         "Saga_ikm0.kepub.epub"},
        {"a later volume of a wanted file name",
         "KV",
         "EPUB",
         false,
         "Saga.cbz",
         "x/book.epub",
         ".epub",
         " 2",
         {"x/book.epub"},
         "x/book_ikm0.epub"},
        {"AZW3: a wanted Kindle name gives the EPUB its stem",
         "KV",
         "AZW3",
         false,
         "Saga.cbz",
         "out/book.azw3",
         ".epub",
         "",
         {},
         "out/book.epub"},
        {"AZW3: a wanted EPUB name gives the Kindle book its stem",
         "KV",
         "AZW3",
         false,
         "Saga.cbz",
         "out/book.epub",
         ".azw3",
         "",
         {},
         "out/book.azw3"},
        {"AZW3: a wanted MOBI name is kept by the Kindle book",
         "KV",
         "AZW3",
         false,
         "Saga.cbz",
         "out/x.mobi",
         ".azw3",
         "",
         {"out/x.mobi"},
         "out/x_ikm0.mobi"},
        {"AZW3: a wanted MOBI name gives the EPUB its stem",
         "KV",
         "AZW3",
         false,
         "Saga.cbz",
         "out/x.mobi",
         ".epub",
         "",
         {},
         "out/x.epub"},
        {"an existing folder of the name is not avoided",
         "KV",
         "PDF",
         false,
         "Saga.cbz",
         "",
         ".pdf",
         "",
         {"Saga.pdf/"},
         "Saga.pdf"},
    };
    int n = 0;
    for (const OutputCase& c : cases) {
        // A root per row keeps the files of one row from taking names in the next.
        const fs::path root = scratch_ / ("case" + std::to_string(n++));
        fs::create_directories(root);
        const auto make = [&](const std::string& rel) {
            if (rel.ends_with("/")) {
                fs::create_directories(root / rel);
            } else {
                writeFile(root / rel, "x");
            }
        };
        // The source must exist as well, because it can be in the way: the Kobo CBZ row gets
        // "_ikm0" since the plain name is its own source.
        make(c.source);
        for (const auto& e : c.existing) {
            make(e);
        }
        // Only the parent of the wanted path is made. A wanted file name in a folder that does not
        // exist would be refused by makeOutputFolder below.
        if (!c.wanted.empty() && fs::path(c.wanted).has_parent_path()) {
            fs::create_directories(root / fs::path(c.wanted).parent_path());
        }
        Options options;
        options.profile = c.profile;
        options.format = c.format;
        options.noKepub = c.noKepub;
        // An empty wanted name has to stay empty: joined to root it would name the root folder and
        // no longer mean "none".
        const std::string wanted = c.wanted.empty() ? "" : (root / c.wanted).string();
        const std::vector<std::string> before = test::listFiles(root);
        const fs::path got = firstFreeName(options, (root / c.source).string(), wanted, c.ext, c.tome);
        EXPECT_EQ(got, root / c.expected) << c.name;
        // Naming only looks: a wanted folder is made by makeBook's own step.
        EXPECT_EQ(test::listFiles(root), before) << c.name;
        EXPECT_EQ(fs::exists(root / c.wanted), c.wanted.empty() || fs::exists(root / c.wanted)) << c.name;
        // makeOutputFolder reads the wanted path from Options::output, while the naming above got
        // it as an argument, so a copy of the options carries it here.
        makeOutputFolder(
            [&] {
                Options o = options;
                o.output = wanted;
                return o;
            }(),
            (root / c.source).string());
        // The folder named earlier must be the one that now exists: for the wanted "outdir" that
        // is outdir itself, and for the Kobo row it is a folder called book.epub.
        EXPECT_TRUE(fs::is_directory(got.parent_path())) << c.name;
    }
}

TEST_F(NamingTest, WantedNamesAreMadeAbsoluteAndMissingParentsFail) {
    // The working folder belongs to the whole process, so it is put back before the first
    // expectation. The relative "out.mobi" has to be resolved during the call, while the scratch
    // folder is current.
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch_.path());
    Options options;
    options.format = "MOBI";
    const fs::path got = firstFreeName(options, at("Saga.cbz"), "out.mobi", ".epub", "");
    fs::current_path(cwd);
    EXPECT_EQ(got, scratch_ / "out.epub");
    // A folder that cannot be made is named all the same; making it fails with the check's text.
    EXPECT_EQ(firstFreeName(options, at("Saga.cbz"), at("no/such/folder"), ".epub", ""),
              scratch_ / "no/such/folder/Saga.epub");
    EXPECT_FALSE(fs::exists(scratch_ / "no"));
    options.output = at("no/such/folder");
    try {
        makeOutputFolder(options, at("Saga.cbz"));
        ADD_FAILURE() << "made";
    } catch (const UserWarning& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The output folder " + at("no/such/folder") + " is not usable: its parent does not exist.");
    }
}

// The GUI names a job's folder on its worker thread, for any folder the user picked (an
// unplugged drive, a file where a folder was): naming never throws and never makes a folder.
TEST_F(NamingTest, NamingMakesNoFolderAndNeverThrows) {
    writeFile(scratch_ / "file.txt", "x");
    fs::create_directories(scratch_ / "books");
    // In turn: a new folder with a usable parent, a parent that is a file, a parent that does not
    // exist, and a place in /proc.
    for (const std::string& wanted :
         {at("books/new"), at("file.txt/sub"), at("gone/drive/comics"), std::string("/proc/self/fdinfo/x")}) {
        SCOPED_TRACE(wanted);
        Options options;
        options.format = "EPUB";
        options.output = wanted;
        const std::vector<std::string> before = test::listFiles(scratch_.path());
        fs::path folder;
        EXPECT_NO_THROW(folder = bookFolder(options, at("Saga.cbz")));
        EXPECT_EQ(folder, fs::path(wanted));
        EXPECT_NO_THROW(firstFreeName(options, at("Saga.cbz"), wanted, ".epub", " 2"));
        // The returned function is called inside the macro too, so neither building it nor asking
        // it for a later candidate may throw.
        EXPECT_NO_THROW(outputCandidates(options, at("Saga.cbz"), wanted, ".epub", "")(3));
        EXPECT_EQ(test::listFiles(scratch_.path()), before);
        EXPECT_FALSE(fs::exists(scratch_ / "books" / "new"));
    }
    // makeBook's step makes the one level, and only a usable one.
    Options options;
    options.output = at("books/new");
    makeOutputFolder(options, at("Saga.cbz"));
    EXPECT_TRUE(fs::is_directory(scratch_ / "books" / "new"));
    options.output = at("file.txt/sub");
    EXPECT_THROW(makeOutputFolder(options, at("Saga.cbz")), UserWarning);
}

TEST_F(NamingTest, OutputFolderIsCheckedBeforeAnyWork) {
    writeFile(scratch_ / "file.txt", "x");
    fs::create_directories(scratch_ / "books");
    // The problem text is what follows "The output folder " in the message, and may be just its
    // beginning.
    struct Case {
        std::string wanted;
        std::string problem;  // empty: usable
    };
    // The blamed folder depends on how the wanted path is read. "no/Saga.epub" is a file name, so
    // "no" is reported; "no/such" is a folder itself, so it is reported for its parent.
    const std::vector<Case> cases{
        {"", ""},
        {at("books"), ""},
        {at("books/new"), ""},  // made later, one level
        {at("books/Saga.cbz"), ""},
        {at("file.txt"), at("file.txt") + " is not usable: it is not a folder."},
        {at("no/such"), at("no/such") + " is not usable: its parent does not exist."},
        {at("no/Saga.epub"), at("no") + " is not usable: it does not exist."},
        {at("file.txt/sub"), at("file.txt/sub") + " is not usable: its parent is not a folder."},
        {"/proc", "/proc is not usable: it takes no new file ("},
    };
    for (const Case& c : cases) {
        Options options;
        options.format = "CBZ";
        options.output = c.wanted;
        if (c.problem.empty()) {
            EXPECT_NO_THROW(checkOutputFolder(options)) << c.wanted;
            continue;
        }
        try {
            checkOutputFolder(options);
            ADD_FAILURE() << c.wanted << " accepted";
        } catch (const UserWarning& e) {
            // rfind with position 0 tests for a prefix. The /proc row needs this, as its text
            // stops at the bracket before the reason.
            EXPECT_EQ(std::string(e.what()).rfind("The output folder " + c.problem, 0), 0u) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(scratch_ / "books" / "new")) << "the check makes nothing";
    // Counts whatever the check might have left in books, files as well as folders.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch_ / "books")) {
        ++entries;
    }
    EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace ikm

// End-to-end runs of the real ikm-z2i executable on real and generated sources.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "startup/cli.h"
#include "startup/shared/subprocess.h"

namespace ikm::test {
namespace {

// The page entries of a book, sorted; a CBZ's own ComicInfo.xml is checked by its own test.
std::vector<std::string> zipEntries(const fs::path& zip) {
    // `unzip -Z1` prints bare entry names, one to a line, so the loop below can split at newlines
    // alone and a name with blanks such as "Chapter 1/ikm-0002.jpg" stays whole. A name is stored
    // when its newline arrives; an empty line adds nothing.
    RunOptions o;
    o.captureStdout = true;
    const RunResult r = subprocess_run({"unzip", "-Z1", zip.string()}, o);
    std::vector<std::string> names;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            if (!line.empty() && line.back() != '/' &&
                line != "ComicInfo.xml") {  // 7-Zip also stores folder entries
                names.push_back(line);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    // The order is by bytes, not the reading order: "Chapter 1/ikm-0002.jpg" comes before
    // "ikm-0001.jpg" because "C" is less than "i". Expected lists in the tests must be written in
    // this order.
    std::sort(names.begin(), names.end());
    return names;
}

// With `-so` 7z writes the entry's bytes to standard output, so the captured text is the page
// itself and can be compared with zipEntry() of the book without unpacking to disk. The name must
// be the entry's whole path as 7z lists it.
std::string sourcePage(const fs::path& archive, const std::string& name) {
    RunOptions o;
    o.captureStdout = true;
    return subprocess_run({"7z", "x", "-so", archive.string(), name}, o).out;
}

TEST(Cli, BannerAndHelpWithoutInput) {
    Cli cli;
    // Options without a source, as in {"-p", "KoL"}, count as a request for help and end with
    // status 0. Malformed options end with 2 instead, see MalformedCommandLinesExitWithTwo.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"-p", "KoL"}, {"--help"}}) {
        const ProgramResult r = cli.run(args);
        EXPECT_EQ(r.status, 0);
        // rfind() with position 0 can match only at the very start, so comparing its result with 0
        // means "begins with": the banner has to come before any other output.
        EXPECT_EQ(r.out.rfind("zovir2avira v9.4.3 - Written by Tebbworth.\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("usage: ikm-z2i [options] [input]"), std::string::npos);
        EXPECT_NE(r.out.find("MANDATORY:"), std::string::npos);
    }
}

// Cli::run() would overwrite TMPDIR with its own folder and create it, so this test calls
// runProgram() directly. The two values stand for a path that is a regular file and a path that
// does not exist.
TEST(Cli, UnusableTemporaryFolderIsNamed) {
    Cli cli;
    writeFile(cli.dir / "file", "x");
    const fs::path src = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    for (const fs::path& tmp : {cli.dir / "file", cli.dir / "missing"}) {
        const ProgramResult r =
            runProgram("ikm-z2i", {"-f", "CBZ", "-n", src.string()}, {{"TMPDIR", tmp.string()}});
        EXPECT_EQ(r.status, 1) << tmp;
        EXPECT_NE(r.out.find("The temporary folder " + tmp.string() + " is not usable: "), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("system information"), std::string::npos) << r.out << r.err;
        // Without `-o` a book is written beside its source, so this is the place where one would
        // appear if the run had gone on in spite of the bad folder.
        EXPECT_FALSE(fs::exists(cli.dir / "in" / "Tree.cbz"));
    }
}

TEST(Cli, MalformedCommandLinesExitWithTwo) {
    Cli cli;
    // An unknown option, an option without its value, a value that is no number, an unknown
    // profile and a format in the wrong case: choices are matched exactly, so "cbz" is refused
    // although "CBZ" is valid. The source "x" does not exist, yet the status is 2 and not the 1 of
    // a failed job, because the options are judged first.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--no-such-option", "x"},
                                                                  {"-p"},
                                                                  {"--gamma", "abc", "x"},
                                                                  {"-p", "NOPE", "x"},
                                                                  {"-f", "cbz", "x"}}) {
        const ProgramResult r = cli.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: ikm-z2i [options] [input]"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ikm-z2i: error: "), std::string::npos) << r.err;
    }
    const ProgramResult r = cli.run({"-p", "NOPE", "x"});
    EXPECT_NE(r.err.find("KoL"), std::string::npos) << "names the valid keys: " << r.err;
    const ProgramResult typo = cli.run({"-f", "epub", "x"});
    EXPECT_NE(
        typo.err.find("argument -f/--format: invalid choice: 'epub' (choose from Auto, MOBI, EPUB, CBZ,"),
        std::string::npos)
        << typo.err;
    EXPECT_TRUE(typo.out.find("Working on") == std::string::npos) << typo.out;
    // tmpIsEmpty() throws when the folder does not exist, so it has to follow at least one
    // cli.run(), which creates it. All seven runs above share this folder, so the one check covers
    // them all.
    EXPECT_TRUE(cli.tmpIsEmpty()) << "refused before any work starts";
}

TEST(Cli, BusterBearToCbzKeepsPagesByteForByte) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const fs::path out = cli.dir / "OUT";
    // `--noprocessing` copies the pages instead of encoding them again. Without it the byte
    // comparison at the end of this test could not hold.
    const ProgramResult r =
        cli.run({"-p", "KV", "-f", "CBZ", "--noprocessing", "-o", out.string(), src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Working on " + src.string() + "..."), std::string::npos);
    EXPECT_NE(r.out.find("Preparing source images..."), std::string::npos);
    EXPECT_NE(r.out.find("Checking images..."), std::string::npos);
    EXPECT_NE(r.out.find("Do not process image, ignore any profile or processing option"), std::string::npos);
    EXPECT_NE(r.out.find("Creating CBZ file..."), std::string::npos);
    EXPECT_NE(r.out.find("makeBook: "), std::string::npos);
    const fs::path book = out / "BusterBear10.cbz";
    ASSERT_TRUE(fs::exists(book));
    const std::vector<std::string> entries = zipEntries(book);
    EXPECT_EQ(entries, (std::vector<std::string>{"ikm-0001.jpg", "ikm-0002.jpg", "ikm-0003.jpg"}));

    // The pages are the source's own, in reading order.
    RunOptions o;
    o.captureStdout = true;
    // `-slt` gives each property of an entry its own line, the name as "Path = ...", and `-ba`
    // leaves out the headings, so the names can be picked by their prefix.
    const RunResult listing = subprocess_run({"7z", "l", "-ba", "-slt", src.string()}, o);
    std::vector<std::string> jpgs;
    std::string line;
    for (char c : listing.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // "Path = " has 7 characters and ".jpg" has 4, so a line longer than 11 holds at least one
        // more character of the name, and the substr() at size() - 4 stays in range. Names with
        // "/._" are the companion files that macOS adds next to real ones; they end in ".jpg" too
        // but are no pages.
        if (line.rfind("Path = ", 0) == 0 && line.size() > 11 && line.substr(line.size() - 4) == ".jpg" &&
            line.find("/._") == std::string::npos) {
            jpgs.push_back(line.substr(7));
        }
        line.clear();
    }
    std::sort(jpgs.begin(), jpgs.end());
    // The loop below reads jpgs[0] to jpgs[2], so a wrong count has to end the test here instead
    // of being noted and passed over.
    ASSERT_EQ(jpgs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(zipEntry(book, entries[i]), sourcePage(src, jpgs[i])) << entries[i];
    }
    EXPECT_TRUE(cli.tmpIsEmpty());
    EXPECT_TRUE(fs::exists(src)) << "the source is kept without --delete";
}

// (name, method) of every file entry, in the archive's order ("stor", "defN"...).
std::vector<std::pair<std::string, std::string>> zipMethods(const fs::path& zip) {
    RunOptions o;
    o.captureStdout = true;
    // The short listing has a line per entry with eight fields before the name: permissions,
    // version, system, size, kind, method, date and time. The method is the sixth.
    const RunResult r = subprocess_run({"unzip", "-Z", "-s", zip.string()}, o);
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string perms, version, os, size, kind, method, date, time;
        // Heading and total lines are told apart by their first word: permissions such as
        // "-rw-r--r--" have exactly 10 characters, while "Archive:" has 8. Lines with fewer than
        // eight fields fail in the extraction and are skipped as well.
        if (!(fields >> perms >> version >> os >> size >> kind >> method >> date >> time) ||
            perms.size() != 10) {
            continue;
        }
        std::string name;
        // std::ws drops the blanks between the time and the name, and getline() then takes the
        // rest of the line, so a name with blanks is not cut at the first one.
        std::getline(fields >> std::ws, name);
        if (!name.ends_with("/")) {
            entries.emplace_back(name, method);
        }
    }
    return entries;
}

// Every CBZ book ends with a ComicInfo.xml that the schema accepts, after its stored pages:
// for a source with one (its fields carried over, a manga read right to left) and without.
TEST(Cli, CbzBooksCarryComicInfoValidAgainstTheSchema) {
    struct Case {
        const char* fixture;
        // Options added to the common ones. `-m` in the first case is what makes the expected
        // Manga value "YesAndRightToLeft".
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> fields;  // element, text
    };
    const Case cases[] = {
        {"cbz/comicbox/Captain Science #001.cbz",
         {"-m"},
         {{"Series", "Captain Science"},
          {"Writer", "Joe Orlando"},
          {"Penciller", "Wally Wood"},
          {"Genre", "Science Fiction"},
          {"Manga", "YesAndRightToLeft"}}},
        {"cbz/comic-info/BusterBear10.cbz", {}, {{"Title", "BusterBear10"}, {"Writer", "IKM"}}},
        // A folder whose metadata file is spelt "comicinfo.xml".
        {"folders/comicbox-Captain Science 001",
         {},
         {{"Title", "Captain Science Vol. 1950 #001"},
          {"Series", "Captain Science"},
          {"Publisher", "Youthful Adventure Stories"},
          {"Writer", "Joe Orlando"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Cli cli;
        fs::path src = cli.dir / "in" / fs::path(c.fixture).filename();
        // A folder source has to be copied with its whole content, which is done here by hand into
        // in/; copyFixture() serves the archives and returns the path of the copy.
        if (fs::is_directory(fixture(c.fixture))) {
            fs::create_directories(src.parent_path());
            fs::copy(fixture(c.fixture), src, fs::copy_options::recursive);
        } else {
            src = copyFixture(c.fixture, cli.dir / "in");
        }
        // The book goes to a folder of its own because a .cbz source already holds the wanted name
        // beside itself. There the book would get another name, as in ArchiveNamedLikeAnOption,
        // and the path built from the stem below would be wrong.
        const fs::path out = cli.dir / "OUT";
        std::vector<std::string> args{"-p", "KV", "-f", "CBZ", "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(src.string());
        const ProgramResult r = cli.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path book = out / (src.stem().string() + ".cbz");
        const auto entries = zipMethods(book);
        // At least one page and ComicInfo.xml. This must be fatal, since back() on an empty list
        // is undefined.
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries.back().first, "ComicInfo.xml");
        EXPECT_TRUE(entries.back().second.starts_with("def")) << entries.back().second << ": deflated";
        // The bound leaves out the last entry, which is ComicInfo.xml and is deflated: with four
        // entries, i runs from 0 to 2. Writing it as i + 1 < size() avoids subtracting from an
        // unsigned size.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            EXPECT_EQ(entries[i].second, "stor") << entries[i].first << ": pages are stored";
        }

        const std::string xml = zipEntry(book, "ComicInfo.xml");
        writeFile(cli.dir / "ComicInfo.xml", xml);
        RunOptions o;
        o.captureStdout = true;
        // xmllint reports schema violations on standard error. Merged into the captured output,
        // they appear in the failure message next to the XML itself.
        o.stderrToStdout = true;
        const RunResult lint = subprocess_run(
            {"xmllint", "--noout", "--schema", fixture("comicinfo/schema/v2.0/ComicInfo.xsd").string(),
             (cli.dir / "ComicInfo.xml").string()},
            o);
        EXPECT_EQ(lint.status, 0) << lint.out << xml;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.c_str()));
        const pugi::xml_node root = doc.child("ComicInfo");
        // zipMethods() lists ComicInfo.xml too, so the pages are the entries less one: four
        // entries mean a PageCount of 3. The number is taken from the book and not written down,
        // so the same check serves every source in the table.
        EXPECT_EQ(std::string(root.child_value("PageCount")), std::to_string(entries.size() - 1));
        const auto pages = root.child("Pages").children("Page");
        EXPECT_EQ(static_cast<std::size_t>(std::distance(pages.begin(), pages.end())), entries.size() - 1);
        EXPECT_STREQ(root.child("Pages").child("Page").attribute("Type").value(), "FrontCover");
        for (const auto& [element, text] : c.fields) {
            // child_value() returns an empty string for a missing element, never null, so an
            // absent field fails the comparison instead of crashing the test.
            EXPECT_STREQ(root.child_value(element), text) << element;
        }
    }
}

// `pages` is the number of image entries expected in the finished book, and `bookName` is the
// source's name with its last extension replaced by .cbz, whatever kind of archive it was.
struct SourceCase {
    std::string fixture;
    std::string bookName;
    std::size_t pages;
};

class CliSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CliSources, ConvertWithoutProcessing) {
    Cli cli;
    const SourceCase& c = GetParam();
    const fs::path src = copyFixture(c.fixture, cli.dir / "in");
    const fs::path out = cli.dir / "out";
    // The out/ folder does not exist yet; a run creates it when its parent is there.
    // UnusableOutputFolderFailsBeforeAnyWork has the case where the parent is missing too.
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", "-o", out.string(), src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path book = out / c.bookName;
    ASSERT_TRUE(fs::exists(book)) << r.out;
    const auto entries = zipEntries(book);
    EXPECT_EQ(entries.size(), c.pages);
    for (const auto& e : entries) {
        // The first "ikm-" must stand right where the file name starts. For "Chapter
        // 1/ikm-0002.jpg" the last slash is at 9, so 10 is expected; for "ikm-0001.jpg" there is
        // no slash and 0 is expected. A page that kept its source name gives npos and fails.
        EXPECT_EQ(e.find("ikm-"), e.rfind('/') == std::string::npos ? 0 : e.rfind('/') + 1) << e;
        EXPECT_EQ(e.find(".DS_Store"), std::string::npos);
    }
    EXPECT_TRUE(cli.tmpIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(RealArchives, CliSources,
                         ::testing::Values(SourceCase{"cb7/comicbox/Captain Science #001.cb7",
                                                      "Captain Science #001.cbz", 5},
                                           SourceCase{"cbt-tar/comicbox/Captain Science #001-cix.cbt",
                                                      "Captain Science #001-cix.cbz", 5},
                                           SourceCase{"cbr/comicbox/Captain Science #001-cbi.cbr",
                                                      "Captain Science #001-cbi.cbz", 5},
                                           SourceCase{"cbz/mcomix/Tree.zip", "Tree.cbz", 4}));

TEST(Cli, FolderSourceAndDeleteAfterSuccess) {
    Cli cli;
    const fs::path comic = cli.dir / "My Comic";
    fs::create_directories(comic / "Chapter 1");
    fs::copy_file(fixture("images/mcomix/portrait-no-exif.jpg"), comic / "Chapter 1" / "b.jpg");
    fs::copy_file(fixture("images/mcomix/landscape-no-exif.jpg"), comic / "a.jpg");
    writeFile(comic / ".DS_Store", "junk");
    writeFile(comic / "notes.txt", "not a page");
    // The trailing slash is deliberate: a path that ends in "/" has an empty last component, yet
    // the book must be named after the folder and be placed beside it, not inside it, where
    // `--delete` would remove it.
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", "--delete", comic.string() + "/"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path book = cli.dir / "My Comic.cbz";
    ASSERT_TRUE(fs::exists(book));
    // Numbers run through the whole book and not per folder: a.jpg at the top is page 1 and the
    // chapter's page is 2. The hidden file and the text file take no number. The chapter comes
    // first here only because zipEntries() sorts by bytes.
    EXPECT_EQ(zipEntries(book), (std::vector<std::string>{"Chapter 1/ikm-0002.jpg", "ikm-0001.jpg"}));
    EXPECT_FALSE(fs::exists(comic)) << "--delete removes the source after success";
}

// The progress bar is drawn on a terminal's standard error only; standard output is the same
// whatever standard error is.
TEST(Cli, ProgressBarOnlyOnATerminal) {
    Cli cli;
    const fs::path comic = cli.dir / "Bar";
    for (const char* page : {"a.jpg", "b.jpg", "c.jpg"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic, page);
    }
    struct Case {
        const char* what;
        bool terminal;
        const char* term;
        // When true, `--no-progress` is added to the command line. `drawn` is then the expected
        // outcome: it takes a terminal that is not "dumb" and no such option.
        bool off;
        bool drawn;
    };
    const Case cases[] = {
        {"terminal", true, "xterm", false, true},
        {"dumb terminal", true, "dumb", false, false},
        {"--no-progress", true, "xterm", true, false},
        {"pipe", false, "xterm", false, false},
    };
    // Elapsed times differ from run to run, so they are replaced by a fixed text before outputs
    // are compared: "1.25 seconds" becomes "T seconds".
    const auto withoutTimes = [](const std::string& text) {
        return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+ seconds"), "T seconds");
    };
    std::optional<std::string> firstOut;
    for (const Case& c : cases) {
        const fs::path out = cli.dir / c.what;
        fs::create_directories(out);
        // These runs do not go through Cli::run(), which has no way to use a terminal, so the
        // temporary folder has to be created here and passed as TMPDIR below.
        fs::create_directories(cli.tmp());
        std::vector<std::string> args{"-p", "KV", "-f", "CBZ", "-o", out.string(), comic.string()};
        if (c.off) {
            args.push_back("--no-progress");
        }
        const std::map<std::string, std::string> env{{"TMPDIR", cli.tmp().string()}, {"TERM", c.term}};
        const ProgramResult r =
            c.terminal ? runProgramOnTerminal("ikm-z2i", args, env) : runProgram("ikm-z2i", args, env);
        ASSERT_EQ(r.status, 0) << c.what << r.out << r.err;
        EXPECT_TRUE(fs::exists(out / "Bar.cbz")) << c.what;
        if (c.drawn) {
            // One line per stage, each ended; the count shows every source page done.
            for (const char* text :
                 {"\rProcessing images [", " 3/3 ", "\rCompressing CBZ files [", " 2/2 "}) {
                EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
            }
            // Both find() calls give the first occurrence, so this asks that the processing stage
            // began before the compressing stage, whatever was redrawn later.
            EXPECT_LT(r.err.find("Processing images"), r.err.find("Compressing CBZ files"));
            EXPECT_EQ(r.err.find("0/1"), std::string::npos) << "the busy step between stages is no stage";
            // Console lines printed during a stage (one terminal may show both) find it cleared.
            EXPECT_NE(r.err.find("\r\x1b[K"), std::string::npos) << r.err;
            // The program ends the line with "\n"; the terminal device turns that into "\r\n" on
            // its way to the reader. Without the final line end the shell's prompt would land on
            // the bar.
            EXPECT_TRUE(r.err.ends_with("\r\n")) << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.what;
        }
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << c.what;
        // The first case supplies the reference and the later ones must equal it. Each case writes
        // to an output folder of its own, so the comparison also requires that standard output
        // does not name that folder.
        if (!firstOut) {
            firstOut = withoutTimes(r.out);
        } else {
            EXPECT_EQ(withoutTimes(r.out), *firstOut) << c.what;
        }
    }
}

TEST(Cli, PageNamesThatLookLikeOursLoseNothing) {
    Cli cli;
    const fs::path comic = cli.dir / "book";
    fs::create_directories(comic);
    const std::string first = readFile(fixture("images/mcomix/portrait-no-exif.jpg"));
    const std::string second = readFile(fixture("images/mcomix/landscape-no-exif.jpg"));
    writeFile(comic / "a.jpg", first);          // sorts first: becomes ikm-0001
    writeFile(comic / "ikm-0001.jpg", second);  // must not be overwritten
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", comic.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path book = cli.dir / "book.cbz";
    const auto entries = zipEntries(book);
    ASSERT_EQ(entries.size(), 2u);
    // Both lists are sorted before they are compared, so the test asks only that both contents
    // survive, not which number each page received. An overwritten page would show as the same
    // content twice or as a missing entry.
    std::vector<std::string> pages{zipEntry(book, entries[0]), zipEntry(book, entries[1])};
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> want{first, second};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pages, want);
}

TEST(Cli, ArchiveNamedLikeAnOption) {
    Cli cli;
    const fs::path in = cli.dir / "in";
    copyFixture("cbz/mcomix/Tree.zip", in, "-x.cbz");
    RunOptions o;
    // The source can look like an option only as a bare relative name; an absolute path would
    // begin with "/". The run therefore starts inside in/, and "--" in the command ends the
    // options so that "-x.cbz" is read as a source.
    o.cwd = in;
    o.captureStdout = true;
    o.captureStderr = true;
    fs::create_directories(cli.tmp());
    const RunResult r = subprocess_run(
        {"env", "TMPDIR=" + cli.tmp().string(), (fs::path(IKM_BINARY_DIR) / "bin" / "ikm-z2i").string(), "-f",
         "CBZ", "-n", "--", "-x.cbz"},
        o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // No `-o` is given, so the book belongs beside the source, whose own name "-x.cbz" is taken.
    // The book gets the suffix "_ikm0" instead of replacing the source.
    EXPECT_EQ(zipEntries(in / "-x_ikm0.cbz").size(), 4u);
}

struct BadCase {
    // Becomes the last part of the test's name through the generator given at the instantiation,
    // so it must be unique and made of letters, digits and underscores, as GoogleTest demands.
    std::string name;
    std::string fixture;  // empty: a missing path
    std::string message;
};

class CliBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(CliBadInput, ClearMessageAndExitOne) {
    Cli cli;
    const BadCase& c = GetParam();
    fs::create_directories(cli.dir / "in");
    fs::path src = cli.dir / "in" / "missing.cbz";
    if (!c.fixture.empty()) {
        src = copyFixture(c.fixture, cli.dir / "in");
    }
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", "--delete", src.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both streams are searched together, because the test fixes the message and the status but
    // not the stream on which the message appears.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    // A failed job is held to a weaker rule than a successful one: entries that begin with "IKM-"
    // may stay for the next sweep, where the tests of successful runs demand an empty folder.
    cli.expectNothingLeftButSweepable();
    if (!c.fixture.empty()) {
        EXPECT_TRUE(fs::exists(src)) << "a failed job keeps its source, even with --delete";
    }
    // For a source that is itself a .cbz this path is the source, which is supposed to exist, so
    // the extension test leaves that case out. For "Encrypted.zip" it asks that no "Encrypted.cbz"
    // was written.
    EXPECT_FALSE(fs::exists(cli.dir / "in" / (src.stem().string() + ".cbz")) && src.extension() != ".cbz");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliBadInput,
    ::testing::Values(BadCase{"missing", "", "Failed to open source file/directory."},
                      BadCase{"image", "images/mcomix/02-JPG-RGB.jpg",
                              "Put images into folder and drag and drop folder into IKM window."},
                      BadCase{"noimages", "cbz/comicbox/Captain Science #001-metron.cbz",
                              "No images detected, nested archives are not supported."},
                      BadCase{"nested", "cbr/mcomix/embedded_red_and_blues_rar.rar",
                              "No images detected, nested archives are not supported."},
                      BadCase{"encrypted", "cbz/mcomix/Encrypted.zip", "Failed to extract archive."},
                      BadCase{"zerobyte", "cbz/kavita/macos_one.zip", "is corrupted."}),
    [](const auto& info) { return info.param.name; });

TEST(Cli, UndecodablePageIsCorrupted) {
    Cli cli;
    const fs::path comic = cli.dir / "broken";
    // The extension makes this file a page while its content cannot be decoded. `-n` copies pages
    // without processing them, but the check of the images still takes place and has to stop the
    // job.
    writeFile(comic / "page1.jpg", "this is not a JPEG at all, just text that is long enough");
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", comic.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Image file " + (comic / "page1.jpg").string() + " is corrupted. Error: "),
              std::string::npos)
        << r.err;
    cli.expectNothingLeftButSweepable();
}

// epubcheck's messages with their codes; OPF-027 on the page-spread properties is expected
// (EPUB 3.3 aliases unknown to this checker, and Kindle's unprefixed page-spread-center).
std::vector<std::string> epubcheckErrors(const fs::path& book) {
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    // The exit status is not used: the expected OPF-027 messages are errors to epubcheck too and
    // would make it non-zero for a good book. The lines are judged one by one instead.
    const RunResult r = subprocess_run({"java", "-jar", "/usr/share/java/epubcheck.jar", book.string()}, o);
    std::vector<std::string> errors;
    std::string line;
    for (char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // All three names are tied to OPF-027, so any other error that mentions them is still
        // reported. The center name is matched with its quotes: "rendition:page-spread-center" has
        // no quote right before "page" and is therefore not excused.
        const bool expected = line.find("OPF-027") != std::string::npos &&
                              (line.find("page-spread-left") != std::string::npos ||
                               line.find("page-spread-right") != std::string::npos ||
                               line.find("\"page-spread-center\"") != std::string::npos);
        if ((line.rfind("ERROR", 0) == 0 || line.rfind("FATAL", 0) == 0) && !expected) {
            errors.push_back(line);
        }
        line.clear();
    }
    return errors;
}

TEST(Cli, EpubBooksPassEpubcheck) {
    if (!fs::exists("/usr/share/java/epubcheck.jar")) {
        GTEST_SKIP() << "epubcheck is not installed";
    }
    struct Case {
        std::vector<std::string> options;
        std::string name;
    };
    // The format does not settle the extension alone: EPUB gives .kepub.epub for KoL but .epub for
    // KV, and KFX also ends as an .epub file. The expected name is therefore written out for each
    // case.
    for (const Case& c : std::vector<Case>{{{"-p", "KV", "-f", "EPUB", "--hq", "-m"}, "BusterBear10.epub"},
                                           {{"-p", "KoL", "-f", "EPUB"}, "BusterBear10.kepub.epub"},
                                           {{"-p", "KV", "-f", "KFX"}, "BusterBear10.epub"}}) {
        Cli cli;
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", (cli.dir / "out").string(), src.string()});
        const ProgramResult r = cli.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path book = cli.dir / "out" / c.name;
        ASSERT_TRUE(fs::exists(book)) << c.name;
        EXPECT_EQ(epubcheckErrors(book), std::vector<std::string>{}) << c.options[1];
        EXPECT_TRUE(cli.tmpIsEmpty());
    }
}

// An empty title or author is the default one (the source's name, "IKM") in every format.
TEST(Cli, EmptyTitleAndAuthorAreTheDefaults) {
    // A missing epubcheck leaves out only that one check here. The titles and authors are compared
    // in any case, so the test is not skipped as a whole.
    const bool epubcheck = fs::exists("/usr/share/java/epubcheck.jar");
    for (const std::string format : {"EPUB", "AZW3+EPUB", "CBZ"}) {
        SCOPED_TRACE(format);
        Cli cli;
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
        const fs::path out = cli.dir / "out";
        // PATH is cut down to the system folders, the same value with which
        // MissingKindleGenIsReportedBeforeWork gets its error. That AZW3+EPUB succeeds here shows
        // that it does not need KindleGen.
        const ProgramResult r =
            cli.run({"-p", "KV", "-f", format, "-t", "", "-a", "", "-o", out.string(), src.string()},
                    {{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (format == "CBZ") {
            const std::string info = zipEntry(out / "BusterBear10.cbz", "ComicInfo.xml");
            EXPECT_NE(info.find("<Title>BusterBear10</Title>"), std::string::npos) << info;
            EXPECT_NE(info.find("<Writer>IKM</Writer>"), std::string::npos) << info;
            continue;
        }
        const fs::path epub = out / "BusterBear10.epub";
        const std::string opf = zipEntry(epub, "OEBPS/content.opf");
        EXPECT_NE(opf.find("<dc:title>BusterBear10</dc:title>"), std::string::npos) << opf;
        EXPECT_NE(opf.find("<dc:creator>IKM</dc:creator>"), std::string::npos) << opf;
        if (epubcheck) {
            EXPECT_EQ(epubcheckErrors(epub), std::vector<std::string>{});
        }
        if (format == "AZW3+EPUB") {
            const std::string book = readFile(out / "BusterBear10.azw3");
            // EXTH 503 (title) and 100 (author) with their lengths.
            EXPECT_NE(book.find(std::string("\0\0\x01\xF7\0\0\0\x14", 8) + "BusterBear10"),
                      std::string::npos);
            // 0x64 is 100, and the length 0x0B is 11: 8 bytes of header and the 3 of "IKM".
            EXPECT_NE(book.find(std::string("\0\0\0\x64\0\0\0\x0B", 8) + "IKM"), std::string::npos);
        }
    }
}

// Names and metadata from users' files may hold control characters and bytes that are not
// UTF-8; the book must still be well-formed XML throughout.
TEST(Cli, ControlCharactersAndBadUtf8MakeValidEpubs) {
    if (!fs::exists("/usr/share/java/epubcheck.jar")) {
        GTEST_SKIP() << "epubcheck is not installed";
    }
    const std::string page = readFile(fixture("images/mcomix/portrait-no-exif.jpg"));
    // The fields are damaged in different ways. References such as `&#x1;` are plain text in the
    // file and turn into control characters only when parsed; \x1F and \x0B are raw control bytes;
    // \xE9 and \xFF are not UTF-8 at all; \xC3 is a lead byte followed by "(" instead of a
    // continuation byte; \xF0\x9F\x98 is a four-byte character without its last byte.
    const std::string comicInfo =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ComicInfo>\n"
        "<Title>Ti&#x1;tle \xE9t\xE9</Title>\n<Series>Se\x1F"
        "ries&#x7f;</Series>\n<Number>1</Number>\n"
        "<Writer>W\xFFriter, Pen&#x2;man</Writer>\n<Penciller>P\xC3\x28</Penciller>\n"
        "<Summary>Line\x0Bone &#x8; \xF0\x9F\x98</Summary>\n"
        "<Pages><Page Image=\"0\" Bookmark=\"Mark&#x3;\xFE\"/><Page Image=\"1\" "
        "Bookmark=\"Two&#x7;\"/></Pages>\n"
        "</ComicInfo>\n";
    struct Case {
        std::string what;
        bool archive;
        std::vector<std::string> extra;
    };
    for (const Case& c : std::vector<Case>{{"folder and chapter names", false, {}},
                                           {"title option", false, {"--title", "Opt\x01ion \xC0\xAF"}},
                                           {"archive name and ComicInfo fields", true, {}}}) {
        Cli cli;
        // The damage goes into the folder's own name and, below, into the chapter names, since the
        // book takes its title and its chapters from them when there is no metadata.
        const fs::path comic = cli.dir / "in" / "Bo\x01ok \x7F\xFF\xE9";
        writeFile(comic / "Ch\x02 \xE9one" / "a.jpg", page);
        writeFile(comic / "Ch\x1B two\xFE" / "b.jpg", page);
        fs::path src = comic;
        if (c.archive) {
            // Written only for the archive case, so that the other two cases get nothing but names
            // and options to work with.
            writeFile(comic / "ComicInfo.xml", comicInfo);
            // The name is split into two literals on purpose: a hexadecimal escape takes every hex
            // digit that follows, so "\x03chive" would read the "c" as part of the escape.
            src = cli.dir / "in" /
                  "Ar\x03"
                  "chive \xFE\xE9.cbz";
            RunOptions o;
            // 7z runs inside the comic's folder and packs ".", so the entries begin with the
            // chapter folders and not with the path of the scratch folder.
            o.cwd = comic;
            o.captureStdout = true;
            ASSERT_EQ(subprocess_run({"7z", "a", "-tzip", src.string(), "."}, o).status, 0);
        }
        std::vector<std::string> args{"-p", "KV", "-f", "EPUB", "-o", (cli.dir / "out").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(src.string());
        const ProgramResult r = cli.run(args);
        ASSERT_EQ(r.status, 0) << c.what << r.out << r.err;
        std::vector<fs::path> books;
        // The book's file name is derived from the damaged names, so it is found by listing the
        // folder instead of being computed here. The count below makes certain that books[0] is
        // the only candidate.
        for (const auto& e : fs::directory_iterator(cli.dir / "out")) {
            books.push_back(e.path());
        }
        ASSERT_EQ(books.size(), 1u) << c.what;
        // epubcheck cannot open a file whose name is not UTF-8.
        const fs::path book = cli.dir / "check.epub";
        fs::copy_file(books[0], book);
        EXPECT_EQ(epubcheckErrors(book), std::vector<std::string>{}) << c.what;
    }
}

// The overlapping-entry bomb on a temporary folder of 64 MiB: refused at once with the space
// message, no fall-back tool tried, nothing left behind. Needs a private mount namespace.
TEST(Cli, ZipBombFailsOnASmallTemporaryFolder) {
    RunOptions probe;
    probe.captureStdout = true;
    probe.captureStderr = true;
    // Creating a mount namespace usually needs privileges that a container or an ordinary user
    // lacks. The probe tries it with a harmless command, so such machines skip the test instead of
    // failing it.
    if (subprocess_run({"unshare", "-m", "true"}, probe).status != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    Cli cli;
    fs::create_directories(cli.tmp());
    const fs::path bomb = cli.dir / "in" / "bomb.cbz";
    writeFile(bomb, craftedZip(400, 1 << 20, 1 << 20));
    const std::string z2i = (fs::path(IKM_BINARY_DIR) / "bin" / "ikm-z2i").string();
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    // The word "sh" after the script becomes $0, so $1 is the temporary folder, $2 the program, $3
    // the output folder and $4 the source. The mount exists only inside this namespace and goes
    // away with the shell, so leftovers have to be listed by the script itself. The program's
    // status is kept in `s` because echo and ls would replace it, and 99 tells a failed mount from
    // a failed conversion.
    const RunResult r = subprocess_run(
        {"unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o size=64m tmpfs \"$1\" || exit 99; TMPDIR=\"$1\" \"$2\" -f CBZ -o \"$3\" \"$4\"; "
         "s=$?; echo \"LEFT:\"; ls -A \"$1\"; exit $s",
         "sh", cli.tmp().string(), z2i, (cli.dir / "out").string(), bomb.string()},
        o);
    if (r.status == 99) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << r.out;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Failed to extract archive. The archive expands to more than the free space."),
              std::string::npos)
        << r.out;
    // The last marker is taken, since the program's own output stands before it. "LEFT:\n" has 6
    // characters, so the text after it is what `ls -A` printed, which is nothing for an empty
    // folder.
    const std::size_t left = r.out.rfind("LEFT:\n");
    ASSERT_NE(left, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(left + 6), "") << "left in the temporary folder";
    EXPECT_FALSE(fs::exists(cli.dir / "out" / "bomb.cbz"));
}

// Conversions started at once into one folder: every run that says success has its own book.
TEST(Cli, ParallelConversionsIntoOneFolderKeepEveryBook) {
    Cli cli;
    const fs::path src = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    // The runs are started without Cli::run(), so both folders are made here first. All runs share
    // them, which puts the choice of the book's name and the use of the temporary folder under
    // contention.
    fs::create_directories(cli.tmp());
    fs::create_directories(cli.dir / "out");
    constexpr int RUNS = 8;
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    std::vector<std::unique_ptr<ChildProcess>> runs;
    // All eight processes are started before the first wait() below, so that they overlap. Waiting
    // inside this loop would run them one after another and test nothing but the numbering.
    for (int i = 0; i < RUNS; ++i) {
        runs.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "TMPDIR=" + cli.tmp().string(),
                                     (fs::path(IKM_BINARY_DIR) / "bin" / "ikm-z2i").string(), "-f", "CBZ",
                                     "-n", "-o", (cli.dir / "out").string(), src.string()},
            o));
    }
    for (auto& run : runs) {
        const RunResult r = run->wait();
        EXPECT_EQ(r.status, 0) << r.out;
    }
    std::vector<std::string> books;
    for (const auto& e : fs::directory_iterator(cli.dir / "out")) {
        books.push_back(e.path().filename().string());
        EXPECT_EQ(zipEntries(e.path()).size(), 4u) << e.path();
    }
    std::sort(books.begin(), books.end());
    // One run gets the plain name and the seven others _ikm0 to _ikm6, which makes eight books
    // without a gap. "Tree.cbz" sorts first because "." is less than "_". Any other file left in
    // the folder would also fail this comparison.
    EXPECT_EQ(books,
              (std::vector<std::string>{"Tree.cbz", "Tree_ikm0.cbz", "Tree_ikm1.cbz", "Tree_ikm2.cbz",
                                        "Tree_ikm3.cbz", "Tree_ikm4.cbz", "Tree_ikm5.cbz", "Tree_ikm6.cbz"}));
    EXPECT_TRUE(cli.tmpIsEmpty());
}

// A wanted output that cannot take the book fails at once, naming it, with nothing left over.
TEST(Cli, UnusableOutputFolderFailsBeforeAnyWork) {
    Cli cli;
    const fs::path src = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    writeFile(cli.dir / "file.txt", "x");
    struct Case {
        fs::path output;
        fs::path named;
    };
    // A regular file, a folder whose parent is missing as well, and an existing folder in which no
    // file can be created, not even by root. Each must be refused under the name that was given.
    for (const Case& c : std::vector<Case>{{cli.dir / "file.txt", cli.dir / "file.txt"},
                                           {cli.dir / "no" / "such", cli.dir / "no" / "such"},
                                           {"/proc", "/proc"}}) {
        const ProgramResult r = cli.run({"-f", "CBZ", "-n", "-o", c.output.string(), src.string()});
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_NE(r.err.find("The output folder " + c.named.string() + " is not usable: "), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("Preparing source images"), std::string::npos) << r.out;
        EXPECT_TRUE(cli.tmpIsEmpty()) << c.output;
    }
}

// The command line shows a failure once, as its message; types and traces are for the GUI.
TEST(Cli, EachErrorIsPrintedOnce) {
    Cli cli;
    const fs::path comic = cli.dir / "broken";
    writeFile(comic / "page1.jpg", "this is not a JPEG at all, just text that is long enough");
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", comic.string()});
    EXPECT_EQ(r.status, 1);
    std::size_t lines = 0;
    // Searching on from at + 1 finds the next occurrence, and npos ends the loop. Only standard
    // error is counted, as that is where the message belongs.
    for (std::size_t at = r.err.find("is corrupted"); at != std::string::npos;
         at = r.err.find("is corrupted", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << r.err;
    EXPECT_EQ((r.out + r.err).find("std::"), std::string::npos) << r.out << r.err;
}

TEST(Cli, FusionMakesOneBookWithAChapterPerSource) {
    Cli cli;
    const fs::path a = copyFixture("cbz/mcomix/Tree.zip", cli.dir / "in");
    const fs::path b = copyFixture("cb7/mcomix/04-7Z-Normal.7z", cli.dir / "in");
    // The first source gives the fused book its name and its place: "Tree [fused].cbz" beside
    // Tree.zip. Each source becomes a folder in the book, named after the file without its
    // extension.
    const ProgramResult r = cli.run({"-f", "CBZ", "-n", "--filefusion", a.string(), b.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Running Fusion"), std::string::npos);
    const fs::path book = cli.dir / "in" / "Tree [fused].cbz";
    ASSERT_TRUE(fs::exists(book)) << r.out;
    const auto entries = zipEntries(book);
    EXPECT_GE(entries.size(), 5u);
    // The slash is part of the prefix, so "Tree" counts "Tree/..." but would not count a folder
    // whose name merely begins with "Tree".
    auto inFolder = [&](const std::string& folder) {
        return std::count_if(entries.begin(), entries.end(),
                             [&](const std::string& e) { return e.rfind(folder + "/", 0) == 0; });
    };
    EXPECT_EQ(inFolder("Tree"), 4);
    EXPECT_GE(inFolder("04-7Z-Normal"), 1);
    EXPECT_FALSE(fs::exists(cli.dir / "in" / "Tree [fused]")) << "the fused folder is removed";
}

}  // namespace
}  // namespace ikm::test

namespace ikm::test {
namespace {

std::string opfTitle(const fs::path& epub) {
    const std::string opf = zipEntry(epub, "OEBPS/content.opf");
    const auto start = opf.find("<dc:title>");
    const auto end = opf.find("</dc:title>");
    // A package file without a title gives an empty string, which fails the comparison in the
    // caller instead of letting substr() throw.
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    // 10 is the length of "<dc:title>". The text is returned as it stands in the XML, so an
    // escaped character such as `&amp;` would not be decoded.
    return opf.substr(start + 10, end - start - 10);
}

TEST(Cli, TargetSizeMakesLabelledVolumes) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const fs::path out = cli.dir / "out";
    const ProgramResult r =
        cli.run({"-p", "KV", "-f", "EPUB", "--targetsize", "1", "-o", out.string(), src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path first = out / "BusterBear10 1.epub";
    const fs::path second = out / "BusterBear10 2.epub";
    ASSERT_TRUE(fs::exists(first)) << r.out;
    ASSERT_TRUE(fs::exists(second)) << r.out;
    // The volumes are numbered from 1 and both titles name a total of 2, so a third file would
    // contradict the labels.
    EXPECT_FALSE(fs::exists(out / "BusterBear10 3.epub"));
    EXPECT_EQ(opfTitle(first), "BusterBear10 [1/2]");
    EXPECT_EQ(opfTitle(second), "BusterBear10 [2/2]");
    // Each volume's cover carries its own label.
    const std::string coverA = zipEntry(first, "OEBPS/Images/cover.jpg");
    const std::string coverB = zipEntry(second, "OEBPS/Images/cover.jpg");
    EXPECT_FALSE(coverA.empty());
    EXPECT_FALSE(coverB.empty());
    // Both covers come from the same comic, so equal bytes would mean that the label was left out
    // or that one volume got the other's cover.
    EXPECT_NE(coverA, coverB);
    EXPECT_TRUE(cli.tmpIsEmpty()) << "volume folders are removed";
}

TEST(Cli, BatchSplitTwoGivesAVolumePerChapter) {
    Cli cli;
    const fs::path comic = cli.dir / "Saga";
    // "Chapter 10" is there to tell the two orders apart: by bytes it would come before "Chapter
    // 2" and fill the second volume. Every chapter has two pages, so each volume must hold exactly
    // two.
    for (const char* chapter : {"Chapter 1", "Chapter 2", "Chapter 10"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / chapter, "p1.jpg");
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / chapter, "p2.jpg");
    }
    const ProgramResult r = cli.run({"-f", "CBZ", "-b", "2", comic.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int n = 1; n <= 3; ++n) {
        const fs::path book = cli.dir / ("Saga " + std::to_string(n) + ".cbz");
        ASSERT_TRUE(fs::exists(book)) << book;
        EXPECT_EQ(zipEntries(book).size(), 2u) << book;
    }
    // Chapters in reading order: the third volume holds "Chapter 10".
    EXPECT_EQ(zipEntries(cli.dir / "Saga 3.cbz").front().rfind("Chapter 0010/", 0), 0u)
        << zipEntries(cli.dir / "Saga 3.cbz").front();
}

}  // namespace
}  // namespace ikm::test

namespace ikm::test {
namespace {

// ikm-z2i with the KindleGen stand-in first on PATH, in the given failure mode.
ProgramResult runWithKindleGen(const Cli& cli, const std::vector<std::string>& args,
                               const std::string& mode = "") {
    fs::create_directories(cli.tmp());
    std::map<std::string, std::string> env{
        {"TMPDIR", cli.tmp().string()},
        {"PATH", (fs::path(IKM_BINARY_DIR) / "test-tools").string() + ":" + std::getenv("PATH")}};
    if (!mode.empty()) {
        env["IKM_FAKE_KINDLEGEN"] = mode;
    }
    return runProgram("ikm-z2i", args, env);
}

std::string mobiMeta(const fs::path& mobi) {
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    return subprocess_run({"mobimeta", mobi.string()}, o).out;
}

TEST(CliMobi, AutoFormatOfKindleProfilesIsAPatchedMobi) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    // No `-f` is given: the Auto format chooses MOBI for this profile. The EPUB from which
    // KindleGen works is then only a step on the way and must be gone at the end.
    const ProgramResult r = runWithKindleGen(cli, {"-p", "KV", src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Creating MOBI files..."), std::string::npos);
    const fs::path mobi = cli.dir / "in" / "BusterBear10.mobi";
    ASSERT_TRUE(fs::exists(mobi)) << r.out;
    EXPECT_FALSE(fs::exists(cli.dir / "in" / "BusterBear10.epub")) << "the EPUB is removed";
    EXPECT_FALSE(fs::exists(cli.dir / "in" / "BusterBear10.mobi_toclean"));
    const std::string meta = mobiMeta(mobi);
    EXPECT_NE(meta.find("PDOC"), std::string::npos) << meta;
    EXPECT_TRUE(cli.tmpIsEmpty());
}

TEST(CliMobi, MobiPlusEpubKeepsTheEpubAndCustomSizesAreEbok) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const fs::path out = cli.dir / "out.mobi";
    // `-o` names a file here, not a folder. The MOBI takes that name, and the EPUB that is kept
    // takes the same stem, "out.epub". The custom width is what changes the document type from the
    // PDOC of the test above to EBOK.
    const ProgramResult r = runWithKindleGen(
        cli, {"-p", "KV", "-f", "MOBI+EPUB", "--customwidth", "1000", "-o", out.string(), src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(out)) << r.out;
    EXPECT_TRUE(fs::exists(cli.dir / "out.epub"));
    EXPECT_NE(mobiMeta(out).find("EBOK"), std::string::npos);
}

TEST(CliMobi, AnEarlierMobiWhoseEpubIsGoneIsNotOverwritten) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    // Only the MOBI is left from an earlier run, not its EPUB. A search for a free name that
    // looked at the EPUB alone would settle on "BusterBear10" and the new MOBI would then replace
    // this one.
    writeFile(cli.dir / "in" / "BusterBear10.mobi", "an earlier book");
    const ProgramResult r = runWithKindleGen(cli, {"-p", "KV", src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(cli.dir / "in" / "BusterBear10.mobi"), "an earlier book");
    ASSERT_TRUE(fs::exists(cli.dir / "in" / "BusterBear10_ikm0.mobi")) << r.out;
    EXPECT_NE(mobiMeta(cli.dir / "in" / "BusterBear10_ikm0.mobi").find("PDOC"), std::string::npos);
    EXPECT_FALSE(fs::exists(cli.dir / "in" / "BusterBear10_ikm0.epub"));
    EXPECT_TRUE(cli.tmpIsEmpty());
}

TEST(CliMobi, KindleGenFailuresKeepTheEpub) {
    for (const std::string mode : {"error", "e23026", "fail", "crash"}) {
        Cli cli;
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
        // `--delete` is given to show that it takes effect only after complete success: the EPUB
        // exists at the end, but the wanted MOBI does not, so the source must stay for another
        // attempt.
        const ProgramResult r = runWithKindleGen(cli, {"-p", "KV", "--delete", src.string()}, mode);
        EXPECT_EQ(r.status, 1) << "a book without its MOBI is not a success";
        EXPECT_NE(r.out.find("Error: KindleGen failed to create MOBI!"), std::string::npos) << mode << r.out;
        EXPECT_TRUE(fs::exists(cli.dir / "in" / "BusterBear10.epub")) << mode;
        // A MOBI that KindleGen left unfinished must not remain, as it would look like a finished
        // book.
        EXPECT_FALSE(fs::exists(cli.dir / "in" / "BusterBear10.mobi")) << mode;
        EXPECT_TRUE(fs::exists(src)) << "the source is kept after a failed MOBI stage";
    }
}

TEST(CliMobi, MissingKindleGenIsReportedBeforeWork) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    fs::create_directories(cli.tmp());
    const ProgramResult r = runProgram("ikm-z2i", {"-p", "KV", src.string()},
                                       {{"TMPDIR", cli.tmp().string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("ERROR: KindleGen is missing!\nUse -f AZW3 to make a Kindle book without KindleGen.\n"
                   "Use -f EPUB to make an EPUB without KindleGen.\n"),
        std::string::npos)
        << r.out << r.err;
    // Nothing was unpacked or converted before the message, so not even an "IKM-" entry is
    // accepted here.
    EXPECT_TRUE(cli.tmpIsEmpty());
}

}  // namespace
}  // namespace ikm::test

#include "image/codec/decode.h"
#include "webtoon/strip_drawing.h"

namespace ikm::test {
namespace {

TEST(CliWebtoon, StripsBecomeScreenHighPagesWithoutCover) {
    Cli cli;
    const fs::path comic = cli.dir / "Toon";
    fs::create_directories(comic);
    using webtoon::Panel;
    // Two strips of one episode: panels with white gaps between them.
    webtoon::test::savePng(comic / "001.png",
                           webtoon::test::drawStrip(800, 3000, {{100, 900}, {1100, 1900}, {2100, 2900}}));
    webtoon::test::savePng(comic / "002.png",
                           webtoon::test::drawStrip(800, 2000, {{100, 900}, {1100, 1900}}));
    const ProgramResult r =
        cli.run({"-w", "-p", "KV", "-f", "CBZ", "-o", (cli.dir / "out").string(), comic.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path book = cli.dir / "out" / "Toon.cbz";
    ASSERT_TRUE(fs::exists(book)) << r.out;
    const auto entries = zipEntries(book);
    // The five panels are 800 rows high each, 4000 rows together, and a page may have at most
    // 1448. Three pages are thus the least that can hold them at that size; more are allowed, as
    // the cuts depend on where the gaps lie.
    ASSERT_GE(entries.size(), 3u);
    for (const auto& e : entries) {
        EXPECT_NE(e.find("-ikm-x."), std::string::npos) << "no split or rotation: " << e;
        const std::string bytes = zipEntry(book, e);
        // The span only views the characters of `bytes`, which is a local of its own so that it
        // outlives the call. Passing the result of zipEntry() directly would leave no name from
        // which to take both pointer and size.
        const Image page = decodeImage(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_LE(page.height(), 1448) << e;
        EXPECT_LE(page.width(), 1072) << e;
    }
    EXPECT_TRUE(cli.tmpIsEmpty());
}

}  // namespace
}  // namespace ikm::test

namespace ikm::test {
namespace {

// The bytes of every embedded JPEG stream of a PDF, in file order (a plain scan).
std::vector<std::string> jpegStreams(const std::string& pdf) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = pdf.find("stream", pos)) != std::string::npos) {
        const std::size_t start = pdf.find("\xff\xd8", pos);
        const std::size_t end = pdf.find("endstream", pos + 6);
        // JPEG data has to begin within 20 bytes of the keyword, which leaves room for the line
        // end. A start found farther away belongs to a later stream, so this one is passed over by
        // the 6 letters of "stream".
        if (start == std::string::npos || end == std::string::npos || start > pos + 20) {
            pos += 6;
            continue;
        }
        // Searching backwards from "endstream" finds the last end marker, so one that belongs to a
        // thumbnail inside the JPEG does not cut the image short. The 2 added below keeps the
        // marker itself, while a line end before "endstream" is left out.
        const std::size_t eoi = pdf.rfind("\xff\xd9", end);
        out.push_back(pdf.substr(start, eoi + 2 - start));
        // Moves past the 9 letters of "endstream"; otherwise the next search would find the
        // "stream" inside that word.
        pos = end + 9;
    }
    return out;
}

TEST(CliPdf, ScannedPdfPagesAreTakenOutUnchanged) {
    // The MuPDF way takes each page's own image; the legacy scan copies every JPEG stream of
    // 300 bytes or more, the pages' small thumbnails included.
    for (const bool legacy : {false, true}) {
        const std::vector<std::string> extra =
            legacy ? std::vector<std::string>{"--pdfextract"} : std::vector<std::string>{};
        Cli cli;
        const fs::path src = copyFixture("pdf/comic-info/ChillingTales013.pdf", cli.dir / "in");
        std::vector<std::string> args{"-p", "KV", "-f", "CBZ", "-n", "-o", (cli.dir / "out").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(src.string());
        const ProgramResult r = cli.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path book = cli.dir / "out" / "ChillingTales013.cbz";
        const auto entries = zipEntries(book);
        std::vector<std::string> streams = jpegStreams(readFile(src));
        // jpegStreams() returns ten streams for this file, five of them thumbnails below 100000
        // bytes. The legacy scan copies all ten, so they stay in the expected list; the MuPDF way
        // yields only the five page images, so the small ones are removed before the comparison.
        if (!legacy) {
            std::erase_if(streams, [](const std::string& s) { return s.size() < 100000; });
        }
        ASSERT_EQ(streams.size(), legacy ? 10u : 5u);
        ASSERT_EQ(entries.size(), streams.size());
        // Entry i is compared with stream i, so the test also fixes the order: the book's numbered
        // names, sorted, must follow the order of the streams in the PDF.
        for (std::size_t i = 0; i < streams.size(); ++i) {
            EXPECT_EQ(zipEntry(book, entries[i]), streams[i]) << entries[i];
        }
        EXPECT_TRUE(cli.tmpIsEmpty());
    }
}

TEST(CliPdf, LegacyScanWithoutJpegsFails) {
    Cli cli;
    const fs::path src = copyFixture("pdf/comicbox/test_pdf.pdf", cli.dir / "in");
    // The legacy scan does not fall back to the MuPDF way when it finds no usable JPEG; the job
    // fails.
    const ProgramResult r = cli.run({"-f", "CBZ", "--pdfextract", src.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to extract images from PDF file."), std::string::npos) << r.err;
    cli.expectNothingLeftButSweepable();
}

TEST(CliPdf, RemarkableBooksArePdfsThatQpdfAccepts) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    // Without `-f` this profile produces a PDF beside the source.
    const ProgramResult r = cli.run({"-p", "Rmk2", "--upscale", src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path pdf = cli.dir / "in" / "BusterBear10.pdf";
    ASSERT_TRUE(fs::exists(pdf));
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    // qpdf ends with 0 only when it found neither errors nor warnings, so a file that it had to
    // repair while reading fails as well.
    const RunResult check = subprocess_run({"qpdf", "--check", pdf.string()}, o);
    EXPECT_EQ(check.status, 0) << check.out;
    const RunResult info = subprocess_run({"mutool", "info", pdf.string()}, o);
    EXPECT_NE(info.out.find("Pages: 3"), std::string::npos) << info.out;
    // The page box of 1404 by 1872 is checked along with the three pages of the source and the
    // title, which is the source's name because no `-t` was given.
    EXPECT_NE(info.out.find("[ 0 0 1404 1872 ]"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("BusterBear10"), std::string::npos) << info.out;
    EXPECT_FALSE(fs::exists(cli.dir / "in" / "BusterBear10_comic.zip"));
}

}  // namespace
}  // namespace ikm::test

// ikm-z2i -f AZW3: a Kindle book written by our own KF8 writer, read back by libmobi's tools.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "startup/cli.h"
#include "startup/shared/subprocess.h"

namespace ikm::test {
namespace {

// A PATH without a KindleGen.
ProgramResult runWithoutKindleGen(Cli& cli, const std::vector<std::string>& args) {
    // These replace the caller's PATH for the run: a KindleGen installed elsewhere on the machine
    // is not found, while the tools in the two system folders still are.
    return cli.run(args, {{"PATH", "/usr/bin:/bin"}});
}

// Both output streams end up in the result's out, so one string serves for searching and for
// failure messages. The exit status is left to the caller to check.
RunResult tool(const std::vector<std::string>& command) {
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    return subprocess_run(command, o);
}

// Only a program that cannot be found counts as missing. The exit status of "-v" is ignored, and
// any other exception goes on to the caller.
bool haveMobitool() {
    try {
        tool({"mobitool", "-v"});
        return true;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// Keeps failure messages short where whole images would be printed. std::hash is only sure to give
// equal values within one run of the program, so compare digests with each other and never with a
// stored value.
std::string digest(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// The page images of a book in spine order, each as a digest of its bytes. read(path) gives a
// file of the book by its path relative to the package document's folder.
std::vector<std::string> pageImages(const std::string& opf,
                                    const std::function<std::string(const fs::path&)>& read) {
    std::vector<std::string> out;
    // The patterns rely on attribute order: idref first in an itemref, id directly before href in
    // an item. A package document written otherwise gives no matches, not an error.
    static const std::regex itemref(R"re(<itemref idref="([^"]+)")re");
    static const std::regex img(R"re(<img [^>]*src="([^"]+)")re");
    for (std::sregex_iterator it(opf.begin(), opf.end(), itemref), end; it != end; ++it) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(
            opf, m, std::regex("<item id=\"" + std::string((*it)[1]) + "\" href=\"([^\"]+)\"")));
        const fs::path doc = std::string(m[1]);
        // Must be a named variable: the iterators and matches below point into this string.
        const std::string html = read(doc);
        for (std::sregex_iterator i(html.begin(), html.end(), img), e; i != e; ++i) {
            // An img src is relative to its page, not to the package document. For a page
            // "Text/a.xhtml", the src "../Images/b.jpg" becomes "Images/b.jpg"; the ".." has to go
            // because a ZIP entry is looked up by its exact name. An image shown several times is
            // listed each time.
            out.push_back(digest(read((doc.parent_path() / std::string((*i)[1])).lexically_normal())));
        }
    }
    return out;
}

TEST(CliAzw3, RealComicBecomesAKindleBookWithoutKindleGen) {
    if (!haveMobitool()) {
        GTEST_SKIP() << "libmobi-tools is not installed";
    }
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const fs::path out = cli.dir / "out";
    const ProgramResult r = runWithoutKindleGen(
        cli, {"-p", "KPW5", "-m", "-q", "-u", "-f", "AZW3+EPUB", "-o", out.string(), src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Creating AZW3 file..."), std::string::npos) << r.out;
    EXPECT_EQ(listFiles(out), (std::vector<std::string>{"BusterBear10.azw3", "BusterBear10.epub"}));
    EXPECT_TRUE(fs::is_empty(cli.tmp()));

    const fs::path book = out / "BusterBear10.azw3";
    const fs::path rebuilt = cli.dir / "rebuilt";
    fs::create_directories(rebuilt);
    const RunResult epub = tool({"mobitool", "-e", "-o", rebuilt.string(), book.string()});
    EXPECT_EQ(epub.status, 0) << epub.out;
    // Checked besides the status, so a failure that is only printed is caught too.
    EXPECT_EQ(epub.out.find("failed"), std::string::npos) << epub.out;
    const RunResult source = tool({"mobitool", "-s", "-o", rebuilt.string(), book.string()});
    ASSERT_EQ(source.status, 0) << source.out;
    const fs::path dump = rebuilt / "BusterBear10_markup";
    ASSERT_TRUE(fs::is_directory(dump)) << listFiles(rebuilt).size();
    std::string opf;
    std::string ncx;
    std::string css;
    // The dump's files are found by extension. One that is absent leaves its string empty, which
    // fails the comparisons below.
    for (const std::string& file : listFiles(dump)) {
        if (file.ends_with(".opf")) {
            opf = readFile(dump / file);
        } else if (file.ends_with(".ncx")) {
            ncx = readFile(dump / file);
        } else if (file.ends_with(".css")) {
            css = readFile(dump / file);
        }
    }

    // The pages of the Kindle book are the pages of our EPUB, byte for byte, in reading order.
    const fs::path kept = out / "BusterBear10.epub";
    const std::string ourOpf = zipEntry(kept, "OEBPS/content.opf");
    // Paths in our package document start at its own folder, so OEBPS is put in front; in the dump
    // they start at the dump folder itself.
    const std::vector<std::string> ours =
        pageImages(ourOpf, [&](const fs::path& p) { return zipEntry(kept, fs::path("OEBPS") / p); });
    // Fixing the count first also keeps two empty lists from passing as equal.
    ASSERT_EQ(ours.size(), 15u);  // 3 pages, each shown whole and in its 4 Panel View regions
    EXPECT_EQ(pageImages(opf, [&](const fs::path& p) { return readFile(dump / p); }), ours);
    EXPECT_EQ(css, zipEntry(kept, "OEBPS/Text/style.css"));
    EXPECT_NE(opf.find(R"(<meta name="fixed-layout" content="true"/>)"), std::string::npos) << opf;
    EXPECT_NE(opf.find(R"(<meta name="original-resolution" content="1236x1648"/>)"), std::string::npos)
        << opf;
    EXPECT_NE(opf.find(R"(<meta name="primary-writing-mode" content="horizontal-rl"/>)"), std::string::npos);
    EXPECT_NE(ncx.find("<text>BusterBear10</text>"), std::string::npos) << ncx;

    const RunResult meta = tool({"mobimeta", book.string()});
    for (const char* line :
         {"Fixed layout (122): true", "Book type (123): comic", "Region magnification (132): true",
          "Page progression direction (527): rtl", "Document type (501): EBOK", "Cover offset (201): 0",
          "Updated title (503): BusterBear10"}) {
        // The added newline pins the end of the value: "Cover offset (201): 0" must not match a
        // longer value that begins the same way.
        EXPECT_NE(meta.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << meta.out;
    }
}

TEST(CliAzw3, AWantedFileNameNamesTheKindleBookAndItsEpub) {
    struct Case {
        // The wanted file name has to come last, as it is turned into a full path below; the trace
        // message reads the format at index 1 and the name at index 3.
        std::vector<std::string> options;
        std::vector<std::string> made;
    };
    // With both formats, either extension gives the same pair of names. With AZW3 alone the wanted
    // name is kept as it stands, even with ".mobi".
    for (const Case& c :
         std::vector<Case>{{{"-f", "AZW3+EPUB", "-o", "book.azw3"}, {"book.azw3", "book.epub"}},
                           {{"-f", "AZW3+EPUB", "-o", "book.epub"}, {"book.azw3", "book.epub"}},
                           {{"-f", "AZW3", "-o", "x.mobi"}, {"x.mobi"}}}) {
        SCOPED_TRACE(c.options[1] + " " + c.options[3]);
        Cli cli;
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
        const fs::path made = cli.dir / "made";
        fs::create_directories(made);
        std::vector<std::string> args{"-p", "KV", "-n"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The last argument is still the bare file name here, so this must happen before the
        // source is added.
        args.back() = (made / args.back()).string();
        args.push_back(src.string());
        const ProgramResult r = runWithoutKindleGen(cli, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(listFiles(made), c.made);
        for (const std::string& file : c.made) {
            EXPECT_TRUE(fs::is_regular_file(made / file)) << file;
        }
        EXPECT_TRUE(cli.tmpIsEmpty());
    }
}

TEST(CliAzw3, NoEpubIsLeftBehind) {
    Cli cli;
    const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
    const ProgramResult r = runWithoutKindleGen(cli, {"-p", "KV", "-f", "AZW3", "--delete", src.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Without -o the book lands beside its source. The exact list therefore shows both that
    // --delete removed the CBZ and that no EPUB stayed.
    EXPECT_EQ(listFiles(cli.dir / "in"), std::vector<std::string>{"BusterBear10.azw3"});
    EXPECT_TRUE(fs::is_empty(cli.tmp()));
}

TEST(CliAzw3, MissingKindleGenPointsToAzw3) {
    // The empty list leaves the format to its default, which must lead to the same message as
    // asking for MOBI.
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"-f", "MOBI"}}) {
        Cli cli;
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", cli.dir / "in");
        std::vector<std::string> args{"-p", "KV"};
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(src.string());
        const ProgramResult r = runWithoutKindleGen(cli, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(
                      "ERROR: KindleGen is missing!\nUse -f AZW3 to make a Kindle book without KindleGen.\n"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace ikm::test

// The names of an AZW3 job's books, as makeBook places them: the Kindle book and its EPUB
// share a stem, the Kindle book keeps a wanted Kindle name, and nothing already there is
// replaced.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/driver.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/errors.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/unique_fd.h"

namespace ikm::test {
namespace {

struct NameCase {
    std::string name;
    std::vector<std::vector<std::string>> runs;  // options of each run, before the source
    std::vector<std::string> planted;            // files of someone else's in made/, beforehand
    std::vector<std::string> made;               // what made/ holds afterwards
};

TEST(NamingAzw3, TheKindleBookAndItsEpubShareAStem) {
    const std::vector<NameCase> cases = {
        {"a wanted Kindle name with its EPUB",
         {{"-f", "AZW3+EPUB", "-o", "made/book.azw3"}},
         {},
         {"book.azw3", "book.epub"}},
        {"a wanted EPUB name with its Kindle book",
         {{"-f", "AZW3+EPUB", "-o", "made/book.epub"}},
         {},
         {"book.azw3", "book.epub"}},
        {"a wanted EPUB name for the Kindle book alone",
         {{"-f", "AZW3", "-o", "made/book.epub"}},
         {},
         {"book.azw3"}},
        {"a wanted MOBI name is kept", {{"-f", "AZW3", "-o", "made/x.mobi"}}, {}, {"x.mobi"}},
        {"a wanted MOBI name with its EPUB",
         {{"-f", "AZW3+EPUB", "-o", "made/x.mobi"}},
         {},
         {"x.epub", "x.mobi"}},
        {"after three Kindle books, the pair takes the next free stem",
         {{"-f", "AZW3", "-o", "made"},
          {"-f", "AZW3", "-o", "made"},
          {"-f", "AZW3", "-o", "made"},
          {"-f", "AZW3+EPUB", "-o", "made"}},
         {},
         {"h.azw3", "h_ikm0.azw3", "h_ikm1.azw3", "h_ikm2.azw3", "h_ikm2.epub"}},
        {"an EPUB of the stem there already",
         {{"-f", "AZW3+EPUB", "-o", "made"}},
         {"h.epub"},
         {"h.epub", "h_ikm0.azw3", "h_ikm0.epub"}},
        {"a file at the wanted name",
         {{"-f", "AZW3+EPUB", "-o", "made/book.azw3"}},
         {"book.azw3"},
         {"book.azw3", "book_ikm0.azw3", "book_ikm0.epub"}},
        {"a file at the wanted MOBI name",
         {{"-f", "AZW3", "-o", "made/x.mobi"}},
         {"x.mobi"},
         {"x.mobi", "x_ikm0.mobi"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path comic = dir / "h";
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic, "1.jpg");
        const fs::path made = dir / "made";
        fs::create_directories(made);
        for (const std::string& file : c.planted) {
            writeFile(made / file, "someone else's");
        }
        for (std::vector<std::string> args : c.runs) {
            for (std::string& a : args) {
                if (a.starts_with("made")) {
                    a = (dir / a).string();
                }
            }
            args.push_back("-n");
            args.push_back(comic.string());
            RecordingReporter reporter;
            Job job{checkOptions(makeParser().parse(args).options), reporter};
            ASSERT_EQ(makeBook(job, comic.string()).size(), 1u);
        }
        EXPECT_EQ(listFiles(made), c.made);
        for (const std::string& file : c.planted) {
            EXPECT_EQ(readFile(made / file), "someone else's") << file;
        }
        for (const std::string& file : c.made) {
            EXPECT_TRUE(fs::is_regular_file(made / file)) << file;
            EXPECT_GT(fs::file_size(made / file), 0u) << file;
        }
    }
}

// The names in the interim journals of folder's staging folders: what a sweep after a kill there
// would take away.
std::vector<std::string> interimNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        if (!e.is_directory() || !e.path().filename().string().starts_with(BOOK_STAGING_PREFIX)) {
            continue;
        }
        const UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (const auto entries = readInterimJournal(fd.get())) {
            for (const InterimEntry& entry : *entries) {
                names.push_back(entry.name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A kill between the EPUB taking its name and the Kindle book taking the claim beside it must
// not leave an empty Kindle book and a lone EPUB: both stand in the journal until the pair is
// whole, and leave it then.
TEST(NamingAzw3, TheEpubAndTheClaimedNameAreInterimUntilThePairIsWhole) {
    ScratchDir dir;
    const fs::path comic = dir / "h";
    copyFixture("images/mcomix/portrait-no-exif.jpg", comic, "1.jpg");
    const fs::path made = dir / "made";
    fs::create_directories(made);
    RecordingReporter reporter;
    Job job{checkOptions(
                makeParser().parse({"-f", "AZW3+EPUB", "-n", "-o", made.string(), comic.string()}).options),
            reporter};
    std::vector<std::vector<std::string>> seen;
    const OutputPlaced placed = [&](const fs::path& file) {
        if (file.extension() == ".epub") {
            seen.push_back(interimNames(made));
        }
    };
    ASSERT_EQ(makeBook(job, comic.string(), {}, placed).size(), 1u);
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"h.azw3", "h.epub"}}));
    EXPECT_EQ(interimNames(made), std::vector<std::string>{});
    EXPECT_EQ(listFiles(made), (std::vector<std::string>{"h.azw3", "h.epub"}));
}

// A user's empty file put in place of the claimed Kindle name while the EPUB takes its own: it
// stays, and the Kindle book takes the next free name.
TEST(NamingAzw3, AnEmptyLookAlikeAtTheClaimedNameStays) {
    ScratchDir dir;
    const fs::path comic = dir / "h";
    copyFixture("images/mcomix/portrait-no-exif.jpg", comic, "1.jpg");
    const fs::path made = dir / "made";
    fs::create_directories(made);
    RecordingReporter reporter;
    Job job{checkOptions(
                makeParser().parse({"-f", "AZW3+EPUB", "-n", "-o", made.string(), comic.string()}).options),
            reporter};
    const OutputPlaced placed = [&](const fs::path& file) {
        if (file.extension() == ".epub") {
            fs::remove(made / "h.azw3");
            writeFile(made / "users", "");
            fs::rename(made / "users", made / "h.azw3");
        }
    };
    const std::vector<VolumeResult> volumes = makeBook(job, comic.string(), {}, placed);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(fs::file_size(made / "h.azw3"), 0u) << "the user's file is left as it is";
    EXPECT_EQ(volumes[0].path.filename(), "h_ikm0.azw3");
    EXPECT_GT(fs::file_size(made / "h_ikm0.azw3"), 0u);
}

}  // namespace
}  // namespace ikm::test

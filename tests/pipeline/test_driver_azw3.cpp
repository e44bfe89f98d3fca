// The driver's AZW3 output: one Kindle book per volume, and its cover thumbnail on a mounted
// Kindle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/image.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/driver.h"

namespace ikm::test {
namespace {

// Converts a comic of two one-page folders, "a" and "b", which "-b 2" turns into two volumes. The
// covers are uploaded from the callback that makeBook calls with the finished volumes, and the
// checks then tie each book to its thumbnail by the volume's uuid.
TEST(DriverAzw3, EveryVolumeIsAKindleBookWithItsThumbnailOnTheKindle) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    Image page(1072, 1448, ImageMode::Grey, WHITE);
    // Draws black lines one pixel wide in every third column, inside a white border of 100 pixels
    // on each side, so the page has content and is not blank.
    for (int y = 100; y < 1348; ++y) {
        for (int x = 100; x < 972; x += 3) {
            page.row(y)[x] = 0;
        }
    }
    for (const char* name : {"a/1.png", "b/2.png"}) {
        fs::create_directories((comic / name).parent_path());
        const auto bytes = encodePng(page);
        writeFile(comic / name, std::string(bytes.begin(), bytes.end()));
    }
    const fs::path device = dir / "kindle";
    fs::create_directories(device / "documents");
    fs::create_directories(device / "system" / "thumbnails");

    // A named Kindle profile: MOBI books for it are personal documents without thumbnails,
    // our AZW3 books are not.
    Options parsed =
        makeParser()
            .parse({"-p", "KPW5", "-f", "AZW3", "-b", "2", "-o", (dir / "out").string(), comic.string()})
            .options;
    RecordingReporter reporter;
    Job job{checkOptions(parsed), reporter};
    // A made-up mount table: the scratch folder "kindle" is presented as a vfat partition, so the
    // upload writes there and the test needs no device.
    const PartitionSource kindle = [&] {
        return std::vector<MountEntry>{{"/dev/sdz1", device, "vfat", "rw,nosuid"}};
    };
    int uploading = 0;
    bool uploaded = false;
    const auto results =
        makeBook(job, comic.string(), [&](const std::vector<VolumeResult>& volumes, const OutputPlaced&) {
            // The lambda counts how often the upload announces itself. The count expected below is
            // 1 although two covers are copied, so the announcement belongs to the upload as a
            // whole and not to each volume.
            uploaded = uploadAzw3Covers(
                job.options, volumes, [&] { ++uploading; }, kindle);
            return true;
        });
    EXPECT_TRUE(uploaded);
    EXPECT_EQ(uploading, 1);
    // This has to stop the test on failure, because the next lines index both results.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].path, dir / "out" / "comic 1.azw3");
    EXPECT_EQ(results[1].path, dir / "out" / "comic 2.azw3");
    EXPECT_EQ(listFiles(dir / "out"), (std::vector<std::string>{"comic 1.azw3", "comic 2.azw3"}));
    for (const VolumeResult& volume : results) {
        ASSERT_NE(volume.cover, nullptr);
        const fs::path thumbnail =
            device / "system" / "thumbnails" / ("thumbnail_" + volume.uuid + "_EBOK_portrait.jpg");
        ASSERT_TRUE(fs::exists(thumbnail)) << thumbnail;
        EXPECT_EQ(decodeImage(thumbnail).width(), 300);
        // The book names the same identifier and document type as its thumbnail.
        const std::string book = readFile(volume.path);
        EXPECT_NE(book.find(volume.uuid), std::string::npos);
        EXPECT_NE(book.find("EBOK"), std::string::npos);
    }
    // Without a mounted Kindle nothing is uploaded.
    EXPECT_FALSE(uploadAzw3Covers(
        job.options, results, [&] { ++uploading; }, [] { return std::vector<MountEntry>{}; }));
    // Still 1 from the first upload: with an empty mount table the announcement is not made
    // either.
    EXPECT_EQ(uploading, 1);
}

// The EXTH record id with text as its whole data, as it lies in the file.
std::string exthRecord(std::uint32_t id, const std::string& text) {
    std::string out;
    // The length counts the 8 bytes of the id and of the length itself. For id 122 and "true" it
    // is 8 + 4 = 12, so the result is 00 00 00 7A 00 00 00 0C followed by the four letters, both
    // numbers with their highest byte first.
    for (const std::uint32_t v : {id, static_cast<std::uint32_t>(8 + text.size())}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>(v >> shift & 0xFF));
        }
    }
    return out + text;
}

// Makes one small book for each case and looks for its layout records in the raw file. The first
// case shows that a custom width and height win over the profile's own screen, which the third
// case gives for the same profile.
TEST(DriverAzw3, TheBookIsFixedLayoutOnTheJobsScreenWhateverTheProfile) {
    struct Case {
        std::vector<std::string> profile;
        std::string resolution;
    };
    const std::vector<Case> cases = {
        {{"-p", "KV", "--customwidth", "900", "--customheight", "1200"}, "900x1200"},
        {{"-p", "KoL"}, "1264x1680"},
        {{"-p", "KV"}, "1072x1448"},
    };
    for (const Case& c : cases) {
        // Every profile list starts with "-p", so element 1 is the profile's name.
        SCOPED_TRACE(c.profile[1] + " " + c.resolution);
        ScratchDir dir;
        const fs::path comic = dir / "comic";
        fs::create_directories(comic);
        const auto bytes = encodePng(Image(600, 800, ImageMode::Grey, Colour{128, 128, 128}));
        writeFile(comic / "1.png", std::string(bytes.begin(), bytes.end()));
        std::vector<std::string> args = c.profile;
        for (const std::string& a : {std::string("-f"), std::string("AZW3"), comic.string()}) {
            args.push_back(a);
        }
        RecordingReporter reporter;
        Job job{checkOptions(makeParser().parse(args).options), reporter};
        const auto results = makeBook(job, comic.string());
        ASSERT_EQ(results.size(), 1u);
        const std::string book = readFile(results[0].path);
        // Searching for the whole record, id and length included, keeps a chance "true" or "none"
        // elsewhere in the book from passing the check. The title "comic" comes from the source
        // folder's name.
        for (const auto& [id, text] : std::vector<std::pair<std::uint32_t, std::string>>{
                 {122, "true"}, {123, "comic"}, {124, "none"}, {126, c.resolution}, {525, "horizontal-lr"}}) {
            EXPECT_NE(book.find(exthRecord(id, text)), std::string::npos) << id << " " << text;
        }
    }
}

}  // namespace
}  // namespace ikm::test

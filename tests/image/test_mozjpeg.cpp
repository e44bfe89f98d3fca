/*
 * Runs a JPEG through an external jpegtran program and checks both outcomes: a smaller file that
 * decodes to the same pixels, or an exception. Tests of the real tool point the lookup at the
 * build's tools folder and skip when nothing is found there. The failure and argument tests swap
 * in a small shell script, so exit status and output can be set at will. That script is reached
 * either through the environment variable or by passing its path straight to mozjpegOptimize.
 */
#include "image/mozjpeg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/comic_page.h"
#include "options/profiles.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// Points the lookup at a tools folder for the length of a test.
class ToolsDir {
public:
    explicit ToolsDir(const fs::path& dir) : env_("IKM_TOOLS_DIR", dir.string()) {}

private:
    test::ScopedEnv env_;
};

// A page with text-like strokes and a smooth gradient: something a JPEG optimiser can work on.
Image samplePage() {
    // Strokes are 20 and the gradient runs from 180 to 239, so the cast never overflows. At y = 0,
    // x = 0 gives 0 % 5 == 0, a stroke; x = 7 gives 1, so the pixel is 180 + 7 = 187.
    Image img(320, 400, ImageMode::Grey);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const bool stroke = (x / 7 + y / 11) % 5 == 0 && y % 40 < 30;
            img.row(y)[x] = stroke ? 20 : static_cast<std::uint8_t>(180 + (x + y) % 60);
        }
    }
    return img;
}

fs::path writeScript(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "jpegtran";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST(MozJpeg, SmallerFileWithTheSamePixels) {
    const ToolsDir tools(IKM_TOOLS_DIR);
    const auto program = findJpegtran();
    if (!program) {
        GTEST_SKIP() << "MozJPEG's jpegtran is not built (scripts/setup.sh)";
    }
    for (const Image& page : {samplePage(), toRGB(samplePage())}) {
        const std::vector<std::uint8_t> plain = encodeJpeg(page, JpegSettings{85});
        const std::vector<std::uint8_t> optimised = mozjpegOptimize(plain);
        EXPECT_LT(optimised.size(), plain.size());
        const Image a = decodeImage(plain);
        const Image b = decodeImage(optimised);
        // Size and mode must match first: the std::equal below takes no end for the second range
        // and would read past a smaller image.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.mode(), b.mode());
        EXPECT_TRUE(std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin()));
    }
}

TEST(MozJpeg, SaveWithCodecWritesTheOptimisedBytes) {
    const ToolsDir tools(IKM_TOOLS_DIR);
    if (!findJpegtran()) {
        GTEST_SKIP() << "MozJPEG's jpegtran is not built (scripts/setup.sh)";
    }
    const TempFolder dir;
    Options o;
    o.profileData = ProfileData{"Test", 1072, 1448, palettes::Palette16(), 1.0};
    o.jpegquality = 85;
    ComicPage plainPage(pageSettings(o), PageKind::N, SourceFile{dir.path(), "a.png"}, samplePage(), "white");
    o.mozjpeg = true;
    // pageSettings is called again here because the flag changed after the first page was built.
    ComicPage mozPage(pageSettings(o, findJpegtran()), PageKind::N, SourceFile{dir.path(), "b.png"},
                      samplePage(), "white");
    const fs::path plain = plainPage.save_with_codec(plainPage.image(), dir.path() / "plain");
    const fs::path moz = mozPage.save_with_codec(mozPage.image(), dir.path() / "moz");
    EXPECT_EQ(moz.filename(), "moz.jpg");
    EXPECT_LT(fs::file_size(moz), fs::file_size(plain));
}

TEST(MozJpeg, DamagedInputFails) {
    const ToolsDir tools(IKM_TOOLS_DIR);
    if (!findJpegtran()) {
        GTEST_SKIP() << "MozJPEG's jpegtran is not built (scripts/setup.sh)";
    }
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    // A try block instead of EXPECT_THROW, because the message is checked too.
    try {
        mozjpegOptimize(garbage);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MozJPEG was not able to process the input image");
    }
}

TEST(MozJpeg, EnvironmentFolderComesFirstAndEmptyOutputIsAFailure) {
    const TempFolder dir;
    // Reads all its input, writes nothing and reports success, which leaves the empty output as
    // the only sign of failure.
    const fs::path fake = writeScript(dir.path(), "cat > /dev/null; exit 0");
    const ToolsDir tools(dir.path());
    ASSERT_EQ(findJpegtran(), fake);
    const std::vector<std::uint8_t> jpeg = encodeJpeg(samplePage());
    try {
        mozjpegOptimize(jpeg);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MozJPEG was not able to process the input image");
    }
}

TEST(MozJpeg, FailureStatusIsAFailureEvenWithOutput) {
    const TempFolder dir;
    // Echoes a valid JPEG back, so only the status 2 can cause the exception.
    const fs::path fake = writeScript(dir.path(), "cat; exit 2");
    const std::vector<std::uint8_t> jpeg = encodeJpeg(samplePage());
    EXPECT_THROW(mozjpegOptimize(jpeg, JpegMarkerCopy::None, fake), std::runtime_error);
}

TEST(MozJpeg, MarkerCopyChoices) {
    const TempFolder dir;
    // The fake passes its input through and records its arguments.
    const fs::path fake = writeScript(dir.path(), "echo \"$@\" > \"$(dirname \"$0\")/args\"; cat");
    const std::vector<std::uint8_t> jpeg = encodeJpeg(samplePage());
    EXPECT_EQ(mozjpegOptimize(jpeg, JpegMarkerCopy::None, fake), jpeg);
    std::string args;
    std::getline(std::ifstream(dir.path() / "args"), args);
    // echo joins the arguments with spaces, so an exact match also rules out extra ones such as
    // file names.
    EXPECT_EQ(args, "-copy none");
    // The fake would succeed with these choices, so the exception comes from the choice itself.
    // std::invalid_argument is not a std::runtime_error, which keeps it distinct from a failed
    // run.
    EXPECT_THROW(mozjpegOptimize(jpeg, JpegMarkerCopy::IccOnly, fake), std::invalid_argument);
    EXPECT_THROW(mozjpegOptimize(jpeg, JpegMarkerCopy::AllExceptIcc, fake), std::invalid_argument);
}

}  // namespace
}  // namespace ikm

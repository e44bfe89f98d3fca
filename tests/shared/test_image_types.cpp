/*
 * Checks how a file name is split into stem and lower-case extension, and which extensions count
 * as images.
 */
#include "startup/shared/image_types.h"

#include <gtest/gtest.h>

namespace ikm {
namespace {

TEST(GetImageFileName, SplitsAtLastDotWithLowerCaseExtension) {
    struct Case {
        const char* name;
        const char* stem;
        const char* ext;
    };
    // Leading dots do not start an extension, nor does a dot in a folder name. "trailing." keeps
    // its dot as the extension, so the two parts still add up to the name.
    const Case cases[] = {
        {"cover.JPG", "cover", ".jpg"},
        {"ComicInfo.xml", "ComicInfo", ".xml"},
        {".DS_Store", ".DS_Store", ""},
        {".hidden", ".hidden", ""},
        {"..hidden", "..hidden", ""},
        {".hidden.PNG", ".hidden", ".png"},
        {"noext", "noext", ""},
        {"page.01.jpeg", "page.01", ".jpeg"},
        {"trailing.", "trailing", "."},
        {"dir.d/file", "dir.d/file", ""},
        {"dir.d/.hidden", "dir.d/.hidden", ""},
        {"dir/a.WebP", "dir/a", ".webp"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [stem, ext] = getImageFileName(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
}

TEST(IsImageExtension, AcceptsTheImageTypesInAnyCase) {
    for (const auto ext : IMAGE_TYPES) {
        EXPECT_TRUE(isImageExtension(ext));
    }
    EXPECT_TRUE(isImageExtension(".JPG"));
    EXPECT_TRUE(isImageExtension(".Avif"));
    // The match is on the whole extension with its dot: a missing dot, a trailing space or a mere
    // beginning such as ".jp" fails.
    for (const char* other : {"", ".", "jpg", ".tif", ".bmp", ".xml", ".jpg ", ".jp"}) {
        EXPECT_FALSE(isImageExtension(other)) << other;
    }
}

}  // namespace
}  // namespace ikm

/*
 * Checks the page list behind ComicInfo.xml and the archive built from it. Small generated JPEGs
 * are written to a scratch folder, then comicInfoPages() is checked directly, and buildCBZ() is
 * checked by reopening its result with libzip and parsing the XML entry with pugixml.
 */
#include "packaging/cbz.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "image/codec/encode.h"
#include "image/image.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::writeFile;

// Encodes a blank white page of the given size; the differing dimensions let a test tell which
// page came back at which position.
std::string jpeg(int width, int height) {
    const std::vector<std::uint8_t> bytes =
        encodeJpeg(Image(width, height, ImageMode::Grey, WHITE), JpegSettings{});
    return std::string(bytes.begin(), bytes.end());
}

// Pages in reading order whatever the chapter folders are called; a page whose header cannot be
// read keeps its size.
TEST(ComicInfoPages, ReadingOrderSizesAndDimensions) {
    ScratchDir scratch;
    const fs::path images = scratch / "Images";
    // The folder names sort against the page numbers: by path "A chapter" would come first, but
    // page 0001 lies in "Z chapter". Two files share 0002, so the rest of the name, b before c,
    // decides between them.
    writeFile(images / "Z chapter" / "ikm-0001-ikm-x.jpg", jpeg(30, 40));
    writeFile(images / "A chapter" / "ikm-0002-ikm-b.jpg", jpeg(20, 40));
    writeFile(images / "A chapter" / "ikm-0002-ikm-c.jpg", jpeg(21, 40));
    writeFile(images / "ikm-0003-ikm-x.png", "not a png");
    writeFile(images / "notes.txt", "not a page");
    const std::vector<ComicInfoPage> pages = comicInfoPages(images);
    // Four and not five, since notes.txt is not counted as a page.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].width, 30);
    EXPECT_EQ(pages[0].height, 40);
    EXPECT_EQ(pages[1].width, 20);
    EXPECT_EQ(pages[2].width, 21);
    // "not a png" is nine bytes long. The size is still reported, while the width of -1 marks a
    // header that could not be read.
    EXPECT_EQ(pages[3].size, 9u);
    EXPECT_EQ(pages[3].width, -1);
    EXPECT_EQ(pages[0].size, fs::file_size(images / "Z chapter" / "ikm-0001-ikm-x.jpg"));
}

TEST(BuildCBZ, ComicInfoListsTheVolumesOwnPages) {
    ScratchDir scratch;
    const fs::path images = scratch / "IKM-vol" / "OEBPS" / "Images";
    writeFile(images / "ikm-0001-ikm-x.jpg", jpeg(30, 40));
    writeFile(images / "ikm-0002-ikm-x.jpg", jpeg(30, 40));
    BookComicInfo book;
    book.title = "Book [1/2]";
    SilentReporter quiet;
    const std::string archive = buildCBZ(scratch / "IKM-vol_comic", images, book, quiet);

    int error = 0;
    // zip_discard closes the archive without writing to it. The entry handle f is declared later
    // and therefore destroyed first, while its archive is still open.
    std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(archive.c_str(), ZIP_RDONLY, &error),
                                                     zip_discard);
    ASSERT_TRUE(z);
    // Two pages plus ComicInfo.xml, which comes last and so has index 2.
    ASSERT_EQ(zip_get_num_entries(z.get(), 0), 3);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z.get(), 2, 0, &st), 0);
    EXPECT_STREQ(st.name, "ComicInfo.xml");
    std::string xml(st.size, '\0');
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z.get(), 2, 0), zip_fclose);
    ASSERT_TRUE(f);
    // The buffer was sized from the entry's stat record, so a short read or an error (-1) fails
    // here before the XML is parsed.
    ASSERT_EQ(zip_fread(f.get(), xml.data(), st.size), static_cast<zip_int64_t>(st.size));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    EXPECT_STREQ(doc.child("ComicInfo").child_value("Title"), "Book [1/2]");
    EXPECT_STREQ(doc.child("ComicInfo").child_value("PageCount"), "2");
    EXPECT_EQ(std::distance(doc.child("ComicInfo").child("Pages").children("Page").begin(),
                            doc.child("ComicInfo").child("Pages").children("Page").end()),
              2);
}

}  // namespace
}  // namespace ikm

/*
 * Checks the XHTML page documents of a book, from single margin and offset strings up to complete
 * files on disk. Some tests fill a PageLayout by hand and compare the string from pageDocument, so
 * they need no image files. Others write a PNG into a scratch volume and call buildHTML, which
 * takes the size from the image and puts the document under Text, in folders that mirror those
 * under Images. A shared helper supplies Kindle options and another reduces a document to its tap
 * regions, so each test states just what differs.
 */
#include "packaging/epub_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "common/test_support.h"
#include "image/codec/encode.h"
#include "startup/shared/file_bytes.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScratchDir;

// Panel View is switched on but no magnification is chosen: a test adds hq or autoscale itself,
// and that choice decides how far the page image is enlarged and so which regions appear.
Options kindle(int width = 1072, int height = 1448) {
    Options options;
    options.profileData.width = width;
    options.profileData.height = height;
    options.iskindle = true;
    options.panelview = true;
    return options;
}

// The fill colour plays no part in the tests. The size does: buildHTML is handed just a path, yet
// the expected markup holds the width and height given here.
void writePng(const fs::path& file, int width, int height) {
    fs::create_directories(file.parent_path());
    writeFile(file, encodePng(Image(width, height, ImageMode::Grey, Colour{200, 200, 200})));
}

// The region names and ordinals of a page's Panel View taps, in document order.
std::string taps(const std::string& doc) {
    // Captures the region without its -P suffix and a one-digit ordinal, so a target PV-TL-P with
    // ordinal 1 becomes PV-TL=1. The pattern follows the exact spacing of the attribute; a changed
    // space in the markup would make the result empty.
    static const std::regex tap(R"re("targetId":"(PV-[A-Z]+)-P", "ordinal":(\d))re");
    std::string out;
    for (std::sregex_iterator it(doc.begin(), doc.end(), tap), end; it != end; ++it) {
        // The separator goes in front of each entry but the first, so a page without taps gives an
        // empty string that can be compared directly.
        out += (out.empty() ? "" : " ") + (*it)[1].str() + "=" + (*it)[2].str();
    }
    return out;
}

// The margin is half the height left over, as a percentage of the screen height: 1448 against 1086
// leaves 362, and 181 / 1448 is 12.5. With a screen of 400, contents of 398 and 394 give exactly
// 0.25 and 0.75, which go to the even digits 0.2 and 0.8. A tiny negative margin keeps its sign:
// -1 / 40000 is -0.0025 percent, printed as -0.0.
TEST(EpubPage, TopMarginIsTruncatedThenRoundedToOneDecimalTiesToEven) {
    const std::vector<std::tuple<int, int, std::string>> cases = {
        {1448, 1448, "0.0"}, {1448, 1086, "12.5"},   {1448, 1450, "-0.1"}, {400, 398, "0.2"},
        {400, 394, "0.8"},   {40000, 40002, "-0.0"}, {1448, 1552, "-3.6"}, {1448, 1447, "0.0"},
    };
    for (const auto& [screen, content, expected] : cases) {
        EXPECT_EQ(getTopMargin({1072, screen}, {1072, content}), expected) << screen << " " << content;
    }
}

TEST(EpubPage, PanelViewSizes) {
    // The image is scaled until its width fills the screen: 1448 * 1072 / 1000 is 1552.256, cut to
    // 1552.
    EXPECT_EQ(getPanelViewResolution({1000, 1448}, {1072, 1448}), (Size{1072, 1552}));
    // Each offset is half the free space as a whole percentage of the screen, negative when the
    // image is larger: (1072 - 1608) / 2 / 1072 is -25 percent.
    EXPECT_EQ(getPanelViewSize({1072, 1448}, {1608, 2172}),
              (std::pair<std::string, std::string>{"-25", "-25"}));
    // Truncation goes toward zero: -52 / 1448 is -3.59 percent and becomes -3, where rounding down
    // would give -4.
    EXPECT_EQ(getPanelViewSize({1072, 1448}, {1072, 1552}), (std::pair<std::string, std::string>{"0", "-3"}));
    // An image smaller than the screen gives positive offsets: 36 / 1072 is 3.36 percent and 224 /
    // 1448 is 15.47 percent.
    EXPECT_EQ(getPanelViewSize({1072, 1448}, {1000, 1000}), (std::pair<std::string, std::string>{"3", "15"}));
}

// Pins the whole file byte for byte. In high quality the image is 1.5 times the screen, so the
// viewport is the image size divided by 1.5, 1072 by 1448, while the img elements keep 1608 by
// 2172. The magnified image exceeds the screen both ways, hence four regions.
TEST(EpubPage, KindleHighQualityPageInAChapterFolderWithFourRegions) {
    ScratchDir scratch;
    const fs::path folder = scratch / "vol" / "OEBPS" / "Images" / "chapter-01";
    writePng(folder / "ikm-0005-ikm-b.png", 1608, 2172);
    Options options = kindle();
    options.hq = true;
    // Flags are looked up by the bare file name, without the chapter folder. This one must colour
    // the body and also each of the four magnified panels.
    const PageFlags flags{{"ikm-0005-ikm-b.png", {"BlackBackground"}}};

    const PageRecord record =
        buildHTML(options, flags, folder, "ikm-0005-ikm-b.png", folder / "ikm-0005-ikm-b.png");
    // The returned record names the image folder and image file, not the document that was
    // written.
    EXPECT_EQ(record, (PageRecord{folder, "ikm-0005-ikm-b.png"}));
    const std::string tap =
        R"(<a style="display:inline-block;width:100%;height:100%;" class="app-amzn-magnify" )"
        R"(data-app-amzn-magnify='{"targetId":")";
    // The document lies in Text/chapter-01, so it climbs two levels to OEBPS before going down
    // into Images. The style sheet sits in Text itself and needs one level.
    const std::string src = R"(src="../../Images/chapter-01/ikm-0005-ikm-b.png")";
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE html>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
        "<head>\n"
        "<title>ikm-0005-ikm-b</title>\n"
        "<link href=\"../style.css\" type=\"text/css\" rel=\"stylesheet\"/>\n"
        "<meta name=\"viewport\" content=\"width=1072, height=1448\"/>\n"
        "</head>\n"
        "<body style=\"background-color:#000000;\">\n"
        "<div style=\"text-align:center;top:0.0%;\">\n"
        "<div style=\"display:none;\">.</div>\n"
        "<img width=\"1608\" height=\"2172\" " + src + "/>\n"
        "</div>\n"
        "<div id=\"PV\">\n"
        "<div id=\"PV-TL\">\n" + tap + "PV-TL-P\", \"ordinal\":1}'></a>\n</div>\n"
        "<div id=\"PV-TR\">\n" + tap + "PV-TR-P\", \"ordinal\":2}'></a>\n</div>\n"
        "<div id=\"PV-BL\">\n" + tap + "PV-BL-P\", \"ordinal\":3}'></a>\n</div>\n"
        "<div id=\"PV-BR\">\n" + tap + "PV-BR-P\", \"ordinal\":4}'></a>\n</div>\n"
        "</div>\n"
        "<div class=\"PV-P\" id=\"PV-TL-P\" style=\"background-color:#000000;\">\n"
        "<img style=\"position:absolute;left:0;top:0;\" " + src + " width=\"1608\" height=\"2172\"/>\n</div>\n"
        "<div class=\"PV-P\" id=\"PV-TR-P\" style=\"background-color:#000000;\">\n"
        "<img style=\"position:absolute;right:0;top:0;\" " + src + " width=\"1608\" height=\"2172\"/>\n</div>\n"
        "<div class=\"PV-P\" id=\"PV-BL-P\" style=\"background-color:#000000;\">\n"
        "<img style=\"position:absolute;left:0;bottom:0;\" " + src + " width=\"1608\" height=\"2172\"/>\n</div>\n"
        "<div class=\"PV-P\" id=\"PV-BR-P\" style=\"background-color:#000000;\">\n"
        "<img style=\"position:absolute;right:0;bottom:0;\" " + src + " width=\"1608\" height=\"2172\"/>\n</div>\n"
        "</body>\n"
        "</html>\n";
    // clang-format on
    EXPECT_EQ(readFile(scratch / "vol" / "OEBPS" / "Text" / "chapter-01" / "ikm-0005-ikm-b.xhtml"), expected);
}

// With autoscale the viewport stays at the image's own 1000 by 1448, and the panels enlarge it to
// 1072 by 1552. The width then just fills the screen and the height exceeds it, so the page splits
// into top and bottom with a left offset of 0%. Right-to-left reading leaves the order top first.
TEST(EpubPage, KindleTwoPanelPageAtTheTopGetsTopAndBottomRegions) {
    Options options = kindle();
    options.autoscale = true;
    options.righttoleft = true;
    PageLayout page;
    page.image = {"ikm-0001-ikm-x.jpg", {1000, 1448}};
    const std::string tap =
        R"(<a style="display:inline-block;width:100%;height:100%;" class="app-amzn-magnify" )"
        R"(data-app-amzn-magnify='{"targetId":")";
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE html>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
        "<head>\n"
        "<title>ikm-0001-ikm-x</title>\n"
        "<link href=\"style.css\" type=\"text/css\" rel=\"stylesheet\"/>\n"
        "<meta name=\"viewport\" content=\"width=1000, height=1448\"/>\n"
        "</head>\n"
        "<body style=\"\">\n"
        "<div style=\"text-align:center;top:0.0%;\">\n"
        "<div style=\"display:none;\">.</div>\n"
        "<img width=\"1000\" height=\"1448\" src=\"../Images/ikm-0001-ikm-x.jpg\"/>\n"
        "</div>\n"
        "<div id=\"PV\">\n"
        "<div id=\"PV-T\">\n" + tap + "PV-T-P\", \"ordinal\":1}'></a>\n</div>\n"
        "<div id=\"PV-B\">\n" + tap + "PV-B-P\", \"ordinal\":2}'></a>\n</div>\n"
        "</div>\n"
        "<div class=\"PV-P\" id=\"PV-T-P\" style=\"\">\n"
        "<img style=\"position:absolute;top:0;left:0%;\" src=\"../Images/ikm-0001-ikm-x.jpg\" width=\"1072\" "
        "height=\"1552\"/>\n</div>\n"
        "<div class=\"PV-P\" id=\"PV-B-P\" style=\"\">\n"
        "<img style=\"position:absolute;bottom:0;left:0%;\" src=\"../Images/ikm-0001-ikm-x.jpg\" width=\"1072\" "
        "height=\"1552\"/>\n</div>\n"
        "</body>\n"
        "</html>\n";
    // clang-format on
    EXPECT_EQ(pageDocument(options, page), expected);
}

// The two images are stacked, so the viewport is 1000 + 600 high and the top margin is 40 / 1680,
// or 2.4 percent. Neither the hidden div nor any PV block may appear.
TEST(EpubPage, NonKindlePageTwoFoldersDeepWithALowerImage) {
    Options options = kindle(1264, 1680);
    options.iskindle = false;  // panelview alone never writes Kindle markup
    PageLayout page;
    // Each folder adds one step up: two for the style sheet, three for the images, since Images
    // lies beside Text.
    page.folders = {"a", "b"};
    // The ampersand must come out escaped both in the title and in the image sources.
    page.image = {"p&q.jpg", {1264, 1000}};
    page.lower = PageImage{"p&q-below.jpg", {1264, 600}};
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE html>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
        "<head>\n"
        "<title>p&amp;q</title>\n"
        "<link href=\"../../style.css\" type=\"text/css\" rel=\"stylesheet\"/>\n"
        "<meta name=\"viewport\" content=\"width=1264, height=1600\"/>\n"
        "</head>\n"
        "<body style=\"\">\n"
        "<div style=\"text-align:center;top:2.4%;\">\n"
        "<img width=\"1264\" height=\"1000\" src=\"../../../Images/a/b/p&amp;q.jpg\"/>\n"
        "<img width=\"1264\" height=\"600\" src=\"../../../Images/a/b/p&amp;q-below.jpg\"/>\n"
        "</div>\n"
        "</body>\n"
        "</html>\n";
    // clang-format on
    EXPECT_EQ(pageDocument(options, page), expected);
}

// The viewport covers both halves: 1920 + 600 is 2520, and divided by 1.5 that is 1680. The panels
// are built from the upper image alone.
TEST(EpubPage, LowerHalfCountsInTheViewportButPanelViewUsesTheUpperImage) {
    Options options = kindle();
    options.hq = true;
    PageLayout page;
    page.image = {"ikm-0001-ikm-x-above.jpg", {1608, 1920}};
    page.lower = PageImage{"ikm-0001-ikm-x-below.jpg", {1608, 600}};
    const std::string doc = pageDocument(options, page);
    EXPECT_NE(doc.find("content=\"width=1072, height=1680\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("src=\"../Images/ikm-0001-ikm-x-below.jpg\"/>"), std::string::npos) << doc;
    EXPECT_EQ(taps(doc), "PV-TL=1 PV-TR=2 PV-BL=3 PV-BR=4");
    EXPECT_NE(doc.find("src=\"../Images/ikm-0001-ikm-x-above.jpg\" width=\"1608\" height=\"1920\"/>"),
              std::string::npos);
    // Page images carry width before src and panel images carry it after, so this text could come
    // only from a panel that shows the lower half.
    EXPECT_EQ(doc.find("-below.jpg\" width="), std::string::npos);
}

// The tap elements keep their document order in every row; just the ordinals move. Right-to-left
// swaps the order within a row of regions. Rotated left-to-right runs up the left column and then
// up the right one; rotated right-to-left runs down each column instead.
TEST(EpubPage, RegionsAndReadingOrderByCase) {
    struct Case {
        const char* what;
        bool autoscale;
        Size device;
        Size image;
        bool righttoleft;
        bool rotated;
        const char* taps;
    };
    const Size kv{1072, 1448};
    const Size even{1000, 1400};  // one percent is a whole number of pixels
    // A region pair appears once the magnified image exceeds the screen by at least one percent on
    // that axis: 1010 on 1000 counts, 1009 does not. In the last row 536 by 724 doubles to exactly
    // the screen, so there is nothing to pan.
    const std::vector<Case> cases = {
        {"four, ltr", false, kv, {1608, 2172}, false, false, "PV-TL=1 PV-TR=2 PV-BL=3 PV-BR=4"},
        {"four, rtl", false, kv, {1608, 2172}, true, false, "PV-TL=2 PV-TR=1 PV-BL=4 PV-BR=3"},
        {"four, rotated ltr", false, kv, {1608, 2172}, false, true, "PV-TL=2 PV-TR=4 PV-BL=1 PV-BR=3"},
        {"four, rotated rtl", false, kv, {1608, 2172}, true, true, "PV-TL=1 PV-TR=3 PV-BL=2 PV-BR=4"},
        {"vertical, ltr", true, kv, {1000, 1448}, false, false, "PV-T=1 PV-B=2"},
        {"vertical, rtl", true, kv, {1000, 1448}, true, false, "PV-T=1 PV-B=2"},
        {"vertical, rotated ltr", true, kv, {1000, 1448}, false, true, "PV-T=2 PV-B=1"},
        {"vertical, rotated rtl", true, kv, {1000, 1448}, true, true, "PV-T=1 PV-B=2"},
        {"horizontal, ltr", false, kv, {1608, 1448}, false, false, "PV-L=1 PV-R=2"},
        {"horizontal, rtl", false, kv, {1608, 1448}, true, false, "PV-L=2 PV-R=1"},
        {"horizontal, rotated ltr", false, kv, {1608, 1448}, false, true, "PV-L=1 PV-R=2"},
        {"horizontal, rotated rtl", false, kv, {1608, 1448}, true, true, "PV-L=1 PV-R=2"},
        {"exactly one percent wider", false, even, {1010, 1400}, false, false, "PV-L=1 PV-R=2"},
        {"exactly one percent taller", false, even, {1000, 1414}, false, false, "PV-T=1 PV-B=2"},
        {"just under one percent", false, even, {1009, 1413}, false, false, ""},
        {"two-panel, screen aspect", true, kv, {536, 724}, false, false, ""},
    };
    for (const Case& c : cases) {
        Options options = kindle(c.device.width, c.device.height);
        options.autoscale = c.autoscale;
        // Each case uses exactly one way of magnifying, either the high quality image or scaling
        // to the screen.
        options.hq = !c.autoscale;
        options.righttoleft = c.righttoleft;
        PageLayout page;
        page.image = {"p.jpg", c.image};
        page.rotated = c.rotated;
        const std::string doc = pageDocument(options, page);
        EXPECT_EQ(taps(doc), c.taps) << c.what;
        // A page without regions still carries the PV container, empty, and it must be followed at
        // once by the end of the body, with no panels between.
        if (std::string(c.taps).empty()) {
            EXPECT_NE(doc.find("</div>\n<div id=\"PV\">\n</div>\n</body>"), std::string::npos) << c.what;
        }
    }
}

// The offset belongs to the axis that is not split: left and right panels carry top, while top and
// bottom panels carry left.
TEST(EpubPage, HorizontalAndVerticalTwoRegionStylesCarryTheOffsets) {
    Options options = kindle();
    options.hq = true;
    PageLayout page;
    page.image = {"p.jpg", {1608, 1448}};  // magnified 1.5 wide: Y = 0
    EXPECT_NE(pageDocument(options, page).find("style=\"position:absolute;right:0;top:0%;\""),
              std::string::npos);
    page.image = {"p.jpg", {1000, 2172}};  // X = trunc(36 / 1072 * 100) = 3
    EXPECT_NE(pageDocument(options, page).find("style=\"position:absolute;bottom:0;left:3%;\""),
              std::string::npos);
}

// Both calls use the same image and flags and write the same document, so the differences come
// from noprocessing alone.
TEST(EpubPage, PageFlagsOnlyCountWhenProcessingIsOn) {
    ScratchDir scratch;
    const fs::path folder = scratch / "vol" / "OEBPS" / "Images";
    writePng(folder / "ikm-0001-ikm-d.png", 1608, 2172);
    Options options = kindle();
    options.hq = true;
    options.righttoleft = true;
    const PageFlags flags{{"ikm-0001-ikm-d.png", {"Rotated", "BlackBackground"}}};
    const fs::path doc = scratch / "vol" / "OEBPS" / "Text" / "ikm-0001-ikm-d.xhtml";

    buildHTML(options, flags, folder, "ikm-0001-ikm-d.png", folder / "ikm-0001-ikm-d.png");
    EXPECT_EQ(taps(readFile(doc)), "PV-TL=1 PV-TR=3 PV-BL=2 PV-BR=4");
    EXPECT_NE(readFile(doc).find("<body style=\"background-color:#000000;\">"), std::string::npos);

    // With processing off the Rotated flag is ignored and the order returns to plain
    // right-to-left; the black background goes as well.
    options.noprocessing = true;
    buildHTML(options, flags, folder, "ikm-0001-ikm-d.png", folder / "ikm-0001-ikm-d.png");
    EXPECT_EQ(taps(readFile(doc)), "PV-TL=2 PV-TR=1 PV-BL=4 PV-BR=3");
    EXPECT_NE(readFile(doc).find("<body style=\"\">"), std::string::npos);
}

TEST(EpubPage, MissingFlagsUnreadableImagesAndFoldersOutsideImagesFail) {
    ScratchDir scratch;
    const fs::path folder = scratch / "vol" / "OEBPS" / "Images";
    writePng(folder / "ikm-0001-ikm-x.png", 10, 10);
    test::writeFile(folder / "ikm-0002-ikm-x.png", "not an image");
    Options options = kindle();
    const PageFlags flags;
    // With processing on, a page without an entry in the flags is an error, even though its image
    // is readable.
    EXPECT_THROW(buildHTML(options, flags, folder, "ikm-0001-ikm-x.png", folder / "ikm-0001-ikm-x.png"),
                 std::runtime_error);
    // Set before the unreadable image is tried; otherwise the missing flag entry would be a second
    // possible cause of the exception.
    options.noprocessing = true;
    EXPECT_THROW(buildHTML(options, flags, folder, "ikm-0002-ikm-x.png", folder / "ikm-0002-ikm-x.png"),
                 std::runtime_error);
    // The image path is a good one here, so it is the folder argument, an Images folder without
    // OEBPS above it, that is refused.
    EXPECT_THROW(buildHTML(options, flags, scratch / "vol" / "Images", "ikm-0001-ikm-x.png",
                           folder / "ikm-0001-ikm-x.png"),
                 std::invalid_argument);
    // The page that failed first now passes with the same empty flags, which shows they are not
    // required when processing is off.
    EXPECT_NO_THROW(buildHTML(options, flags, folder, "ikm-0001-ikm-x.png", folder / "ikm-0001-ikm-x.png"));
}

}  // namespace
}  // namespace ikm

/*
 * Checks the program's built-in pictures at two levels. The first test reads the resource files by
 * path and looks at format, size and transparency. The second builds an Icons object and compares
 * its members with what the lookup by name returns. Both call test::guiApp() before touching
 * pictures, because QIcon and QPixmap need a running GUI application. A new picture or icon needs
 * a row in the matching table, since the tests check only what is listed there.
 */
#include "gui/icons.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <string>
#include <vector>

#include "gui/gui_app.h"

namespace ikm {
namespace {

TEST(ResourceBundle, HoldsEveryPictureAsPng) {
    test::guiApp();
    struct Picture {
        const char* path;
        QSize size;
    };
    // The common size; rows that differ from it spell out their own.
    const QSize icon(32, 32);
    const std::vector<Picture> pictures = {
        {":/Icon/icons/zovir2avira.png", QSize(256, 256)},
        {":/Brand/icons/kofi_symbol.png", QSize(38, 32)},
        {":/Brand/icons/Bindle_Red.png", icon},
        {":/Brand/icons/Humble_H-Red.png", icon},
        {":/Other/icons/wiki.png", icon},
        {":/Other/icons/folder_new.png", icon},
        {":/Other/icons/editor.png", icon},
        {":/Other/icons/clear.png", icon},
        {":/Other/icons/convert.png", icon},
        {":/Other/icons/document_new.png", icon},
        {":/Other/icons/list_background.png", QSize(256, 256)},
        {":/Status/icons/warning.png", icon},
        {":/Status/icons/info.png", icon},
        {":/Status/icons/error.png", icon},
        {":/Devices/icons/Kobo.png", icon},
        {":/Devices/icons/Rmk.png", icon},
        {":/Devices/icons/Kindle.png", icon},
        {":/Devices/icons/Other.png", icon},
        {":/Formats/icons/MOBI.png", icon},
        {":/Formats/icons/EPUB.png", icon},
        {":/Formats/icons/CBZ.png", icon},
        {":/Formats/icons/KFX.png", icon},
    };
    for (const Picture& picture : pictures) {
        // Adds the path to each failure message inside the loop, which would otherwise not tell
        // which picture was meant.
        SCOPED_TRACE(picture.path);
        QImageReader reader(QString::fromLatin1(picture.path));
        // The format is empty when the reader cannot handle the data, so a missing resource
        // already fails here.
        EXPECT_EQ(reader.format().toStdString(), "png");
        const QImage image = reader.read();
        // Stops the whole test at the first unreadable picture, because the pixel checks below
        // need an image.
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), picture.size);
        EXPECT_TRUE(image.hasAlphaChannel());
        // Drawn, not blank: some pixels are opaque and some are see-through.
        int opaque = 0;
        int clear = 0;
        // Brings each picture to one pixel layout with a full alpha channel, however the PNG
        // stored it.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < argb.height(); ++y) {
            for (int x = 0; x < argb.width(); ++x) {
                const int alpha = qAlpha(argb.pixel(x, y));
                // A comparison adds 1 or 0. Half-transparent edge pixels, say with alpha 128,
                // count in neither total.
                opaque += alpha == 255;
                clear += alpha == 0;
            }
        }
        EXPECT_GT(opaque, 0);
        EXPECT_GT(clear, 0);
    }
}

TEST(Icons, EveryMemberIsFoundByItsName) {
    test::guiApp();
    const Icons icons;
    // The pointers lead into the icons object above, so it has to live as long as this table.
    const std::vector<std::pair<const char*, const QIcon*>> members = {
        {"deviceKindle", &icons.deviceKindle},
        {"deviceKobo", &icons.deviceKobo},
        {"deviceRmk", &icons.deviceRmk},
        {"deviceOther", &icons.deviceOther},
        {"MOBIFormat", &icons.MOBIFormat},
        {"EPUBFormat", &icons.EPUBFormat},
        {"CBZFormat", &icons.CBZFormat},
        {"KFXFormat", &icons.KFXFormat},
        {"info", &icons.info},
        {"warning", &icons.warning},
        {"error", &icons.error},
        {"programIcon", &icons.programIcon},
        {"kofi", &icons.kofi},
        {"humble", &icons.humble},
        {"bindle", &icons.bindle},
    };
    for (const auto& [name, member] : members) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(member->isNull());
        // Copies of a QIcon share their cache key. Equal keys therefore show that the lookup
        // returned this very member and not another icon that merely looks alike.
        EXPECT_EQ(icons.byName(QString::fromLatin1(name)).cacheKey(), member->cacheKey());
        EXPECT_FALSE(member->pixmap(16, 16).isNull());
    }
    // Distinct pictures, not one picture shared by several roles.
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            EXPECT_NE(members[i].second->pixmap(32, 32).toImage(),
                      members[j].second->pixmap(32, 32).toImage())
                << members[i].first << " and " << members[j].first;
        }
    }
    // The lookup needs the exact name: "Info" differs from "info" only in case, and "EPUB" lacks
    // the ending of "EPUBFormat". A name without a match gives a null icon.
    for (const char* unknown : {"", "Info", "spacer", "EPUB"}) {
        EXPECT_TRUE(icons.byName(QString::fromLatin1(unknown)).isNull()) << unknown;
    }
}

}  // namespace
}  // namespace ikm

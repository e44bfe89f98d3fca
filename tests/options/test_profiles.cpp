/*
 * Checks the device profile lookups against fixed expectations: table order, group membership,
 * sizes and palettes, and the replaceable "Custom" entry. Keys from profileKeys() are fed to the
 * group predicates and to findProfile(), while palettes are reduced to plain grey levels before
 * they are compared. The custom profile is state shared between threads, set in the last test, so
 * the table tests make no assumption about whether it exists yet.
 */
#include "options/profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ikm {
namespace {

// Takes the first byte of an RGB triple as its grey level and fails the test when the other two
// differ. The bound i + 2 keeps reads inside the palette, so an incomplete triple at the end is
// skipped by the loop and reported by the size check after it. Twelve bytes give four levels.
std::vector<int> greyLevels(const std::vector<std::uint8_t>& palette) {
    std::vector<int> levels;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) {
        EXPECT_EQ(palette[i], palette[i + 1]);
        EXPECT_EQ(palette[i], palette[i + 2]);
        levels.push_back(palette[i]);
    }
    EXPECT_EQ(palette.size() % 3, 0u);
    return levels;
}

TEST(Profiles, KeysAreInTableOrderAndGrouped) {
    const std::vector<std::string> expected = {
        "K1",   "K2",    "KDX",    "K34",    "K57",    "KPW",  "KV",    "KPW34",     "K810", "KO",
        "K11",  "KPW5",  "KS1860", "KS1920", "KS1240", "KS",   "KCS",   "KS3",       "KSCS", "KoMT",
        "KoG",  "KoGHD", "KoA",    "KoAHD",  "KoAH2O", "KoAO", "KoN",   "KoC",       "KoCC", "KoL",
        "KoLC", "KoF",   "KoS",    "KoE",    "Rmk1",   "Rmk2", "RmkPP", "RmkPPMove", "OTHER"};
    ASSERT_EQ(profileKeys(), expected);

    // A true answer adds one. The totals 19 + 15 + 4 cover 38 of the 39 keys; the one left over is
    // "OTHER", which belongs to no group.
    int kindle = 0;
    int kobo = 0;
    int remarkable = 0;
    for (const auto& key : profileKeys()) {
        kindle += inProfilesKindle(key);
        kobo += inProfilesKobo(key);
        remarkable += inProfilesRemarkable(key);
        EXPECT_EQ(inProfilesKindle(key), inProfilesKindlePDOC(key)) << key;
        EXPECT_EQ(findProfile(key)->gamma, 1.0) << key;
        // The text rules agree with the groups on every table key.
        EXPECT_EQ(key.find("Ko") != std::string::npos, inProfilesKobo(key)) << key;
    }
    EXPECT_EQ(kindle, 19);
    EXPECT_EQ(kobo, 15);
    EXPECT_EQ(remarkable, 4);
    EXPECT_EQ(profileGroup("OTHER"), ProfileGroup::None);
    EXPECT_EQ(profileGroup("Custom"), ProfileGroup::None);
    EXPECT_TRUE(isScribeKey("KS1240"));
    EXPECT_FALSE(isScribeKey("KCS"));
    EXPECT_FALSE(findProfile("kv").has_value());  // keys are case-sensitive
    EXPECT_FALSE(isProfileKey("XX"));
}

TEST(Profiles, RowsAndPalettes) {
    struct Row {
        std::string key, name;
        int width, height;
        const std::vector<std::uint8_t>& palette;
    };
    const std::vector<Row> rows = {
        {"K1", "Kindle 1", 600, 670, palettes::Palette4()},
        {"K2", "Kindle 2", 600, 670, palettes::Palette15()},
        {"KDX", "Kindle DX/DXG", 824, 1000, palettes::Palette16()},
        {"KPW5", "Kindle Paperwhite 5/Signature Edition", 1236, 1648, palettes::Palette16()},
        {"KS3", "Kindle Scribe 3", 1986, 2648, palettes::Palette16()},
        {"KoAH2O", "Kobo Aura H2O", 1080, 1430, palettes::Palette16()},
        {"RmkPPMove", "reMarkable Paper Pro Move", 954, 1696, palettes::Palette16()},
        {"OTHER", "Other", 0, 0, palettes::Palette16()},
    };
    for (const auto& row : rows) {
        const auto profile = findProfile(row.key);
        // An unknown key has to end the test here, because the checks below dereference the
        // optional.
        ASSERT_TRUE(profile) << row.key;
        EXPECT_EQ(profile->name, row.name);
        EXPECT_EQ(profile->width, row.width) << row.key;
        EXPECT_EQ(profile->height, row.height) << row.key;
        EXPECT_EQ(profile->palette, row.palette) << row.key;
    }

    EXPECT_EQ(greyLevels(palettes::Palette4()), (std::vector<int>{0, 85, 170, 255}));
    // Steps of 17 run up to 221 and then jump to 255: 238 is absent, which is why there are 15
    // levels and not 16.
    EXPECT_EQ(greyLevels(palettes::Palette15()),
              (std::vector<int>{0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 255}));
    const auto p16 = greyLevels(palettes::Palette16());
    ASSERT_EQ(p16.size(), 16u);
    // Sixteen levels in steps of 17 span the whole byte range, as 17 * 15 = 255.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p16[static_cast<std::size_t>(i)], 17 * i);
    }
}

TEST(Profiles, CustomEntryIsReplacedWholeAndSafeAcrossThreads) {
    // Set before the threads start, so the reader finds an entry from its first lookup and may
    // count an empty result as a failure.
    setCustomProfile({"Custom", 800, 800, palettes::Palette16(), 1.0});
    ASSERT_TRUE(isProfileKey("Custom"));
    EXPECT_EQ(findProfile("Custom")->width, 800);
    EXPECT_EQ(profileGroup("Custom"), ProfileGroup::None);
    EXPECT_EQ(profileKeys().back(), "OTHER");  // never listed as a table key

    // Readers must always see a profile written whole (width == height here).
    std::atomic<bool> torn = false;
    std::thread writer([] {
        for (int size = 1; size <= 2000; ++size) {
            setCustomProfile({"Custom", size, size, palettes::Palette16(), 1.0});
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            const auto profile = findProfile("Custom");
            if (!profile || profile->width != profile->height) {
                torn = true;
            }
        }
    });
    // Both threads must be finished before the flag and the final width are read. The writer's
    // last size is 2000, which makes the closing check independent of scheduling.
    writer.join();
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(findProfile("Custom")->width, 2000);
}

}  // namespace
}  // namespace ikm

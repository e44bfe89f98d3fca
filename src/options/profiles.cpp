/*
 * Answers questions about e-reader screens from one constant table plus a single replaceable entry
 * stored under "Custom". Key lookups in the table share findRow, and the group tests build on
 * profileGroup, which uses it too. findProfile and isProfileKey test for the custom key first and
 * take its lock, while the constant rows are read without one. The table is built on first use and
 * pulls in the palettes it needs, so callers have no set-up order to follow.
 */
#include "options/profiles.h"

#include <algorithm>
#include <mutex>

namespace ikm {

namespace {

// Repeats each level for red, green and blue: {0, 85} becomes 0, 0, 0, 85, 85, 85. Levels must lie
// in 0 to 255, because the cast keeps only the low eight bits.
std::vector<std::uint8_t> greyTriples(const std::vector<int>& levels) {
    std::vector<std::uint8_t> flat;
    flat.reserve(levels.size() * 3);
    for (const int level : levels) {
        for (int channel = 0; channel < 3; ++channel) {
            flat.push_back(static_cast<std::uint8_t>(level));
        }
    }
    return flat;
}

struct TableRow {
    std::string key;
    ProfileGroup group;
    ProfileData data;
};

// The local static is initialised once, even when several threads call first, and never changes
// afterwards. Pointers and references into it therefore stay valid for later callers.
const std::vector<TableRow>& table() {
    static const std::vector<TableRow> rows = [] {
        // These are references to shared palettes, but ProfileData holds its palette by value, so
        // each row ends up with its own copy.
        const auto& p4 = palettes::Palette4();
        const auto& p15 = palettes::Palette15();
        const auto& p16 = palettes::Palette16();
        const auto kindle = ProfileGroup::Kindle;
        const auto kobo = ProfileGroup::Kobo;
        const auto rmk = ProfileGroup::Remarkable;
        // The order of the rows is visible outside through profileKeys, so a new device belongs
        // before "OTHER", which has to stay last. Keys must be unique, as findRow stops at the
        // first match.
        return std::vector<TableRow>{
            {"K1", kindle, {"Kindle 1", 600, 670, p4, 1.0}},
            {"K2", kindle, {"Kindle 2", 600, 670, p15, 1.0}},
            {"KDX", kindle, {"Kindle DX/DXG", 824, 1000, p16, 1.0}},
            {"K34", kindle, {"Kindle Keyboard/Touch", 600, 800, p16, 1.0}},
            {"K57", kindle, {"Kindle 5/7", 600, 800, p16, 1.0}},
            {"KPW", kindle, {"Kindle Paperwhite 1/2", 758, 1024, p16, 1.0}},
            {"KV", kindle, {"Kindle Voyage", 1072, 1448, p16, 1.0}},
            {"KPW34", kindle, {"Kindle Paperwhite 3/4/Oasis", 1072, 1448, p16, 1.0}},
            {"K810", kindle, {"Kindle 8/10", 600, 800, p16, 1.0}},
            {"KO", kindle, {"Kindle Oasis 2/3/Paperwhite 12", 1264, 1680, p16, 1.0}},
            {"K11", kindle, {"Kindle 11", 1072, 1448, p16, 1.0}},
            {"KPW5", kindle, {"Kindle Paperwhite 5/Signature Edition", 1236, 1648, p16, 1.0}},
            {"KS1860", kindle, {"Kindle 1860", 1860, 1920, p16, 1.0}},
            {"KS1920", kindle, {"Kindle 1920", 1920, 1920, p16, 1.0}},
            {"KS1240", kindle, {"Kindle 1240", 1240, 1860, p16, 1.0}},
            {"KS", kindle, {"Kindle Scribe 1/2", 1860, 2480, p16, 1.0}},
            {"KCS", kindle, {"Kindle Colorsoft", 1264, 1680, p16, 1.0}},
            {"KS3", kindle, {"Kindle Scribe 3", 1986, 2648, p16, 1.0}},
            {"KSCS", kindle, {"Kindle Scribe Colorsoft", 1986, 2648, p16, 1.0}},
            {"KoMT", kobo, {"Kobo Mini/Touch", 600, 800, p16, 1.0}},
            {"KoG", kobo, {"Kobo Glo", 768, 1024, p16, 1.0}},
            {"KoGHD", kobo, {"Kobo Glo HD", 1072, 1448, p16, 1.0}},
            {"KoA", kobo, {"Kobo Aura", 758, 1024, p16, 1.0}},
            {"KoAHD", kobo, {"Kobo Aura HD", 1080, 1440, p16, 1.0}},
            {"KoAH2O", kobo, {"Kobo Aura H2O", 1080, 1430, p16, 1.0}},
            {"KoAO", kobo, {"Kobo Aura ONE", 1404, 1872, p16, 1.0}},
            {"KoN", kobo, {"Kobo Nia", 758, 1024, p16, 1.0}},
            {"KoC", kobo, {"Kobo Clara HD/Kobo Clara 2E", 1072, 1448, p16, 1.0}},
            {"KoCC", kobo, {"Kobo Clara Colour", 1072, 1448, p16, 1.0}},
            {"KoL", kobo, {"Kobo Libra H2O/Kobo Libra 2", 1264, 1680, p16, 1.0}},
            {"KoLC", kobo, {"Kobo Libra Colour", 1264, 1680, p16, 1.0}},
            {"KoF", kobo, {"Kobo Forma", 1440, 1920, p16, 1.0}},
            {"KoS", kobo, {"Kobo Sage", 1440, 1920, p16, 1.0}},
            {"KoE", kobo, {"Kobo Elipsa", 1404, 1872, p16, 1.0}},
            {"Rmk1", rmk, {"reMarkable 1", 1404, 1872, p16, 1.0}},
            {"Rmk2", rmk, {"reMarkable 2", 1404, 1872, p16, 1.0}},
            {"RmkPP", rmk, {"reMarkable Paper Pro", 1620, 2160, p16, 1.0}},
            {"RmkPPMove", rmk, {"reMarkable Paper Pro Move", 954, 1696, p16, 1.0}},
            {"OTHER", ProfileGroup::None, {"Other", 0, 0, p16, 1.0}},
        };
    }();
    return rows;
}

// Compares the exact text, case included: "KV" is found, "kv" is not. The result is null for an
// unknown key and also for "Custom", which has no row here.
const TableRow* findRow(const std::string& key) {
    const auto& rows = table();
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const TableRow& row) { return row.key == key; });
    return it == rows.end() ? nullptr : &*it;
}

// The one mutable entry of the table.
struct CustomEntry {
    // Must be held for every read or write of profile.
    std::mutex lock;
    // Empty until the first call of setCustomProfile.
    std::optional<ProfileData> profile;
};

CustomEntry& customEntry() {
    static CustomEntry entry;
    return entry;
}

const std::string kCustomKey = "Custom";

}  // namespace

namespace palettes {

const std::vector<std::uint8_t>& Palette4() {
    static const auto palette = greyTriples({0, 85, 170, 255});
    return palette;
}

const std::vector<std::uint8_t>& Palette15() {
    // 238 is absent: the Kindle 2 shows fifteen levels.
    static const auto palette =
        greyTriples({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 255});
    return palette;
}

// 255 is 15 times 17, so the inclusive bound yields sixteen levels, which make 48 bytes.
const std::vector<std::uint8_t>& Palette16() {
    static const auto palette = [] {
        std::vector<int> levels;
        for (int level = 0; level <= 255; level += 17) {
            levels.push_back(level);
        }
        return greyTriples(levels);
    }();
    return palette;
}

}  // namespace palettes

// Collected once from the constant table, so the list stays the same after a custom profile is
// stored.
const std::vector<std::string>& profileKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all;
        for (const auto& row : table()) {
            all.push_back(row.key);
        }
        return all;
    }();
    return keys;
}

// An unknown key and "OTHER" give the same answer; isProfileKey tells them apart.
ProfileGroup profileGroup(const std::string& key) {
    const TableRow* row = findRow(key);
    return row ? row->group : ProfileGroup::None;
}

bool inProfilesKindle(const std::string& key) { return inProfilesKindlePDOC(key); }

bool inProfilesKindlePDOC(const std::string& key) { return profileGroup(key) == ProfileGroup::Kindle; }

bool inProfilesKobo(const std::string& key) { return profileGroup(key) == ProfileGroup::Kobo; }

bool inProfilesRemarkable(const std::string& key) { return profileGroup(key) == ProfileGroup::Remarkable; }

// No table lookup takes place, so an unknown key such as "KSX" also passes.
bool isScribeKey(const std::string& key) { return key.starts_with("KS"); }

std::optional<ProfileData> findProfile(const std::string& key) {
    if (key == kCustomKey) {
        auto& entry = customEntry();
        const std::lock_guard guard(entry.lock);
        // The returned copy is made before guard is destroyed, so a concurrent setCustomProfile
        // cannot change the strings and vectors halfway through.
        return entry.profile;
    }
    if (const TableRow* row = findRow(key)) {
        return row->data;
    }
    return std::nullopt;
}

// The answer for "Custom" changes from false to true once a custom profile is stored; for other
// keys it is constant.
bool isProfileKey(const std::string& key) {
    if (key == kCustomKey) {
        auto& entry = customEntry();
        const std::lock_guard guard(entry.lock);
        return entry.profile.has_value();
    }
    return findRow(key) != nullptr;
}

void setCustomProfile(const ProfileData& profile) {
    auto& entry = customEntry();
    const std::lock_guard guard(entry.lock);
    entry.profile = profile;
}

}  // namespace ikm

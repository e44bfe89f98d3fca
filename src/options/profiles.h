#pragma once
// Device profiles and their grey palettes.
//
// The table is fixed except for one entry: "Custom", which checkOptions stores when a job
// asks for a custom screen size. It is process-wide, replaced by the next custom job, and
// guarded by a lock so that readers on other threads always see a whole profile.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ikm {

struct ProfileData {
    std::string name;  // display name
    int width = 0;     // portrait screen size in pixels
    int height = 0;
    std::vector<std::uint8_t> palette;  // flat R,G,B triples, one per grey level
    double gamma = 1.0;                 // default gamma ("Auto"); 1.0 means no correction

    bool operator==(const ProfileData&) const = default;
};

namespace palettes {
const std::vector<std::uint8_t>& Palette4();   // 0, 85, 170, 255
const std::vector<std::uint8_t>& Palette15();  // 0 to 255 by 17, without 238
const std::vector<std::uint8_t>& Palette16();  // 0 to 255 by 17
}  // namespace palettes

enum class ProfileGroup { Kindle, Kobo, Remarkable, None };

// All keys of the profile table in table order (the order of the --profile help text),
// ending with "OTHER", without "Custom".
const std::vector<std::string>& profileKeys();

// Group membership of a key ("OTHER", "Custom" and unknown keys: None).
ProfileGroup profileGroup(const std::string& key);
// Every Kindle row of the table. The Kindle group is the personal-document (PDOC) group: no
// row is a store book (EBOK).
bool inProfilesKindle(const std::string& key);
bool inProfilesKindlePDOC(const std::string& key);
bool inProfilesKobo(const std::string& key);
bool inProfilesRemarkable(const std::string& key);

// Scribe-class keys are recognised by their text: they begin with "KS" ("KCS" does not).
bool isScribeKey(const std::string& key);

// A copy of the profile stored under key, including the "Custom" entry once it was set;
// empty for an unknown key.
std::optional<ProfileData> findProfile(const std::string& key);
bool isProfileKey(const std::string& key);

// Stores (or replaces) the process-wide "Custom" entry.
void setCustomProfile(const ProfileData& profile);

}  // namespace ikm

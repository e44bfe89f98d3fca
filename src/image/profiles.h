#pragma once
// Device profiles and their grey palettes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ikm {

struct ProfileData {
    std::string name;               // display name
    int width = 0;                  // portrait screen size in pixels
    int height = 0;
    std::vector<std::uint8_t> palette;  // flat R,G,B triples, one per grey level
    double gamma = 1.0;             // default gamma ("Auto")
};

namespace palettes {
const std::vector<std::uint8_t>& Palette4();
const std::vector<std::uint8_t>& Palette15();
const std::vector<std::uint8_t>& Palette16();
const std::vector<std::uint8_t>& PalleteNull();
}  // namespace palettes

enum class ProfileGroup { Kindle, Kobo, Remarkable, None };

// All keys of the profile table in table order (the order of the --profile help text),
// without "Custom".
const std::vector<std::string>& profileKeys();

// Group membership of a key ("Custom" and unknown keys: None).
ProfileGroup profileGroup(const std::string& key);
bool inProfilesKindle(const std::string& key);
bool inProfilesKindlePDOC(const std::string& key);
bool inProfilesKindleEBOK(const std::string& key);
bool inProfilesKobo(const std::string& key);
bool inProfilesRemarkable(const std::string& key);

// The profile stored under key, including the "Custom" entry; empty for an unknown key.
std::optional<ProfileData> findProfile(const std::string& key);
bool isProfileKey(const std::string& key);

// Stores (or replaces) the process-wide "Custom" entry.
void setCustomProfile(const ProfileData& profile);

}  // namespace ikm

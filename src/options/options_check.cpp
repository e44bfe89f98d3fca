/*
 * Resolves one parsed options record into consistent settings in a single pass of ordered rules.
 * The pass first refuses unknown profiles and bad custom sizes, then resets the derived fields,
 * reduces the format to a plain one and switches off what the profile or mode rules out. The
 * screen, JPEG quality and Kindle fields come last, because they depend on the settled format and
 * profile. Later rules read what earlier ones wrote, so moving a block can change the result.
 */
#include "options/options_check.h"

#include <algorithm>
#include <string>

#include "options/profiles.h"
#include "startup/shared/errors.h"

namespace ikm {

namespace {

std::string keyList() {
    std::string text;
    for (const auto& key : profileKeys()) {
        text += (text.empty() ? "" : ", ") + key;
    }
    return text;
}

// Only 2, one volume per subdirectory, survives; 0 and any other value become 1, automatic
// splitting.
void volumesAutomaticUnlessPerFolder(Options& options) {
    if (options.batchsplit != 2) {
        options.batchsplit = 1;
    }
}

}  // namespace

Options checkOptions(Options options) {
    // Every later rule presumes a key of the table; "Custom" only once a custom job stored it.
    const std::optional<ProfileData> chosen = findProfile(options.profile);
    if (!chosen) {
        throw UserWarning("Unknown device profile: " + options.profile +
                          ". Available profiles: " + keyList() + ".");
    }
    // Zero passes, since it means that the side was not given and the profile's own is used.
    if (options.customwidth < 0 || options.customheight < 0) {
        throw UserWarning("The custom screen width and height must not be negative.");
    }
    if (options.customwidth > MAX_SCREEN_SIDE || options.customheight > MAX_SCREEN_SIDE) {
        throw UserWarning("The custom screen width and height must not exceed " +
                          std::to_string(MAX_SCREEN_SIDE) + " pixels.");
    }

    // Values left in the incoming record must not leak through. Panel view starts on, and the
    // rules below only ever switch it off.
    options.panelview = true;
    options.iskindle = false;
    options.isKobo = false;
    options.keep_epub = false;
    options.bordersColor.clear();

    if (options.format == "EPUB-200MB") {
        // Replaces a size the user gave: 195 units of 1048576 bytes are 204472320 bytes.
        options.targetsize = 195;
        options.format = "EPUB";
        volumesAutomaticUnlessPerFolder(options);
    }
    if (options.format == "MOBI+EPUB-200MB") {
        options.keep_epub = true;
        options.targetsize = 195;
        options.format = "MOBI";
        volumesAutomaticUnlessPerFolder(options);
    }
    if (options.format == "MOBI+EPUB") {
        options.keep_epub = true;
        options.format = "MOBI";
    }
    if (options.format == "AZW3+EPUB") {
        options.keep_epub = true;
        options.format = "AZW3";
    }
    options.kfx = false;

    // KDX is tested before the Kindle group, so it gets CBZ whether or not that group holds it.
    if (options.format == "Auto") {
        if (options.profile == "KDX") {
            options.format = "CBZ";
        } else if (inProfilesKindle(options.profile)) {
            options.format = "MOBI";
        } else if (inProfilesRemarkable(options.profile)) {
            options.format = "PDF";
        } else {
            options.format = "EPUB";
        }
    }
    if (inProfilesKindle(options.profile)) {
        options.iskindle = true;
    } else {
        options.isKobo = true;
    }
    if (options.white_borders) {
        options.bordersColor = "white";
    }
    // Tested after white, so black wins when both flags are set; webtoon mode below still forces
    // white.
    if (options.black_borders) {
        options.bordersColor = "black";
    }
    // Must follow the resolution of "Auto", which may yield MOBI, and precede the KFX rule below,
    // which renames that format to EPUB.
    if (options.format == "MOBI" || options.format == "KFX" || options.format == "AZW3") {
        volumesAutomaticUnlessPerFolder(options);
    }
    // A reference, not a copy: once options.profile becomes "Custom" below, it reads that too, so
    // tests on the chosen key belong before that point.
    const auto& profile = options.profile;
    if (profile == "K1" || profile == "K2" || profile == "K34" || profile == "KDX") {
        options.panelview = false;
        options.hq = false;
    }
    if (!options.hq && !options.autoscale) {
        options.panelview = false;
    }
    if (options.webtoon) {
        options.panelview = false;
        options.righttoleft = false;
        options.upscale = false;
        options.hq = false;
        options.white_borders = true;
        options.bordersColor = "white";
    }
    if (profile == "OTHER") {
        options.panelview = false;
        options.hq = false;
    }
    if (profile.find("Ko") != std::string::npos) {
        options.panelview = false;
        options.hq = false;
    }
    // The height set here also triggers the custom size branch below, so such a job ends with the
    // profile "Custom", the table's width and a height of 1200.
    if (profile == "KDX" && options.format == "CBZ") {
        options.customheight = 1200;
    }
    if (options.format == "KFX") {
        options.format = "EPUB";
        options.kfx = true;
        options.panelview = false;
    }
    // The chosen profile was read once above: the "Custom" entry may be replaced meanwhile.
    ProfileData inForce = *chosen;
    // Each side falls back on its own: a custom width of 1000 with height 0 gives 1000 by the
    // chosen profile's height. The gamma is kept from that profile, the palette is not.
    if (options.customwidth != 0 || options.customheight != 0) {
        ProfileData custom;
        custom.name = "Custom";
        custom.width = options.customwidth != 0 ? options.customwidth : chosen->width;
        custom.height = options.customheight != 0 ? options.customheight : chosen->height;
        custom.palette = palettes::Palette16();
        custom.gamma = chosen->gamma;
        setCustomProfile(custom);
        options.profile = "Custom";
        inForce = custom;
    }
    options.profileData = inForce;
    options.screenWidth = inForce.width;
    options.screenHeight = inForce.height;
    if (!options.jpegquality || *options.jpegquality == 0) {
        options.jpegquality = (isScribeKey(options.profile) || options.profile == "KCS") ? 90 : 85;
    }
    // iskindle was settled from the key chosen at first, so a custom size on a Kindle still
    // counts. KFX jobs match as well, their format being EPUB by now.
    options.kindle_azw3 =
        options.iskindle && (options.format.find("MOBI") != std::string::npos ||
                             options.format.find("EPUB") != std::string::npos || options.format == "AZW3");
    options.kindle_scribe_azw3 = isScribeKey(options.profile) && options.kindle_azw3;
    if (options.kindle_scribe_azw3) {
        // Done after screenWidth was copied, so only profileData is narrowed: 2000 becomes 1920,
        // while 1800 stays.
        options.profileData.width = std::min(1920, options.profileData.width);
    }
    return options;
}

}  // namespace ikm

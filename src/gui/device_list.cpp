/*
 * Holds the fixed device and format tables and the small functions that look up, check and label
 * the values chosen from them. Devices name their default format by its index, and the stored
 * choices are indexes as well, so a row inserted in the middle would change what later indexes
 * mean. The slider functions round a position to a step of 5, turn it into a factor and format
 * that factor for its label.
 */
#include "gui/device_list.h"

#include <charconv>
#include <cmath>

namespace ikm {

const std::vector<FormatEntry>& formatTable() {
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid.
    static const std::vector<FormatEntry> table = {
        {"MOBI/AZW3", "MOBI", "MOBI"},
        {"EPUB", "EPUB", "EPUB"},
        {"CBZ", "CBZ", "CBZ"},
        {"PDF", "EPUB", "PDF"},
        {"KFX (does not work)", "KFX", "KFX"},
        {"MOBI + EPUB", "MOBI", "MOBI+EPUB"},
        {"EPUB (200MB limit)", "EPUB", "EPUB-200MB"},
        {"MOBI + EPUB (200MB limit)", "MOBI", "MOBI+EPUB-200MB"},
        // Appended, so that every stored index keeps its format.
        {"AZW3 (no KindleGen)", "MOBI", "AZW3"},
    };
    return table;
}

// An empty row is a separator. The default format counts from 0 in formatTable: 0 is MOBI/AZW3, 1
// EPUB, 2 CBZ and 3 PDF. Names are unique but codes are not ("KoL" appears twice), so a device is
// looked up by name.
const std::vector<DeviceEntry>& deviceTable() {
    // name, code, Panel View, default format, default upscale, force colour, force custom size
    static const std::vector<DeviceEntry> table = {
        {"Kindle Scribe Colorsoft", "KSCS", true, 0, false, true, false},
        {"Kindle Scribe 3", "KS3", true, 0, false, false, false},
        {"Kindle Colorsoft", "KCS", true, 0, true, true, false},
        {"Kindle Paperwhite 12", "KO", true, 0, true, false, false},
        {"Kindle Scribe 1/2", "KS", true, 0, false, false, false},
        {"Kindle Paperwhite 11", "KPW5", true, 0, true, false, false},
        {"Kindle 11", "K11", true, 0, true, false, false},
        {"Kindle Oasis 9/10", "KO", true, 0, true, false, false},
        {},
        {"Kobo Clara 2E", "KoC", false, 1, true, false, false},
        {"Kobo Clara Colour", "KoCC", false, 1, true, true, false},
        {"Kobo Sage", "KoS", false, 1, true, false, false},
        {"Kobo Libra 2", "KoL", false, 1, true, false, false},
        {"Kobo Libra Colour", "KoLC", false, 1, true, true, false},
        {"Kobo Elipsa", "KoE", false, 1, true, false, false},
        {"Kobo Nia", "KoN", false, 1, true, false, false},
        {},
        {"reMarkable 1", "Rmk1", false, 3, true, false, false},
        {"reMarkable 2", "Rmk2", false, 3, true, false, false},
        {"reMarkable Paper Pro", "RmkPP", false, 3, true, true, false},
        {"reMarkable Paper Pro Move", "RmkPPMove", false, 3, true, true, false},
        {},
        {"Other", "OTHER", false, 1, false, false, true},
        {},
        {"Kindle 1920x1920", "KS1920", true, 0, false, false, false},
        {"Kindle 1860x1920", "KS1860", true, 0, false, false, false},
        {"Kindle 1240x1860", "KS1240", true, 0, false, false, false},
        {"Kindle 8/10", "K810", true, 0, false, false, false},
        {"Kindle Oasis 8", "KPW34", true, 0, true, false, false},
        {"Kindle Paperwhite 7/10", "KPW34", true, 0, true, false, false},
        {"Kindle Voyage", "KV", true, 0, true, false, false},
        {"Kindle Paperwhite 5/6", "KPW", true, 0, false, false, false},
        {"Kindle 4/5/7", "K57", true, 0, false, false, false},
        {"Kindle Touch", "K34", false, 0, false, false, false},
        {"Kindle Keyboard", "K34", false, 0, false, false, false},
        {"Kindle DX", "KDX", false, 2, false, false, false},
        {"Kindle 2", "K2", false, 0, false, false, false},
        {"Kindle 1", "K1", false, 0, false, false, false},
        {},
        {"Kobo Aura", "KoA", false, 1, false, false, false},
        {"Kobo Aura ONE", "KoAO", false, 1, true, false, false},
        {"Kobo Aura H2O", "KoAH2O", false, 1, true, false, false},
        {"Kobo Aura HD", "KoAHD", false, 1, true, false, false},
        {"Kobo Clara HD", "KoC", false, 1, true, false, false},
        {"Kobo Forma", "KoF", false, 1, true, false, false},
        {"Kobo Glo HD", "KoGHD", false, 1, false, false, false},
        {"Kobo Glo", "KoG", false, 1, false, false, false},
        {"Kobo Libra H2O", "KoL", false, 1, true, false, false},
        {"Kobo Mini/Touch", "KoMT", false, 1, false, false, false},
    };
    return table;
}

DeviceIcon deviceIcon(std::string_view name) {
    if (name == "Other") {
        return DeviceIcon::Other;
    }
    if (name.find("reM") != std::string_view::npos) {
        return DeviceIcon::Remarkable;
    }
    if (name.find("Ko") != std::string_view::npos) {
        return DeviceIcon::Kobo;
    }
    // An empty name ends here too, so a caller has to skip separators before asking for an icon.
    return DeviceIcon::Kindle;
}

std::optional<DeviceEntry> findDevice(std::string_view name) {
    // Separators have empty names, so without this test an empty name would find the first of
    // them.
    if (name.empty()) {
        return std::nullopt;
    }
    for (const DeviceEntry& d : deviceTable()) {
        if (d.name == name) {
            return d;
        }
    }
    return std::nullopt;
}

// "KSCS" and "KS1920" match; "KCS" does not.
bool isScribeClass(const DeviceEntry& device) { return device.Label.starts_with("KS"); }

int validDeviceIndex(int stored) {
    const auto& table = deviceTable();
    // The range is tested before the table is read. Index 8 is the first separator and gives 0,
    // while 9, the row after it, is kept.
    if (stored < 0 || stored >= static_cast<int>(table.size()) || table[stored].separator()) {
        return 0;
    }
    return stored;
}

int validFormatIndex(int stored) {
    return stored < 0 || stored >= static_cast<int>(formatTable().size()) ? 0 : stored;
}

int roundToStep5(int sliderValue) {
    // Halves go up, as the slider's value is never negative.
    return static_cast<int>(std::lround(sliderValue / 5.0)) * 5;
}

double sliderFactor(int sliderValue) { return roundToStep5(sliderValue) / 100.0; }

namespace {

// Fixed notation keeps trailing zeros, so 1.8 gives "1.80". The buffer suits slider factors, not
// doubles of any size.
std::string twoDecimals(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string gammaLabelText(double gamma) {
    // The limit lies between two slider steps: positions 0 and 5 read as Auto, and 10 is the first
    // shown as a number, "0.10".
    return gamma <= 0.09 ? "Gamma: Auto" : "Gamma: " + twoDecimals(gamma);
}

std::string croppingPowerLabelText(double power) { return "Cropping Power: " + twoDecimals(power); }

}  // namespace ikm

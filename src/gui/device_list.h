#pragma once
// The data behind the device list and the format list of the main window. Plain values: the
// controller fills the combo boxes from them and the worker reads the chosen device's profile
// code and the chosen format's converter value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

struct FormatEntry {
    std::string text;       // shown in the list
    std::string icon;       // icon key: "MOBI", "EPUB", "CBZ" or "KFX" (+ "Format" names the icon)
    std::string converter;  // the converter's --format value
};

struct DeviceEntry {
    std::string name;   // shown in the list; empty for a separator
    std::string Label;  // the converter's profile code
    bool PVOptions = false;
    int DefaultFormat = 0;
    bool DefaultUpscale = false;
    bool ForceColor = false;
    bool ForceExpert = false;

    bool separator() const { return name.empty(); }
};

enum class DeviceIcon { Kindle, Kobo, Remarkable, Other };

// The format list in its order; currentFormat and DefaultFormat are indexes into it.
const std::vector<FormatEntry>& formatTable();

// The device list in its order, separators included (they count in the indexes).
const std::vector<DeviceEntry>& deviceTable();

// "Other" gets the other-device icon, a name containing "reM" the reMarkable icon, one
// containing "Ko" the Kobo icon, every other name the Kindle icon.
DeviceIcon deviceIcon(std::string_view name);

// The device shown under that name; none for an unknown name or a separator.
std::optional<DeviceEntry> findDevice(std::string_view name);

// A Scribe-class device: its profile code begins with "KS".
bool isScribeClass(const DeviceEntry& device);

// The index to select for a stored device index: 0 when it is out of range or a separator.
int validDeviceIndex(int stored);
// The index to select for a stored format index: 0 when it is out of range.
int validFormatIndex(int stored);

// A slider value rounded to the nearest multiple of 5, as a factor with two decimals
// (value / 100): 7 -> 0.05, 183 -> 1.85.
int roundToStep5(int sliderValue);
double sliderFactor(int sliderValue);

// "Gamma: Auto" up to 0.09, else "Gamma: " + the two-decimal value ("Gamma: 1.80").
std::string gammaLabelText(double gamma);
// "Cropping Power: " + the two-decimal value.
std::string croppingPowerLabelText(double power);

}  // namespace ikm

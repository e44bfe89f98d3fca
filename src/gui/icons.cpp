/*
 * Loads the icons from the Qt resources and finds them by name through a table of member pointers.
 * A new icon takes a member, a path in the constructor and, to be found by name, a table row with
 * the array size raised to match.
 */
#include "gui/icons.h"

#include <array>
#include <utility>

namespace ikm {

namespace {

QIcon fromResource(const char* path) {
    QIcon icon;
    // No size is given, so the image's own size is used.
    icon.addFile(QString::fromLatin1(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// Member names as the controller spells them in message rows and format keys.
constexpr std::array<std::pair<const char*, QIcon Icons::*>, 15> kNamed{{
    {"deviceKindle", &Icons::deviceKindle},
    {"deviceKobo", &Icons::deviceKobo},
    {"deviceRmk", &Icons::deviceRmk},
    {"deviceOther", &Icons::deviceOther},
    {"MOBIFormat", &Icons::MOBIFormat},
    {"EPUBFormat", &Icons::EPUBFormat},
    {"CBZFormat", &Icons::CBZFormat},
    {"KFXFormat", &Icons::KFXFormat},
    {"info", &Icons::info},
    {"warning", &Icons::warning},
    {"error", &Icons::error},
    {"programIcon", &Icons::programIcon},
    {"kofi", &Icons::kofi},
    {"humble", &Icons::humble},
    {"bindle", &Icons::bindle},
}};

}  // namespace

Icons::Icons()
    : deviceKindle(fromResource(":/Devices/icons/Kindle.png")),
      deviceKobo(fromResource(":/Devices/icons/Kobo.png")),
      deviceRmk(fromResource(":/Devices/icons/Rmk.png")),
      deviceOther(fromResource(":/Devices/icons/Other.png")),
      MOBIFormat(fromResource(":/Formats/icons/MOBI.png")),
      EPUBFormat(fromResource(":/Formats/icons/EPUB.png")),
      CBZFormat(fromResource(":/Formats/icons/CBZ.png")),
      KFXFormat(fromResource(":/Formats/icons/KFX.png")),
      info(fromResource(":/Status/icons/info.png")),
      warning(fromResource(":/Status/icons/warning.png")),
      error(fromResource(":/Status/icons/error.png")),
      programIcon(fromResource(":/Icon/icons/zovir2avira.png")),
      kofi(fromResource(":/Brand/icons/kofi_symbol.png")),
      humble(fromResource(":/Brand/icons/Humble_H-Red.png")),
      bindle(fromResource(":/Brand/icons/Bindle_Red.png")) {}

QIcon Icons::byName(const QString& name) const {
    // Names are compared exactly, case included, so "Info" finds nothing.
    for (const auto& [member, icon] : kNamed) {
        if (name == QLatin1String(member)) {
            // The table holds pointers to members, not icons, so the icon comes from this object.
            // QIcon shares its data, which makes the returned copy cheap.
            return this->*icon;
        }
    }
    return {};
}

}  // namespace ikm

/*
 * Carries the GUI's state between a QSettings store and a StoredSettings value, one key per field.
 * Reading fills in defaults for absent keys and replaces a vanished output folder and an unusable
 * options value; writing puts the fields down as they are and syncs. The window size stays text in
 * both directions, and a separate parser turns it into two numbers.
 */
#include "gui/settings_store.h"

#include <QDir>

namespace ikm {

// The keys equal the object names of three widgets in the main window, so rename them together.
QVariantMap defaultOptionsMap() {
    return {{QStringLiteral("gammaSlider"), 0},
            {QStringLiteral("croppingBox"), 2},
            {QStringLiteral("croppingPowerSlider"), 100}};
}

StoredSettings readSettings(QSettings& store) {
    StoredSettings s;
    s.settingsVersion = store.value("settingsVersion", QString()).toString();
    s.lastPath = store.value("lastPath", QString()).toString();
    s.defaultOutputFolder = store.value("defaultOutputFolder", QString()).toString();
    if (!s.defaultOutputFolder.isEmpty() && !QDir(s.defaultOutputFolder).exists()) {
        s.defaultOutputFolder.clear();
    }
    s.lastDevice = store.value("lastDevice", 0).toInt();
    s.currentFormat = store.value("currentFormat", 0).toInt();
    s.startNumber = store.value("startNumber", 0).toInt();
    s.windowSize = store.value("windowSize", QStringLiteral("0x0")).toString();
    const QVariant options = store.value("options");
    // canConvert alone would also accept a QVariantHash; the type test lets only a real map
    // through.
    if (options.isValid() && options.canConvert<QVariantMap>() &&
        options.metaType().id() == QMetaType::QVariantMap) {
        s.options = options.toMap();
    } else {
        s.options = defaultOptionsMap();
    }
    return s;
}

void writeSettings(QSettings& store, const StoredSettings& values) {
    store.setValue("settingsVersion", values.settingsVersion);
    store.setValue("lastPath", values.lastPath);
    store.setValue("defaultOutputFolder", values.defaultOutputFolder);
    store.setValue("lastDevice", values.lastDevice);
    store.setValue("currentFormat", values.currentFormat);
    store.setValue("startNumber", values.startNumber);
    store.setValue("windowSize", values.windowSize);
    store.setValue("options", values.options);
    store.sync();
}

// "800x600" yields 800 and 600. Both outputs are assigned after the last check, so a failed parse
// leaves the caller's values untouched.
bool parseWindowSize(const QString& text, int& width, int& height) {
    const QStringList parts = text.split('x');
    if (parts.size() != 2) {
        return false;
    }
    bool okW = false;
    bool okH = false;
    const int w = parts[0].toInt(&okW);
    const int h = parts[1].toInt(&okH);
    if (!okW || !okH || w <= 0 || h <= 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

}  // namespace ikm

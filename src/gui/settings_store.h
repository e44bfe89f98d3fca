#pragma once
// The GUI's persistent settings: organisation "Brackwater", application "ikm9", Qt's native
// format for the platform. What is read at start and written at every close request.
#include <QSettings>
#include <QString>
#include <QVariantMap>

namespace ikm {

inline constexpr const char* SETTINGS_ORGANISATION = "Brackwater";
inline constexpr const char* SETTINGS_APPLICATION = "ikm9";

struct StoredSettings {
    QString settingsVersion;
    QString lastPath;
    QString defaultOutputFolder;
    int lastDevice = 0;
    int currentFormat = 0;
    int startNumber = 0;
    QString windowSize = QStringLiteral("0x0");  // width "x" height
    QVariantMap options;                         // widget states by widget name
};

// The options map of a store that has none (or one that cannot be read).
QVariantMap defaultOptionsMap();

// Reads every key with its default. A defaultOutputFolder that no longer exists reads as "";
// an options value that is not a map reads as defaultOptionsMap().
StoredSettings readSettings(QSettings& store);

// Writes every key and syncs the store.
void writeSettings(QSettings& store, const StoredSettings& values);

// windowSize as two numbers; none for "0x0" or a malformed text.
bool parseWindowSize(const QString& text, int& width, int& height);

}  // namespace ikm

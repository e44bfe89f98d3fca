#pragma once
// What the release and announcement check makes of its two answers: plain functions over the
// downloaded bytes, so that the thread that fetches them only moves bytes and messages.
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <chrono>
#include <optional>
#include <vector>

class QSettings;

namespace ikm {

// Where the check asks and how long it waits. The endpoints can be overridden in the settings
// store (keys "releaseEndpoint" and "announcementsEndpoint"), so a mirror or a test server
// needs no rebuild.
struct ReleaseCheckConfig {
    QUrl releaseEndpoint;
    QUrl announcementsEndpoint;
    // The running program's version ("9.4.3", "9.5.0b2").
    QString version;
    // Only a distributed build asks for new releases; a development build skips that request.
    bool releaseCheck = false;
    // Each request ends after this long, answered or not: the program waits for the check at exit.
    std::chrono::milliseconds timeLimit{10000};
};

// The defaults of this build: the public endpoints, the program's version, the release check on
// in a distributed build only.
ReleaseCheckConfig defaultReleaseCheckConfig();
// The defaults with the endpoints the settings store names, where it names valid ones.
ReleaseCheckConfig releaseCheckConfig(const QSettings& settings);

// A release number: dotted decimal components and an optional beta number ("9.5.0b2").
struct ReleaseNumber {
    std::vector<unsigned long> parts;
    std::optional<unsigned long> beta;
};

// Throws std::invalid_argument for a text that is not a release number ("", "9..1", "9.x").
ReleaseNumber parseReleaseNumber(const QString& text);
// Components compared numerically from the left, missing ones count as 0; a beta sorts before
// the release of the same number. Negative, zero or positive like strcmp.
int compareReleaseNumbers(const ReleaseNumber& a, const ReleaseNumber& b);
// Whether a release tagged `tag` (one leading "v" ignored) is newer than the running `version`.
// A beta version counts as its release number: 9.5.0b1 is outdated once 9.5.0 is out.
// Throws std::invalid_argument for an unreadable version or tag.
bool isNewerRelease(const QString& version, const QString& tag);

// The message for a release-information document, or none: when no newer release exists and on
// any problem with the document (not JSON, a missing key, an unreadable tag).
std::optional<QString> releaseMessage(const QByteArray& document, const QString& version);

struct CheckMessage {
    QString text;
    QString icon;
    bool operator==(const CheckMessage&) const = default;
};

struct Announcements {
    std::vector<CheckMessage> messages;
    // Set when reading stopped early; the messages before the problem are kept.
    std::optional<QString> error;
};

// The messages of an announcements feed at moment `now`, categories and entries in document
// order. Expired entries are skipped; a missing "name" or "expiration", an expiration without a
// time-zone offset or a document that is not a JSON object of lists stops the reading.
Announcements announcementMessages(const QByteArray& document, const QDateTime& now);

}  // namespace ikm

/*
 * Turns the JSON documents of two web endpoints into rich-text messages, without any network
 * access of its own. The configuration starts from built-in endpoints, which the settings may
 * override. For a release document, the tag and the given version are parsed into number parts and
 * an optional beta and then compared; a message results only when the tag counts as newer. For the
 * announcements feed, entries are read in document order, expired ones are dropped and the rest
 * formatted. Unreadable release data gives no message, whereas a malformed feed gives an error
 * text.
 */
#include "gui/release_check.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QSettings>
#include <QtCore/QStringList>
#include <QtCore/QTimeZone>
#include <stdexcept>

#include "gui/links.h"

namespace ikm {

namespace {

// Throws std::invalid_argument for anything but digits, including empty text and values too large
// for unsigned long.
unsigned long parseComponent(const QString& text) {
    bool ok = false;
    const unsigned long value = text.toULong(&ok);
    // toULong accepts a sign and blanks; a component is digits only.
    if (!ok || text.isEmpty() ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        throw std::invalid_argument("not a release number component: " + text.toStdString());
    }
    return value;
}

// A missing, malformed or relative setting falls back to the default: "feed.json" has no scheme
// and is not used.
QUrl endpointSetting(const QSettings& settings, const char* key, const QUrl& fallback) {
    const QUrl url(settings.value(key).toString(), QUrl::StrictMode);
    return url.isValid() && !url.isRelative() ? url : fallback;
}

// The keys of the top-level object in the order the document writes them: QJsonObject keeps its
// keys sorted, and the feed's categories are shown in document order. The document must already
// be known to be a valid JSON object.
QStringList topLevelKeys(const QByteArray& document) {
    // Scans bytes while tracking the nesting depth; a key is a string at depth 1 that follows the
    // opening brace or a comma. For {"b":[{"x":1}],"a":[]} the result is "b", "a", as "x" sits at
    // depth 3.
    QStringList keys;
    int depth = 0;
    bool expectKey = false;
    for (qsizetype i = 0; i < document.size(); ++i) {
        const char c = document[i];
        if (c == '"') {
            qsizetype end = i + 1;
            // Strings are skipped whole, so brackets and commas inside them do not count. A
            // backslash takes the next byte with it, which keeps an escaped quote from ending the
            // string.
            while (end < document.size() && document[end] != '"') {
                end += document[end] == '\\' ? 2 : 1;
            }
            if (depth == 1 && expectKey) {
                // Let the JSON reader undo the escapes of the key.
                const QJsonDocument wrapped =
                    QJsonDocument::fromJson("[" + document.mid(i, end - i + 1) + "]");
                keys.append(wrapped.array().at(0).toString());
                expectKey = false;
            }
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

QString categoryIcon(const QString& category) {
    if (category == u"humbleMangaBundles") {
        return QStringLiteral("humble");
    }
    if (category == u"humbleComicBundles") {
        return QStringLiteral("bindle");
    }
    if (category == u"kofi") {
        return QStringLiteral("kofi");
    }
    return QStringLiteral("info");
}

}  // namespace

ReleaseCheckConfig defaultReleaseCheckConfig() {
    ReleaseCheckConfig config;
    config.releaseEndpoint = QUrl(QString::fromLatin1(links::RELEASE_ENDPOINT));
    config.announcementsEndpoint = QUrl(QString::fromLatin1(links::ANNOUNCEMENTS_ENDPOINT));
    // QStringLiteral needs a string literal, so the build must define IKM_VERSION with its quotes.
    config.version = QStringLiteral(IKM_VERSION);
#ifdef IKM_DISTRIBUTED_BUILD
    config.releaseCheck = true;
#endif
    return config;
}

// Only the two endpoints can come from the settings; the version and the releaseCheck flag keep
// their built-in values.
ReleaseCheckConfig releaseCheckConfig(const QSettings& settings) {
    ReleaseCheckConfig config = defaultReleaseCheckConfig();
    config.releaseEndpoint = endpointSetting(settings, "releaseEndpoint", config.releaseEndpoint);
    config.announcementsEndpoint =
        endpointSetting(settings, "announcementsEndpoint", config.announcementsEndpoint);
    return config;
}

// "1.2b3" gives the parts 1 and 2 with beta 3. An empty component, as in "1..2" or "1.2b", throws.
ReleaseNumber parseReleaseNumber(const QString& text) {
    ReleaseNumber number;
    QString numeric = text;
    const qsizetype b = text.indexOf(u'b');
    if (b >= 0) {
        number.beta = parseComponent(text.mid(b + 1));
        numeric = text.left(b);
    }
    for (const QString& part : numeric.split(u'.')) {
        number.parts.push_back(parseComponent(part));
    }
    return number;
}

int compareReleaseNumbers(const ReleaseNumber& a, const ReleaseNumber& b) {
    const size_t n = std::max(a.parts.size(), b.parts.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned long x = i < a.parts.size() ? a.parts[i] : 0;
        const unsigned long y = i < b.parts.size() ? b.parts[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.beta == b.beta) {
        return 0;
    }
    if (!a.beta || !b.beta) {
        return a.beta ? -1 : 1;  // the release after its betas
    }
    return *a.beta < *b.beta ? -1 : 1;
}

// Throws std::invalid_argument when either text cannot be parsed. One leading "v" of the tag is
// ignored.
bool isNewerRelease(const QString& version, const QString& tag) {
    const ReleaseNumber latest = parseReleaseNumber(tag.startsWith(u'v') ? tag.mid(1) : tag);
    const qsizetype b = version.indexOf(u'b');
    if (b < 0) {
        return compareReleaseNumbers(latest, parseReleaseNumber(version)) > 0;
    }
    parseReleaseNumber(version);  // a beta version must be readable as a whole too
    // The beta suffix is cut off and a tie counts as newer, so "2.0b3" is offered "v2.0", while
    // the final "2.0" is not.
    return compareReleaseNumbers(latest, parseReleaseNumber(version.left(b))) >= 0;
}

std::optional<QString> releaseMessage(const QByteArray& document, const QString& version) {
    const QJsonObject release = QJsonDocument::fromJson(document).object();
    const QJsonValue url = release.value(u"html_url");
    const QJsonValue tag = release.value(u"tag_name");
    // Broken JSON also ends here: it gives an empty object, in which both values are undefined.
    if (!url.isString() || !tag.isString()) {
        return std::nullopt;
    }
    try {
        if (!isNewerRelease(version, tag.toString())) {
            return std::nullopt;
        }
    } catch (const std::invalid_argument&) {
        // An unreadable tag or version counts as no new release instead of reaching the caller as
        // an exception.
        return std::nullopt;
    }
    return QStringLiteral("<a href=\"%1\"><b>The new version is available!</b></a>").arg(url.toString());
}

// The first malformed item sets the error and ends the reading; messages built before it stay in
// the result. The caller passes the current time, so the outcome depends only on the arguments.
Announcements announcementMessages(const QByteArray& document, const QDateTime& now) {
    Announcements result;
    QJsonParseError parseError{};
    const QJsonDocument feed = QJsonDocument::fromJson(document, &parseError);
    // This check and the next one must come before topLevelKeys, which relies on a valid JSON
    // object.
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("Announcements: ") + parseError.errorString();
        return result;
    }
    if (!feed.isObject()) {
        result.error = QStringLiteral("Announcements: the feed is not a JSON object");
        return result;
    }
    const QJsonObject categories = feed.object();
    const QDateTime nowUtc = now.toUTC();
    for (const QString& category : topLevelKeys(document)) {
        const QJsonValue entries = categories.value(category);
        if (!entries.isArray()) {
            result.error = QStringLiteral("Announcements: category %1 is not a list").arg(category);
            return result;
        }
        for (const QJsonValue& value : entries.toArray()) {
            // A value that is not an object becomes an empty one and is then refused for its
            // missing name.
            const QJsonObject entry = value.toObject();
            const QJsonValue name = entry.value(u"name");
            const QJsonValue expiration = entry.value(u"expiration");
            if (!name.isString() || !expiration.isString()) {
                result.error =
                    QStringLiteral("Announcements: an entry of %1 lacks \"name\" or \"expiration\"")
                        .arg(category);
                return result;
            }
            const QDateTime expires = QDateTime::fromString(expiration.toString(), Qt::ISODateWithMs);
            // A moment without an offset would be read in the local zone: refuse it.
            if (!expires.isValid() || expires.timeSpec() == Qt::LocalTime) {
                result.error =
                    QStringLiteral("Announcements: invalid expiration %1").arg(expiration.toString());
                return result;
            }
            // An entry that expires exactly now is still shown.
            if (expires < nowUtc) {
                continue;
            }
            // Whole days, rounded down: 36 hours are 129600 seconds and give 1, and anything under
            // 24 hours gives 0. Expired entries are gone by now, so the count is not negative.
            const qint64 daysLeft = nowUtc.secsTo(expires) / 86400;
            const QString link = entry.value(u"link").toString();
            // Without a link, or with one that is not a string, the name is shown in bold only.
            QString text = link.isEmpty()
                               ? QStringLiteral("<b>%1</b>").arg(name.toString())
                               : QStringLiteral("<a href=\"%1\"><b>%2</b></a>").arg(link, name.toString());
            // The deadline is opt-in: a missing or non-boolean value counts as false.
            if (entry.value(u"showDeadline").toBool(false)) {
                text += QStringLiteral(": %1 day(s) left").arg(daysLeft);
            }
            // Added after the deadline, so the mark ends the line: "Name: 3 day(s) left
            // [referral]".
            if (category == u"humbleBundles") {
                text += QStringLiteral(" [referral]");
            }
            result.messages.push_back({text, categoryIcon(category)});
        }
    }
    return result;
}

}  // namespace ikm

/*
 * Runs VersionThread against a small HTTP server inside the test and compares the messages,
 * replace flags and console lines it gives out with the expected ones. Each fixture test first
 * stores answers by path in the server, then calls runCheck, which starts the thread and spins an
 * event loop so that requests can be served while the check waits for them. The server's request
 * list then shows what was asked for. The closing test drives the thread by hand, because it
 * destroys it in the middle of a request, and the last test calls the release number functions
 * directly, without a server.
 */
#include "gui/version_thread.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_app.h"
#include "gui/local_http_server.h"

namespace ikm {
namespace {

using test::LocalHttpServer;

// One slot fills messages and replaces together, so equal indexes in both belong to the same
// signal. Console lines come through a separate callback, so their order relative to the messages
// is not recorded.
struct Shown {
    std::vector<CheckMessage> messages;
    std::vector<bool> replaces;
    std::vector<QString> console;
};

// Runs one check against `server` to its end, keeping the server's thread serving meanwhile.
Shown runCheck(const ReleaseCheckConfig& config) {
    Shown shown;
    // Declared after shown, so it is destroyed first: the callbacks hold shown by reference and
    // must not outlive it.
    VersionThread thread(config);
    thread.setConsole([&shown](const QString& line) { shown.console.push_back(line); });
    QObject receiver;
    // The receiver belongs to the test's thread, so a signal emitted on another thread is queued
    // and its slot runs inside loop.exec(). Without a context object the lambda would run directly
    // on the emitting thread and write to the vectors from there.
    QObject::connect(&thread, &VersionThread::addMessage, &receiver,
                     [&shown](const QString& text, const QString& icon, bool replace) {
                         shown.messages.push_back({text, icon});
                         shown.replaces.push_back(replace);
                     });
    QEventLoop loop;
    // Queued after the messages, so all of them have arrived when it quits the loop.
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a hung check fails below, not forever
    thread.start();
    loop.exec();
    // Both the finished signal and the 60 s timer quit the loop; this tells the two apart.
    EXPECT_TRUE(thread.isFinished());
    return shown;
}

class ReleaseCheck : public ::testing::Test {
protected:
    // Points both requests at the local server, on the paths that the tests use as keys in
    // server.answers. The time limit keeps its default unless a test sets it on the returned copy.
    ReleaseCheckConfig config(const QString& version, bool releaseCheck = true) const {
        ReleaseCheckConfig c;
        c.releaseEndpoint = server.url("/repos/Brackwater/ikm/releases/latest");
        c.announcementsEndpoint = server.url("/links.json");
        c.version = version;
        c.releaseCheck = releaseCheck;
        return c;
    }

    // Replaces any earlier feed answer, so a loop over cases can call it again for each one. The
    // last field is false for a normal reply; the tests of hanging requests set it to true.
    void answerFeed(const QByteArray& body) { server.answers["/links.json"] = {200, body, false}; }

    // The application must exist before the server's socket is made.
    struct App {
        App() { test::guiApp(); }
    } app;
    LocalHttpServer server;
};

// Builds the smallest document that can lead to a message: a tag to compare and a page to link to.
// The case with only a tag_name shows that leaving out the link silences the check.
QByteArray release(const char* tag) {
    return QJsonDocument(QJsonObject{{"tag_name", tag}, {"html_url", "https://example.org/r"}}).toJson();
}

// The address is the html_url that release() writes, so the two must be changed together.
const CheckMessage NEW_VERSION{"<a href=\"https://example.org/r\"><b>The new version is available!</b></a>",
                               "warning"};

TEST_F(ReleaseCheck, NewVersionMessageFollowsNumericAndBetaComparison) {
    struct Case {
        const char* version;
        // The whole response body rather than just a tag, so that bodies without a link or without
        // any JSON fit in the same table.
        QByteArray document;
        bool message;
    };
    const std::vector<Case> cases = {
        {"9.4.3", release("v9.4.3"), false},
        {"9.4.3", release("9.4.3"), false},
        {"9.4.3", release("v9.5.0"), true},
        {"9.4.3", release("v9.4.10"), true},    // numbers, not text
        {"9.4.3", release("v9.4.3b2"), false},  // a beta of the running release is older
        {"9.4.3", release("v9.5.0b1"), true},
        {"9.4.3", release("v9.4"), false},  // missing components count as 0
        {"9.5.0b1", release("v9.5.0"), true},
        {"9.5.0b1", release("v9.4.3"), false},
        // Silent on anything unreadable.
        {"9.4.3", release("latest"), false},
        {"9.4.3", release("v9.5.x"), false},
        {"9.4.3", QJsonDocument(QJsonObject{{"tag_name", "v9.5.0"}}).toJson(), false},
        {"9.4.3", "<html>rate limited</html>", false},
    };
    // An empty object is a valid feed with no entries: it adds no message and no console line, so
    // whatever shows up below comes from the release step.
    answerFeed("{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " against " + c.document.toStdString());
        server.answers["/repos/Brackwater/ikm/releases/latest"] = {200, c.document, false};
        const Shown shown = runCheck(config(c.version));
        EXPECT_EQ(shown.messages,
                  c.message ? std::vector<CheckMessage>{NEW_VERSION} : std::vector<CheckMessage>{});
        EXPECT_TRUE(shown.console.empty());
    }
}

TEST_F(ReleaseCheck, DevelopmentBuildAsksOnlyForTheFeed) {
    // This release is far newer than 9.4.3 and would give a message if it were read, so the empty
    // list below means something.
    server.answers["/repos/Brackwater/ikm/releases/latest"] = {200, release("v99.0.0"), false};
    answerFeed("{}");
    const Shown shown = runCheck(config("9.4.3", false));
    EXPECT_TRUE(shown.messages.empty());
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].path, "/links.json");
}

TEST_F(ReleaseCheck, FailedReleaseRequestIsSilentAndTheFeedStillComes) {
    // No answer configured for the release path: 404.
    answerFeed(R"({"news": [{"name": "N", "expiration": "2999-01-01T00:00:00+00:00"}]})");
    const Shown shown = runCheck(config("9.4.3"));
    EXPECT_EQ(shown.messages, (std::vector<CheckMessage>{{"<b>N</b>", "info"}}));
    EXPECT_TRUE(shown.console.empty());
}

// For a UTC time the text ends in Z and for a time with an offset it ends in that offset, so the
// feed gets a zone either way. An expiration without one counts as broken.
QString iso(const QDateTime& t) { return t.toString(Qt::ISODate); }

TEST_F(ReleaseCheck, AnnouncementsInDocumentOrderWithIconsLinksAndDeadlines) {
    // Read once, so all deadlines share one base. Days left are whole days rounded down: 60 hours
    // are 2.5 days and show as 2, 20 hours show as 0. Both lie hours away from a day boundary, so
    // the moments that pass before the check reads its own clock can't change the number.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Categories deliberately not in alphabetical order; a +02:00 offset is read as such.
    const QString feed =
        QStringLiteral(R"({
      "kofi": [{"name": "Coffee", "link": "https://example.org/k", "expiration": "%1"}],
      "humbleBundles": [{"name": "Bundle", "link": "https://example.org/h", "expiration": "%2", "showDeadline": true}],
      "humbleMangaBundles": [
        {"name": "Old", "expiration": "%3", "showDeadline": true},
        {"name": "Manga", "link": "", "expiration": "%4", "showDeadline": true}],
      "humbleComicBundles": [{"name": "Comics", "expiration": "%5", "showDeadline": false}],
      "anything": [{"name": "Other", "expiration": "%6"}]
    })")
            .arg(iso(now.addDays(30)), iso(now.addSecs(60 * 3600)), iso(now.addDays(-1)),
                 iso(now.addSecs(20 * 3600)), now.addDays(3).toOffsetFromUtc(2 * 3600).toString(Qt::ISODate),
                 iso(now.addDays(1)));
    answerFeed(feed.toUtf8());
    const Shown shown = runCheck(config("9.4.3", false));
    const std::vector<CheckMessage> expected = {
        {"<a href=\"https://example.org/k\"><b>Coffee</b></a>", "kofi"},
        {"<a href=\"https://example.org/h\"><b>Bundle</b></a>: 2 day(s) left [referral]", "info"},
        // "Old" expired yesterday; an empty link is no link.
        {"<b>Manga</b>: 0 day(s) left", "humble"},
        {"<b>Comics</b>", "bindle"},
        {"<b>Other</b>", "info"},
    };
    EXPECT_EQ(shown.messages, expected);
    // None of the announcements may overwrite an earlier row, hence one false for each expected
    // message.
    EXPECT_EQ(shown.replaces, std::vector<bool>(expected.size(), false));
    EXPECT_TRUE(shown.console.empty());
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].headers.value("accept"), "application/vnd.github.raw+json");
    EXPECT_EQ(server.requests[0].headers.value("x-github-api-version"), "2022-11-28");
}

TEST_F(ReleaseCheck, BrokenFeedKeepsWhatCameBeforeAndLogs) {
    const QString later = iso(QDateTime::currentDateTimeUtc().addDays(5));
    struct Case {
        const char* what;
        QString feed;
        std::vector<CheckMessage> messages;
    };
    // Entries are shown as they are read, and the first bad one ends the reading. In the first
    // case "One" and "Two" appear, the nameless entry stops the feed, and "Four" is never shown
    // although it is valid itself.
    const std::vector<Case> cases = {
        {"third entry without a name",
         QStringLiteral(R"({"a": [{"name": "One", "expiration": "%1"}, {"name": "Two", "expiration": "%1"}],
                            "b": [{"expiration": "%1"}, {"name": "Four", "expiration": "%1"}]})")
             .arg(later),
         {{"<b>One</b>", "info"}, {"<b>Two</b>", "info"}}},
        {"entry without an expiration",
         QStringLiteral(R"({"a": [{"name": "One", "expiration": "%1"}, {"name": "Two"}]})").arg(later),
         {{"<b>One</b>", "info"}}},
        {"expiration without an offset",
         QStringLiteral(
             R"({"a": [{"name": "One", "expiration": "%1"}, {"name": "Two", "expiration": "2999-01-01T00:00:00"}]})")
             .arg(later),
         {{"<b>One</b>", "info"}}},
        {"not JSON", QStringLiteral("<html>"), {}},
        {"not an object", QStringLiteral("[1, 2]"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.requests.clear();
        answerFeed(c.feed.toUtf8());
        const Shown shown = runCheck(config("9.4.3", false));
        EXPECT_EQ(shown.messages, c.messages);
        // One line per broken feed, however many entries were left unread.
        EXPECT_EQ(shown.console.size(), 1u);
    }
}

TEST_F(ReleaseCheck, EndpointsThatNeverAnswerEndAtTheTimeLimit) {
    server.answers["/repos/Brackwater/ikm/releases/latest"] = {200, {}, true};
    server.answers["/links.json"] = {200, {}, true};
    ReleaseCheckConfig c = config("9.4.3");
    // Short enough to let both requests run into the limit one after the other within a quick
    // test.
    c.timeLimit = std::chrono::milliseconds(300);
    const Shown shown = runCheck(c);
    EXPECT_TRUE(shown.messages.empty());
    EXPECT_EQ(server.requests.size(), 2u);  // the release step gave up and the feed was asked
    // The single line belongs to the feed: a release request that fails says nothing, as the 404
    // test above shows.
    EXPECT_EQ(shown.console.size(), 1u);
}

TEST_F(ReleaseCheck, ClosingDuringAHangingRequestDoesNotWaitForTheLimit) {
    server.answers["/repos/Brackwater/ikm/releases/latest"] = {200, {}, true};
    ReleaseCheckConfig c = config("9.4.3");
    c.timeLimit = std::chrono::milliseconds(10000);
    // Held by pointer so that the destructor can be run, and timed, at a chosen moment.
    auto thread = std::make_unique<VersionThread>(c);
    std::vector<QString> console;
    thread->setConsole([&console](const QString& line) { console.push_back(line); });
    thread->start();
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // The server needs this thread's events to take the request in, so they are pumped by hand
    // until it arrives. The 30 s bound turns a request that never comes into a failed assertion
    // below.
    while (server.requests.empty() && sinceAsked.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(server.requests.size(), 1u);
    QElapsedTimer closing;
    closing.start();
    thread.reset();  // what the window's close does
    // Far below the 10 s limit the request would otherwise hold the close for.
    EXPECT_LT(closing.elapsed(), 5000);
    EXPECT_EQ(server.requests.size(), 1u);  // the feed was not asked for after the close
    // Being closed is not a failure to report, unlike running into the time limit.
    EXPECT_TRUE(console.empty());
}

TEST(ReleaseNumbers, CompareNumericallyWithBetasFirst) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The numbers decide first and the beta only breaks a tie: 9.5.0b1 is below 9.5.0 yet above
    // 9.4.9. Components go from left to right, so 10 beats 9.99.99 at the first one.
    const std::vector<Case> cases = {
        {"9.4.3", "9.4.3", 0},     {"9.4.10", "9.4.3", 1},  {"9.4", "9.4.0", 0},  {"9.5.0b1", "9.5.0", -1},
        {"9.5.0b2", "9.5.0b1", 1}, {"9.5.0b1", "9.4.9", 1}, {"10", "9.99.99", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Only the sign of the result is compared, so the function may return any positive or
        // negative number.
        const int r = compareReleaseNumbers(parseReleaseNumber(c.a), parseReleaseNumber(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    // The leading space and the minus sign are listed because common number conversions accept
    // them. "v9.4" is refused here although release tags carry a v, so the prefix has to be
    // removed before this parser is called.
    for (const char* bad : {"", "9..1", "9.x", "v9.4", "9.4.3b", " 9.4", "9.-4"}) {
        EXPECT_THROW(parseReleaseNumber(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace ikm

/*
 * Runs up to two HTTP requests one after the other on a worker thread, an optional release check
 * and then the announcements, and reports the results as addMessage signals. Each asynchronous
 * reply becomes a plain return value by spinning a local event loop until it finishes.
 * Interruption is checked before each request and polled during it, which lets the destructor end
 * the thread and wait for it.
 */
#include "gui/version_thread.h"

#include <QtCore/QDateTime>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <iostream>
#include <memory>

namespace ikm {

namespace {

// How often a request under way looks whether the thread is asked to end.
constexpr int INTERRUPTION_POLL_MS = 50;

}  // namespace

VersionThread::VersionThread(ReleaseCheckConfig config, QObject* parent)
    : QThread(parent),
      config_(std::move(config)),
      console_([](const QString& text) { std::cerr << text.toStdString() << std::endl; }) {}

VersionThread::~VersionThread() {
    // Destroying a QThread that still runs is fatal, so the request comes first and wait then
    // blocks until run has returned.
    requestInterruption();
    wait();
}

std::optional<QByteArray> VersionThread::fetch(QNetworkAccessManager& network, const QNetworkRequest& request,
                                               QString& error) {
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // One limit for the whole answer, not only for silence: a server that trickles bytes is cut
    // off as well.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    QTimer poll;
    // abort makes the reply emit finished, so a timeout or an interruption quits the loop like a
    // normal answer and is then seen as an error.
    QObject::connect(&poll, &QTimer::timeout, reply.get(), [this, &reply] {
        if (isInterruptionRequested()) {
            reply->abort();
        }
    });
    // A reply that has already finished would not emit finished again, and the loop would never
    // quit.
    if (!reply->isFinished()) {
        limit.start(static_cast<int>(config_.timeLimit.count()));
        poll.start(INTERRUPTION_POLL_MS);
        loop.exec();
    }
    if (reply->error() != QNetworkReply::NoError) {
        error = reply->errorString();
        return std::nullopt;
    }
    return reply->readAll();
}

void VersionThread::run() {
    // Created here because a network manager must be used in the thread it lives in, while this
    // QThread object belongs to its creator's thread.
    QNetworkAccessManager network;
    if (config_.releaseCheck && !isInterruptionRequested()) {
        const QNetworkRequest request(config_.releaseEndpoint);
        // A failed release check stays silent and does not stop the announcements.
        QString ignored;
        if (const std::optional<QByteArray> body = fetch(network, request, ignored)) {
            if (const std::optional<QString> message = releaseMessage(*body, config_.version)) {
                emit addMessage(*message, QStringLiteral("warning"), false);
            }
        }
    }
    if (isInterruptionRequested()) {
        return;
    }
    QNetworkRequest request(config_.announcementsEndpoint);
    request.setRawHeader("Accept", "application/vnd.github.raw+json");
    request.setRawHeader("X-GitHub-Api-Version", "2022-11-28");
    QString error;
    const std::optional<QByteArray> body = fetch(network, request, error);
    if (!body) {
        // An aborted fetch also returns nullopt, so an interruption is not printed as an error.
        if (!isInterruptionRequested()) {
            console_(QStringLiteral("Announcements: ") + error);
        }
        return;
    }
    const Announcements feed = announcementMessages(*body, QDateTime::currentDateTimeUtc());
    for (const CheckMessage& message : feed.messages) {
        emit addMessage(message.text, message.icon, false);
    }
    if (feed.error) {
        console_(*feed.error);
    }
}

}  // namespace ikm

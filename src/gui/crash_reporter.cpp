#include "gui/crash_reporter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>
#include <cctype>
#include <chrono>
#include <fstream>
#include <typeinfo>

#include "startup/shared/trace.h"

#ifndef IKM_CRASH_REPORT_ENDPOINT
#define IKM_CRASH_REPORT_ENDPOINT ""
#endif

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REMOVED = "<removed>";

std::string typeName(const std::exception& e) {
    // sanitizeTrace's first line is "Type: message"; the type is all we take from it.
    const std::string trace = sanitizeTrace(e);
    const std::size_t colon = trace.find(": ");
    return colon == std::string::npos ? std::string(typeid(e).name()) : trace.substr(0, colon);
}

// Posts each report to the configured service; the reply is not waited for.
class ServiceCrashReporter : public CrashReporter {
public:
    ServiceCrashReporter(std::string release, QUrl endpoint)
        : release_(std::move(release)), endpoint_(std::move(endpoint)) {}

    void report(const std::exception& e) noexcept override {
        try {
            QNetworkRequest request(endpoint_);
            request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain; charset=utf-8");
            QNetworkReply* reply =
                network_.post(request, QByteArray::fromStdString(crashReportText(release_, e)));
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        } catch (...) {
            // A report that cannot be sent is dropped: it must never raise a second fault.
        }
    }
    std::string destination() const override { return endpoint_.toString().toStdString(); }

private:
    std::string release_;
    QUrl endpoint_;
    QNetworkAccessManager network_;
};

}  // namespace

std::string scrubReportText(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = text.find(c, i + 1);
            if (close != std::string_view::npos) {
                out += REMOVED;
                i = close + 1;
                continue;
            }
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        const std::string_view word = text.substr(i, end - i);
        if (word.find_first_of("/\\") != std::string_view::npos) {
            // An unquoted path may hold blanks: the rest of its line goes with it.
            out += REMOVED;
            const std::size_t eol = text.find('\n', i);
            i = eol == std::string_view::npos ? text.size() : eol;
            continue;
        }
        out += word;
        i = end;
    }
    return out;
}

std::string crashReportText(const std::string& release, const std::exception& e) {
    return "release: " + release + "\ntype: " + typeName(e) + "\nmessage: " + scrubReportText(e.what()) +
           "\n";
}

LocalCrashLog::LocalCrashLog(std::string release, fs::path logFile)
    : release_(std::move(release)), logFile_(std::move(logFile)) {}

void LocalCrashLog::report(const std::exception& e) noexcept {
    try {
        std::error_code ec;
        fs::create_directories(logFile_.parent_path(), ec);
        std::ofstream log(logFile_, std::ios::app | std::ios::binary);
        const auto now = std::chrono::system_clock::now();
        log << "time: " << std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()
            << "\n"
            << crashReportText(release_, e) << "\n";
    } catch (...) {
        // The log is best effort: a full disk must not turn one fault into two.
    }
}

std::unique_ptr<CrashReporter> makeCrashReporter(const std::string& release) {
    const QString endpoint = QStringLiteral(IKM_CRASH_REPORT_ENDPOINT);
    if (!endpoint.isEmpty()) {
        return std::make_unique<ServiceCrashReporter>(release, QUrl(endpoint));
    }
    // The same folder names as the settings store, whatever the application object is called.
    const fs::path folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdU16String();
    return std::make_unique<LocalCrashLog>(release, folder / "Brackwater" / "ikm9" / "crash.log");
}

}  // namespace ikm

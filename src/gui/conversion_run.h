#pragma once
// One conversion run of the window: each job is converted by the command-line converter
// (ikm-z2i beside the program) in a child process, one after another, so that a crash on a
// hostile file ends one job, not the window. Its console lines become message rows.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "options/options.h"

namespace ikm {

// The converter's arguments for the widget options `o` (fields left at their defaults are not
// passed) followed by the sources.
QStringList converterArguments(const Options& o, const std::vector<QString>& sources);

// The message icon of one converter line: "error" for "ERROR:"/"Error:" lines, "warning" for
// "WARNING:"/"Warning:" lines, else "info".
QString converterLineIcon(const QString& line);

class ConversionRun : public QObject {
    Q_OBJECT
public:
    // converter: the ikm-z2i executable. With file fusion all jobs go to one converter run.
    ConversionRun(QString converter, std::vector<QString> jobs, Options options, QObject* parent = nullptr);
    ~ConversionRun() override;

    void start();
    // Ends the running job (its whole process) and drops the rest; finished follows.
    void abort();
    bool running() const { return process_ != nullptr; }

signals:
    void message(const QString& text, const QString& icon);
    // failures: jobs whose converter ended with a non-zero status.
    void finished(bool interrupted, int failures);

private:
    void startNext();
    void readLines(bool flush);
    void jobEnded(int exitCode, QProcess::ExitStatus status);

    QString converter_;
    std::vector<std::vector<QString>> batches_;  // sources per converter run
    Options options_;
    std::size_t next_ = 0;
    int failures_ = 0;
    bool interrupted_ = false;
    QByteArray pending_;
    std::unique_ptr<QProcess> process_;
};

}  // namespace ikm

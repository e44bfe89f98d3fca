/*
 * Runs the converter as a child process, one batch of sources at a time, and turns its console
 * output into message signals. start launches the first batch; each process that ends or fails to
 * start leads back to startNext, which launches the next batch or emits finished. Output bytes
 * collect in pending_ until a whole line can be decoded. An abort sets a flag and kills the child,
 * so the run still ends through jobEnded and startNext.
 */
#include "gui/conversion_run.h"

#include <QtGlobal>
#include <charconv>

namespace ikm {

namespace {

// to_chars writes the shortest text that reads back as the same double, with a point whatever the
// locale: 1.8 gives "1.8". That takes at most 24 characters, so the buffer cannot overflow.
QString number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

}  // namespace

QStringList converterArguments(const Options& o, const std::vector<QString>& sources) {
    const Options defaults;
    QStringList a;
    a << "--profile" << QString::fromStdString(o.profile) << "--format" << QString::fromStdString(o.format);
    const auto flag = [&a](bool on, const char* name) {
        if (on) {
            a << name;
        }
    };
    flag(o.righttoleft, "--manga-style");
    if (o.splitter != 0) {
        a << "--splitter" << QString::number(o.splitter);
    }
    flag(o.autoscale, "--two-panel");
    flag(o.hq, "--hq");
    flag(o.webtoon, "--webtoon");
    flag(o.stretch, "--stretch");
    flag(o.upscale, "--upscale");
    if (o.gamma > 0.0) {
        a << "--gamma" << number(o.gamma);
    }
    flag(o.autolevel, "--autolevel");
    flag(o.noautocontrast, "--noautocontrast");
    flag(o.colorautocontrast, "--colorautocontrast");
    a << "--cropping" << QString::number(o.cropping);
    // The cropping mode is passed even when it is 0; its power and margin follow only when
    // cropping is on.
    if (o.cropping != 0) {
        a << "--croppingpower" << number(o.croppingp) << "--preservemargin"
          << QString::number(o.preservemargin);
    }
    a << "--interpanelcrop" << QString::number(o.interpanelcrop);
    flag(o.white_borders, "--whiteborders");
    flag(o.black_borders, "--blackborders");
    if (o.batchsplit != 0) {
        a << "--batchsplit" << QString::number(o.batchsplit);
    }
    flag(o.forcecolor, "--forcecolor");
    flag(o.eraserainbow, "--eraserainbow");
    flag(o.maximizestrips, "--maximizestrips");
    flag(o.noprocessing, "--noprocessing");
    flag(o.pdfextract, "--pdfextract");
    if (o.metadatatitle != 0) {
        a << "--metadatatitle" << QString::number(o.metadatatitle);
    }
    flag(o.delete_, "--delete");
    flag(o.spreadshift, "--spreadshift");
    flag(o.filefusion, "--filefusion");
    flag(o.norotate, "--norotate");
    flag(o.rotatefirst, "--rotatefirst");
    flag(o.forcepng, "--forcepng");
    flag(o.mozjpeg, "--mozjpeg");
    if (o.jpegquality) {
        a << "--jpeg-quality" << QString::number(*o.jpegquality);
    }
    // One side is enough to pass both: width 0 with height 1200 gives "--customwidth 0
    // --customheight 1200".
    if (o.customwidth != 0 || o.customheight != 0) {
        a << "--customwidth" << QString::number(o.customwidth) << "--customheight"
          << QString::number(o.customheight);
    }
    if (!o.output.empty()) {
        a << "--output" << QString::fromStdString(o.output);
    }
    if (o.title != defaults.title) {
        a << "--title" << QString::fromStdString(o.title);
    }
    if (o.author != defaults.author) {
        a << "--author" << QString::fromStdString(o.author);
    }
    if (o.targetsize) {
        a << "--targetsize" << QString::number(*o.targetsize);
    }
    // Sources after "--", so that a name beginning with "-" stays a source.
    a << "--";
    for (const QString& s : sources) {
        a << s;
    }
    return a;
}

QString converterLineIcon(const QString& line) {
    if (line.startsWith("ERROR:") || line.startsWith("Error:")) {
        return QStringLiteral("error");
    }
    if (line.startsWith("WARNING:") || line.startsWith("Warning:")) {
        return QStringLiteral("warning");
    }
    return QStringLiteral("info");
}

ConversionRun::ConversionRun(QString converter, std::vector<QString> jobs, Options options, QObject* parent)
    : QObject(parent), converter_(std::move(converter)), options_(std::move(options)) {
    if (options_.filefusion) {
        batches_.push_back(std::move(jobs));
    } else {
        for (QString& job : jobs) {
            batches_.push_back({std::move(job)});
        }
    }
}

ConversionRun::~ConversionRun() {
    if (process_) {
        // Disconnect before the kill, or the end of the process would call jobEnded during the
        // wait and launch the next batch from an object being destroyed.
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(-1);
    }
}

void ConversionRun::start() { startNext(); }

void ConversionRun::abort() {
    // The flag is set before the kill, so that startNext finds it when the killed process ends and
    // does not launch another batch.
    interrupted_ = true;
    if (process_) {
        process_->kill();
    }
}

void ConversionRun::startNext() {
    if (interrupted_ || next_ >= batches_.size()) {
        emit finished(interrupted_, failures_);
        return;
    }
    const std::vector<QString>& sources = batches_[next_++];
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    connect(process_.get(), &QProcess::readyReadStandardOutput, this, [this] { readLines(false); });
    connect(process_.get(), &QProcess::finished, this, &ConversionRun::jobEnded);
    // QProcess emits no finished signal for a process that never started, so this handler counts
    // the failure and moves on in place of jobEnded. A crash is followed by finished and is left
    // to jobEnded.
    connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            emit message("Cannot start the converter: " + converter_, "error");
            ++failures_;
            process_.release()->deleteLater();
            startNext();
        }
    });
    process_->start(converter_, converterArguments(options_, sources));
}

void ConversionRun::readLines(bool flush) {
    if (!process_) {
        return;
    }
    pending_ += process_->readAllStandardOutput();
    qsizetype end = 0;
    // A read may stop inside a line or a multi-byte character, so only whole lines are decoded.
    // With flush, "ab\ncd" gives "ab", then the unended "cd", and the emptied buffer ends the
    // loop.
    while ((end = pending_.indexOf('\n')) >= 0 || (flush && !pending_.isEmpty())) {
        const qsizetype cut = end >= 0 ? end : pending_.size();
        const QString line = QString::fromUtf8(pending_.left(cut)).trimmed();
        pending_.remove(0, end >= 0 ? cut + 1 : cut);
        // The banner says nothing a user of the window needs.
        if (!line.isEmpty() && !line.startsWith("zovir2avira v")) {
            emit message(line.toHtmlEscaped(), converterLineIcon(line));
        }
    }
}

void ConversionRun::jobEnded(int exitCode, QProcess::ExitStatus status) {
    // Flush while process_ still holds this process: its last line may lack a newline, and
    // leftover bytes would run into the next process's output.
    readLines(true);
    if (status != QProcess::NormalExit || exitCode != 0) {
        ++failures_;
    }
    // The process object is still inside its own signal: let the event loop delete it.
    process_.release()->deleteLater();
    startNext();
}

}  // namespace ikm

/*
 * Runs one child process from start to end on the calling thread. After the start it writes the
 * options to the child's standard input, closes that pipe, and then loops: check `alive`, wait up
 * to one poll, read, split into lines, decode. The stream must open with one "hello" and may hold
 * nothing after "end"; neither of the two reaches `onEvent`. Once the child has started, each way
 * out waits for it and then kills its group by the id saved at the start.
 */
#include "gui/worker_process.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QtCore/QProcess>
#include <variant>

namespace ikm {

namespace {

void killGroup(QProcess& process) {
    // QProcess gives 0 when nothing is running. The test matters, because a kill with 0 would
    // signal the GUI's own process group.
    const qint64 pid = process.processId();
    if (pid > 0) {
        // The worker leads its group, so its id names the group; the group outlives its leader
        // while grandchildren run.
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

// After the leader ended: its group may still hold grandchildren.
void killOrphans(qint64 pid) {
    if (pid > 0) {
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

QString exitText(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit) {
        return QStringLiteral("the worker process was killed or crashed");
    }
    return QStringLiteral("the worker process ended with status %1").arg(process.exitCode());
}

}  // namespace

WorkerRun runWorker(const QString& program, const QStringList& arguments, const Options& options,
                    const std::function<void(const WorkerEvent&)>& onEvent,
                    const std::function<bool()>& alive, std::chrono::milliseconds poll) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child between fork and exec, so the group exists before the program can start a
    // grandchild.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted()) {
        return {WorkerRun::Ending::NotStarted, process.errorString()};
    }
    // Saved now, since processId() reads 0 once the process has ended and killOrphans still needs
    // the group's id.
    const qint64 pid = process.processId();
    // The options go through the pipe only: no command line, no file that others could read.
    process.write(QByteArray::fromStdString(encodeOptions(options)));
    process.closeWriteChannel();

    LineSplitter splitter;
    bool greeted = false;
    bool ended = false;
    // The first kill ends the leader, without which the endless wait could hang; the second uses
    // the saved id for what is left of the group.
    const auto finish = [&](WorkerRun::Ending ending, const QString& detail) {
        killGroup(process);
        process.waitForFinished(-1);
        killOrphans(pid);
        return WorkerRun{ending, detail, pid};
    };
    while (true) {
        if (!alive()) {
            return finish(WorkerRun::Ending::Aborted, QStringLiteral("Conversion interrupted."));
        }
        // Sampled before the read: output written just before the exit is still taken, because the
        // loop ends only when the process had already stopped and the read then gave nothing.
        const bool running = process.state() != QProcess::NotRunning;
        if (running) {
            process.waitForReadyRead(static_cast<int>(poll.count()));
        }
        const QByteArray bytes = process.readAllStandardOutput();
        try {
            for (const std::string& line : splitter.feed(std::string_view(bytes.constData(), bytes.size()))) {
                if (ended) {
                    throw ProtocolError("the worker wrote after \"end\"");
                }
                const WorkerEvent event = decodeEvent(line);
                if (!greeted) {
                    if (!std::holds_alternative<worker_event::Hello>(event)) {
                        throw ProtocolError("the worker did not open with \"hello\"");
                    }
                    greeted = true;
                    continue;
                }
                if (std::holds_alternative<worker_event::Hello>(event)) {
                    throw ProtocolError("the worker said \"hello\" twice");
                }
                ended = std::holds_alternative<worker_event::End>(event);
                if (!ended) {
                    onEvent(event);
                }
            }
        } catch (const ProtocolError& e) {
            return finish(
                WorkerRun::Ending::Garbled,
                QStringLiteral("The worker process wrote garbage: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!running && bytes.isEmpty()) {
            break;
        }
    }
    process.waitForFinished(-1);
    killOrphans(pid);
    // Bytes still pending in the splitter count as a crash even after "end".
    if (!ended || !splitter.pending().empty()) {
        return {WorkerRun::Ending::Crashed,
                QStringLiteral("The conversion ended without a result: %1.").arg(exitText(process)), pid};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return {WorkerRun::Ending::Crashed,
                QStringLiteral("The conversion failed: %1.").arg(exitText(process)), pid};
    }
    return {WorkerRun::Ending::Completed, {}, pid};
}

}  // namespace ikm

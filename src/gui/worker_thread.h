#pragma once
// One conversion run of the window: every job of the list in turn, each converted by a worker
// process of its own (gui/worker_process.h), reported in the job list, on the progress bar and
// in the tray through the main window's queued signals. The worker never touches a widget.
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "options/options.h"
#include "pipeline/worker_protocol.h"

namespace ikm {

class QMainWindowIKM;
struct WorkerRun;
class PulseCaption;
class ProgressThread;

struct WorkerConfig {
    // The program and arguments that convert one job in worker mode.
    QString program;
    QStringList arguments;
    // Where faults go besides their dialog (the crash-report client); any thread.
    std::function<void(const std::exception&)> crashReport;
    // Console lines of the jobs; standard output when empty.
    std::function<void(const std::string&)> console;
};

class WorkerThread : public QThread {
    Q_OBJECT
public:
    // `controllerAlive` is the controller's flag (copied in by sync), `needClean` the
    // controller's flag that the next job clears the list.
    WorkerThread(QMainWindowIKM& window, PulseCaption& caption, ProgressThread& pulse,
                 const std::atomic<bool>& controllerAlive, std::atomic<bool>& needClean, WorkerConfig config);
    ~WorkerThread() override;

    // GUI thread, before start(): the job rows of this run, the options record the widgets give
    // (each job resolves its own copy; its output is where the books go).
    void setRun(std::vector<std::string> jobs, Options options) {
        jobs_ = std::move(jobs);
        options_ = std::move(options);
    }
    // Copies the controller's conversionAlive into the worker.
    void sync() { conversionAlive = controllerAlive_.load(); }
    // Ends an interrupted run in the window: caption, pulse and progress bar go, the list and the
    // tray say "Conversion interrupted." and the window returns to idle. It removes no file (a
    // job's own files went before, when its worker ended).
    void clean();

    std::atomic<bool> conversionAlive = true;
    std::atomic<bool> errors = false;

protected:
    void run() override;

private:
    // One job through its worker: `sources` is the job's one source, or with fusion every source
    // of the run, which the worker fuses and converts as one job. `later` are the sources of the
    // jobs after it. False when the run must end (interrupted).
    bool convertJob(const std::vector<std::string>& sources, int number, int count, const Options& options,
                    std::span<const std::string> later);
    bool convertJobSteps(const std::vector<std::string>& sources, int number, int count,
                         const Options& options, std::span<const std::string> later);
    struct JobReport;
    // The job's source row and its first step's caption.
    void announce(const JobReport& report, const std::string& source);
    // One event of the job's worker, into the report and the window.
    void takeEvent(const WorkerEvent& event, JobReport& report);
    // The rows, tray messages and clean-up after the job's worker ended. False when the run
    // must end (interrupted).
    bool showOutcome(JobReport& report, const WorkerRun& run, const std::string& job, bool keepSource);
    // The rows of a KindleGen failure, by its code.
    void kindleGenFailedRows(const JobReport& report);
    // The warning row of a job whose source was kept for a later job.
    void keptSourceRow(bool kept, const std::string& source);
    void message(const QString& text, const char* icon, bool replace = false);
    void tray(const QString& text, const char* icon);
    void conversionError();

    QMainWindowIKM& window_;
    PulseCaption& caption_;
    ProgressThread& pulse_;
    const std::atomic<bool>& controllerAlive_;
    std::atomic<bool>& needClean_;
    WorkerConfig config_;
    std::vector<std::string> jobs_;
    Options options_;
};

}  // namespace ikm

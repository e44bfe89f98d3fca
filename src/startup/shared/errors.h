#pragma once
// The two failure kinds of a job. A UserWarning is an expected problem whose message is
// shown unchanged; every other exception is a fault and is shown with its detail.
#include <stdexcept>
#include <string>
#include <utility>

namespace ikm {

class UserWarning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// I/O problems of the source readers (archives, files). Callers turn them into user warnings.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation the object cannot do (adding a file to a RAR archive).
class NotSupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a worker task returns instead of letting an exception escape.
struct FailureRecord {
    std::string message;
    std::string detail;
};

// The fault of a pooled stage whose worker failed: what() says what failed, detail() holds
// the worker's diagnostic text, shown in place of a trace of the raising code.
class WorkerCrashed : public std::runtime_error {
public:
    WorkerCrashed(const std::string& message, std::string detail)
        : std::runtime_error(message), detail_(std::move(detail)) {}
    // "One of workers crashed. Cause: " + the failure's message.
    explicit WorkerCrashed(const FailureRecord& failure)
        : WorkerCrashed("One of workers crashed. Cause: " + failure.message, failure.detail) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

}  // namespace ikm

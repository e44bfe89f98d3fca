#pragma once
// The two failure kinds of a job. A UserWarning is an expected problem whose message is
// shown unchanged; every other exception is a fault and is shown with its detail.
#include <stdexcept>
#include <string>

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

}  // namespace ikm

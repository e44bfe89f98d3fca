#include "startup/shared/elapsed_time.h"

#include <iomanip>
#include <sstream>

namespace ikm {

std::string secondsText(double seconds) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6) << seconds;
    return out.str();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ikm

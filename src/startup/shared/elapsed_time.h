#pragma once
// Elapsed time for the stages' timing lines ("makeBook: " + seconds + " seconds").
#include <chrono>
#include <string>

namespace ikm {

// Seconds as a plain decimal number with six fraction digits: "0.000012", "3.250000"; never
// the exponent form.
std::string secondsText(double seconds);

// Seconds since start on the steady clock.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace ikm

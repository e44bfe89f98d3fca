#pragma once
// FFTW plans held in unique_ptr. Creating and destroying plans goes through one process-wide
// lock because FFTW's planner is not thread-safe; executing different plans concurrently is.
#include <complex>
#include <memory>

#include <fftw3.h>

namespace ikm::fftw {

struct PlanDeleter {
    void operator()(fftw_plan_s* plan) const noexcept;
};
using Plan = std::unique_ptr<fftw_plan_s, PlanDeleter>;

// Real-to-complex 2-D plan: `in` holds rows x cols values, `out` rows x (cols / 2 + 1).
// Plans with FFTW_ESTIMATE, so the arrays are not touched until execute; the input is kept.
// Throws std::runtime_error when FFTW refuses the plan.
Plan planRealToComplex(int rows, int cols, double* in, std::complex<double>* out);

// Complex-to-real 2-D plan, the inverse of the above for an output of rows x cols. Unnormalised
// (the result is rows x cols times the original) and it overwrites `in` when executed.
Plan planComplexToReal(int rows, int cols, std::complex<double>* in, double* out);

// Runs the plan on the arrays it was made for.
void execute(const Plan& plan);

}  // namespace ikm::fftw

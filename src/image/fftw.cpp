/*
 * Wraps FFTW planning and execution: making and destroying a plan take the shared lock, a null
 * plan becomes an exception, and execute runs without locking. The mutex is not recursive, so no
 * Plan may be destroyed by a thread that already holds it.
 */
#include "image/fftw.h"

#include <mutex>
#include <stdexcept>

namespace ikm::fftw {

namespace {

// The one lock around FFTW's planner; it has to be process-wide, as the planner's state is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

Plan checked(fftw_plan plan) {
    if (plan == nullptr) {
        throw std::runtime_error("FFTW could not plan the transform");
    }
    return Plan(plan);
}

}  // namespace

void PlanDeleter::operator()(fftw_plan_s* plan) const noexcept {
    const std::lock_guard lock(plannerMutex());
    fftw_destroy_plan(plan);
}

Plan planRealToComplex(int rows, int cols, double* in, std::complex<double>* out) {
    const std::lock_guard lock(plannerMutex());
    // std::complex<double> is laid out as two doubles, like fftw_complex, so the cast is valid.
    return checked(fftw_plan_dft_r2c_2d(rows, cols, in, reinterpret_cast<fftw_complex*>(out), FFTW_ESTIMATE));
}

Plan planComplexToReal(int rows, int cols, std::complex<double>* in, double* out) {
    const std::lock_guard lock(plannerMutex());
    return checked(fftw_plan_dft_c2r_2d(rows, cols, reinterpret_cast<fftw_complex*>(in), out, FFTW_ESTIMATE));
}

void execute(const Plan& plan) { fftw_execute(plan.get()); }

}  // namespace ikm::fftw

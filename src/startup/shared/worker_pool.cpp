/*
 * Takes the core count for pools straight from usableCpuCount.
 */
#include "startup/shared/worker_pool.h"

#include "startup/shared/cpu_count.h"

namespace ikm {

unsigned coreCount() { return usableCpuCount(); }

}  // namespace ikm

#include "startup/shared/worker_pool.h"

namespace ikm {

unsigned coreCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace ikm

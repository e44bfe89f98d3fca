#include "startup/allocator.h"

#include <malloc.h>

namespace ikm {

void tuneAllocator() {
    // Above the largest decoded page the chain meets (3000 x 4400 RGB is 40 MB); a webtoon
    // strip joined from many is still mapped and returned whole.
    constexpr int LARGE = 64 << 20;
    // Two arenas: the workers allocate a few large blocks per page, so they rarely meet on a
    // lock, and freed memory stays shared instead of kept per thread (four kept about 10 %
    // more at the peak, for no speed).
    constexpr int ARENAS = 2;
    mallopt(M_MMAP_THRESHOLD, LARGE);
    mallopt(M_TRIM_THRESHOLD, LARGE);
    mallopt(M_ARENA_MAX, ARENAS);
}

}  // namespace ikm

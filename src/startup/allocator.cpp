#include "startup/allocator.h"

#include <malloc.h>

namespace ikm {

void tuneAllocator() {
    // Blocks from 32 MB up (a colour spread, a large colour scan, a joined webtoon strip) are
    // mapped and returned whole: an arena beside the main one grows in heaps of 64 MB, and a
    // block over half a heap keeps one nearly to itself, resident after the block is freed
    // (600 pages peaked 10 % higher with 64 MB here). Colour pages (2000 x 3000 RGB is 18 MB)
    // and everything smaller stay in the arenas, so their memory is reused without a fresh page
    // fault per 4 KiB.
    constexpr int LARGE = 32 << 20;
    // Free memory at the top of the main arena is kept up to this before it is given back.
    constexpr int TRIM = 64 << 20;
    // Two arenas: the workers allocate a few large blocks per page, so they rarely meet on a
    // lock, and freed memory stays shared instead of kept per thread (four kept about 10 %
    // more at the peak, for no speed; one was 4 % slower).
    constexpr int ARENAS = 2;
    mallopt(M_MMAP_THRESHOLD, LARGE);
    mallopt(M_TRIM_THRESHOLD, TRIM);
    mallopt(M_ARENA_MAX, ARENAS);
}

}  // namespace ikm

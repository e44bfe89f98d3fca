#pragma once
// The memory allocator's settings for the programs that run the page chain.

namespace ikm {

// Page-sized buffers (megabytes each, freed within one page) are served from a few arenas that
// keep freed memory, instead of a fresh mapping per buffer (one zero-filled page fault per
// 4 KiB) and an arena per worker thread that keeps its own high-water mark; only the largest
// blocks are mapped and returned whole. Call it first in main, before any thread starts.
void tuneAllocator();

}  // namespace ikm

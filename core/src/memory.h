#pragma once
// Giving freed memory back to the system. The allocator keeps what a burst of work
// freed (many connections' buffers at once) in its arenas for reuse, so a server's
// size would otherwise stay at its highest point long after the burst.

namespace kv {

// Returns the allocator's free memory to the system: at once when `idle` (the caller
// has nothing left that would soon take it again) and once more a few seconds later,
// for what is freed after the end; otherwise at most once a second.
void release_freed_memory(bool idle);

}  // namespace kv

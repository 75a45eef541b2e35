#pragma once
// Giving freed memory back to the system. The allocator keeps what a burst of work
// freed (many connections' buffers at once) in its arenas for reuse, so a server's
// size would otherwise stay at its highest point long after the burst.

#include <cstddef>
#include <functional>
#include <memory>

namespace kv {

// Returns the allocator's free memory to the system: at once when `idle` (the caller
// has nothing left that would soon take it again) and once more a few seconds later,
// for what is freed after the end; otherwise at most once a second.
void release_freed_memory(bool idle);

// The bytes the allocator has handed out and not taken back (the sanitizers' allocator
// when it stands in for the system's).
size_t heap_in_use();

// Runs `free`, which lets go of about `bytes`, on a thread of its own, and then gives
// what was freed back to the system (at once after a megabyte or more): letting go of
// something large, a folder's listing of many megabytes, then holds up neither the
// caller's lock nor its event loop.
void free_elsewhere(std::function<void()> free, size_t bytes);
// Waits until everything handed to `free_elsewhere` before has been freed.
void settle_freed();

// A shared pointer whose object, of about `bytes`, is deleted by `free_elsewhere`,
// wherever its last owner lets go of it.
template <class T>
std::shared_ptr<T> freed_elsewhere(std::unique_ptr<T> object, size_t bytes) {
  return std::shared_ptr<T>(object.release(), [bytes](T* p) { free_elsewhere([p] { delete p; }, bytes); });
}

}  // namespace kv

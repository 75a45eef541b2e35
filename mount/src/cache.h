#pragma once
// File contents fetched from a mounted computer, kept in memory in pieces: 1 MiB chunks
// and one 256 KiB head piece per file for small reads at the start of small files. At
// most 64 pieces per computer, the oldest created leaving first. Each missing piece is
// fetched once whoever asks for it; background fetches wait while a reader waits for a
// piece that nobody fetches yet.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/error.h"
#include "mount/src/link.h"
#include "mount/src/sync.h"
#include "mount/src/tree.h"

namespace kv::mount {

inline constexpr uint64_t kChunk = 1'048'576;
inline constexpr uint64_t kHead = 262'144;
inline constexpr uint64_t kHeadIndex = std::numeric_limits<uint64_t>::max();
inline constexpr size_t kCacheCells = 64;

// Memory of 1 MiB chunk buffers: blocks cut two by two from 2 MiB regions that the kernel is
// asked to back with huge pages, and reused once let go. Memory a process touches for the
// first time costs a page fault per 4 KiB, several milliseconds per megabyte here, which a
// fresh mount's first 64 MiB of reads paid on the runtime threads; a huge page costs one.
// Other sizes, and blocks when no region can be had, come from the ordinary heap.
namespace chunk_memory {
// Regions wholly free stay mapped while fewer blocks than this are free.
inline constexpr size_t kKeptFree = 8;
// A block of exactly kChunk bytes, or null when no region can be had.
void* take();
// False when `p` is not a block of these regions.
bool give(void* p);
// Blocks free for reuse, and regions mapped (tests and diagnostics).
size_t free_blocks();
size_t regions();
}  // namespace chunk_memory

template <class T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kChunk) {
      if (void* p = chunk_memory::take()) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kChunk && chunk_memory::give(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ChunkAllocator&, const ChunkAllocator&) { return true; }
};

using Buffer = std::vector<uint8_t, ChunkAllocator<uint8_t>>;
using Bytes = std::shared_ptr<const Buffer>;

struct ChunkKey {
  FileId id = 0;
  uint64_t changes = 0;
  uint64_t index = 0;
  auto operator<=>(const ChunkKey&) const = default;
};

using Cell = OnceCell<Bytes>;

class ChunkCache {
 public:
  // The key's cell, made (and the oldest dropped past 64) when there is none. Lock held.
  std::shared_ptr<Cell> cell(const ChunkKey& key);

  std::mutex mu;
  std::map<ChunkKey, std::shared_ptr<Cell>> cells;
  std::deque<ChunkKey> order;
  std::set<ChunkKey> in_flight;
};

// "the computer sent more than was asked for" once the buffer would pass its limit.
class Capped {
 public:
  Capped(std::span<const uint8_t> prefix, uint64_t extra);
  Status write(std::span<const uint8_t> bytes);
  Buffer take() { return std::move(buf_); }

 private:
  Buffer buf_;
  uint64_t limit_;
};

class Fetcher {
 public:
  Fetcher(std::shared_ptr<Link> link, std::shared_ptr<ChunkCache> cache = std::make_shared<ChunkCache>());

  // Looks the piece up and counts a demand that nobody serves yet at once; the awaitable
  // fetches it (or joins the fetch running) and gives its bytes.
  asio::awaitable<Result<Bytes>> get(FileId id, const Node& node, uint64_t index);
  // Fetches the piece unless it is cached or being fetched; failures are dropped.
  asio::awaitable<void> soon(FileId id, Node node, uint64_t index);
  // Waits until no demand waits, then `soon`.
  asio::awaitable<void> ahead(FileId id, Node node, uint64_t index);
  bool coming(FileId id, uint64_t changes, uint64_t index);
  Bytes cached_data(const ChunkKey& key);

  ChunkCache& cache() { return *cache_; }
  uint64_t waiting() { return waiting_->value(); }

 private:
  asio::awaitable<Result<Bytes>> fill(std::shared_ptr<Cell> cell, Node node, ChunkKey key);
  static asio::awaitable<Result<Bytes>> demand(Fetcher self, std::shared_ptr<Cell> cell, Node node, ChunkKey key,
                                               std::shared_ptr<void> token);

  std::shared_ptr<Link> link_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<Counter> waiting_ = std::make_shared<Counter>();
};

}  // namespace kv::mount

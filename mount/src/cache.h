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

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct ChunkKey {
  FileId id = 0;
  uint64_t changes = 0;
  uint64_t index = 0;
  auto operator<=>(const ChunkKey&) const = default;
};

using Cell = OnceCell<Bytes>;

// Buffers of chunks that left the cache, kept for the next fills. A fill that writes
// into memory already mapped costs no page faults, where a fresh megabyte faults in
// 256 pages; a sequential read evicts one chunk for every chunk it fetches.
class Spares : public std::enable_shared_from_this<Spares> {
 public:
  static constexpr size_t kKept = 8;
  // An empty buffer with room for a chunk: a spare one when there is one.
  std::vector<uint8_t> take();
  // The bytes as a piece whose buffer comes back here when its last holder lets go.
  Bytes share(std::vector<uint8_t> bytes);
  size_t count();

 private:
  void give_back(std::vector<uint8_t> bytes);

  std::mutex mu_;
  std::vector<std::vector<uint8_t>> kept_;
};

class ChunkCache {
 public:
  // The key's cell, made (and the oldest dropped past 64) when there is none. Lock held.
  std::shared_ptr<Cell> cell(const ChunkKey& key);

  std::mutex mu;
  std::map<ChunkKey, std::shared_ptr<Cell>> cells;
  std::deque<ChunkKey> order;
  std::set<ChunkKey> in_flight;
  std::shared_ptr<Spares> spares = std::make_shared<Spares>();
};

// "the computer sent more than was asked for" once the buffer would pass its limit.
class Capped {
 public:
  // Writes into `buf` (its contents dropped, its room kept) when one is given.
  Capped(std::span<const uint8_t> prefix, uint64_t extra, std::vector<uint8_t> buf = {});
  Status write(std::span<const uint8_t> bytes);
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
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

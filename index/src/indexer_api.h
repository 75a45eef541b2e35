#pragma once
// What the application shell uses of the media index, the indexer and the semantic
// embedder: opening the index, its totals, starting the indexer and reading its status.
// The shell calls only this.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/error.h"

namespace kv::remote {
class Catalog;
}

namespace kv::index {

// The semantic embedder (loads its model on demand, unloads it when idle).
class Embedder;

struct IndexStats {
  uint64_t files = 0;
  uint64_t drives = 0;
};

// The open media index, shared by the indexer, the Library window and the file server.
class Index {
 public:
  virtual ~Index() = default;
  virtual Result<IndexStats> stats() = 0;
  virtual void set_embedder(std::shared_ptr<Embedder> embedder) = 0;
  // The index as the file server's catalogue.
  virtual std::shared_ptr<remote::Catalog> catalog() = 0;
};

// Counts of one phase of an indexing pass.
struct PhaseCount {
  uint64_t done = 0;
  uint64_t total = 0;
};

// What the indexer is doing.
struct IndexerStatus {
  struct Pass {
    std::string drive;
    // 1 looking through files, 2 reading details, 3 and 4 thumbnails, 5 video moments,
    // 6 reading pictures, 7 transcripts; other values carry no counts.
    int phase = 0;
    bool paused = false;  // another program is using the drive
    PhaseCount counts[8];  // by phase
  };
  std::optional<std::string> error;  // indexing can't start
  std::optional<Pass> pass;
};

// The running indexer thread; dropping it stops the indexer.
class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual IndexerStatus status() = 0;
};

class IndexService {
 public:
  virtual ~IndexService() = default;
  // Opens the index in the configuration folder's "index" folder ("no config folder for
  // this user" without one).
  virtual Result<std::shared_ptr<Index>> open_default() = 0;
  // The lazily loading embedder, unloaded after `idle`.
  virtual Result<std::shared_ptr<Embedder>> load_lazy_embedder(std::chrono::seconds idle) = 0;
  // Starts the indexer thread on the index's external drives with the default options.
  virtual std::unique_ptr<Indexer> start_indexer(std::shared_ptr<Index> index) = 0;
};

}  // namespace kv::index

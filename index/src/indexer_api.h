#pragma once
// What the application shell uses of the media index, the indexer and the semantic
// embedder: opening the index, its totals, starting the indexer and reading its status.
// The shell calls only this; the index, the indexer and search implement it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/error.h"
#include "core/src/keep_aside.h"
#include "index/src/indexer.h"

namespace kv::remote {
class Catalog;
}

namespace kv::index {

// The totals of the index that the status line shows.
struct IndexTotals {
  uint64_t files = 0;
  uint64_t drives = 0;
};

// The open media index as the shell holds it, shared by the indexer, the Library window
// and the file server.
class OpenIndex {
 public:
  virtual ~OpenIndex() = default;
  virtual Result<IndexTotals> stats() = 0;
  virtual void set_embedder(std::shared_ptr<Embedder> embedder) = 0;
  // The installed model couldn't be loaded, for this reason: search by meaning says so.
  virtual void model_failed(const std::string& why) { (void)why; }
  // The index as the file server's catalogue.
  virtual std::shared_ptr<remote::Catalog> catalog() = 0;
  // The index itself (none behind a fake).
  virtual std::shared_ptr<Index> index() = 0;
  // The damaged database kept aside when the index was opened.
  virtual std::optional<kv::fs::SetAside> set_aside() { return std::nullopt; }
  // Whether the database was found damaged while in use.
  virtual bool damage_found() { return false; }
};

// The running indexer thread; dropping it stops the indexer.
class RunningIndexer {
 public:
  virtual ~RunningIndexer() = default;
  // Its status; `progress` is the running pass (drive, phase, paused, counts).
  virtual IndexerStatus status() = 0;
  // Asks for a full scan of every drive; only sets a flag and wakes the indexer thread.
  virtual void rescan_now() = 0;
  // The computer's drives changed: they are listed again now (only wakes the thread).
  virtual void drives_changed() {}
};

// The failure of `IndexService::load_lazy_embedder` when no model is installed; any other
// is an installed model that couldn't be loaded.
inline constexpr const char* kNoModelText = "no model is installed";

class IndexService {
 public:
  virtual ~IndexService() = default;
  // Opens the index in the configuration folder's "index" folder ("no config folder for
  // this user" without one).
  virtual Result<std::shared_ptr<OpenIndex>> open_default() = 0;
  // The lazily loading embedder, unloaded after `idle`.
  virtual Result<std::shared_ptr<Embedder>> load_lazy_embedder(std::chrono::seconds idle) = 0;
  // Starts the indexer thread on the index's external drives with the default options.
  virtual std::unique_ptr<RunningIndexer> start_indexer(std::shared_ptr<OpenIndex> index) = 0;
};

}  // namespace kv::index

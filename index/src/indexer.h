#pragma once
// The indexer: one background thread that keeps every external drive catalogued. Each
// cycle it lists the drives, starts a change watcher for each new one, catalogues the
// folders the watchers report, runs a full scan when one is owed and the enrichment
// that catalogued changes left owing, then sleeps until the next deadline or a wake-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/src/json.h"
#include "index/src/index.h"
#include "index/src/watch.h"

namespace kv::index {

struct IndexerOptions {
  Clock::Duration rescan_unwatched = std::chrono::seconds(3600);
  Clock::Duration rescan_watched = std::chrono::seconds(86400);
  Clock::Duration idle_wake = std::chrono::seconds(10);
  Clock::Duration watch_settle = std::chrono::seconds(2);
  Clock::Duration watch_max_delay = std::chrono::seconds(10);
  Clock::Duration enrich_quiet = std::chrono::seconds(30);
  Clock::Duration enrich_max_delay = std::chrono::seconds(600);
  PassOptions pass;
  uint32_t busy_workers = 2;
  bool watch = true;
  // How long a call that may hang on a dying drive is waited for.
  Clock::Duration drive_call_limit = std::chrono::seconds(5);
};

struct WatchStatus {
  std::optional<uint64_t> last_change;
  std::optional<uint64_t> last_catalogued;
  std::optional<std::string> note;
  uint64_t batches = 0;
  bool watching = false;
  bool resumed = false;
};

struct IndexerStatus {
  std::optional<ScanProgress> progress;
  std::optional<std::string> error;
  std::map<std::string, ScanReport> reports;
  std::map<std::string, std::string> drive_errors;
  std::map<std::string, WatchStatus> watch;
};

json::Json to_json(const ScanReport& report);
json::Json to_json(const ScanProgress& progress);
json::Json to_json(const IndexerStatus& status);

// A drive's position in its change history, kept under "fsevents:" + drive key.
struct Bookmark {
  std::string uuid;
  uint64_t id = 0;
  std::string to_text() const;  // {"uuid":"…","id":N}
  static std::optional<Bookmark> parse(std::string_view text);
};

using WatcherStarter = std::function<Result<std::unique_ptr<watch::Watcher>>(
    const std::filesystem::path& path, std::optional<uint64_t> since, std::function<void()> on_change)>;

class Indexer {
 public:
  struct Shared;

  static std::unique_ptr<Indexer> start(std::shared_ptr<Index> index, DriveLister list_drives,
                                        IndexerOptions options);
  static std::unique_ptr<Indexer> start_with(std::shared_ptr<Index> index, DriveLister list_drives,
                                             IndexerOptions options, WatcherStarter starter);
  ~Indexer();

  IndexerStatus status() const;
  // Gives every drive a full scan, one after another.
  void rescan_now();
  // The computer's drives changed: they are listed again now rather than at the next
  // idle wake, so a drive plugged in is catalogued at once.
  void drives_changed();
  // Stops the thread: waits at most 2 s for it.
  void shutdown();

 private:
  Indexer() = default;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

}  // namespace kv::index

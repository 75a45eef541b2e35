#pragma once
// Change watching: one drive's change stream turned into settled batches of changed
// folders for the indexer. Folders gather in a pending map until they have been quiet
// for the settle time (or waited the maximum delay), then go out as one batch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "platform/src/watch/events.h"

namespace kv::index::watch {

struct Changes {
  std::vector<std::string> shallow;  // folders whose own entries changed
  std::vector<std::string> deep;     // folders whose whole subtree must be walked
  uint64_t id = 0;                   // highest event id of the recorded changes
};

// The state a watcher shares with its stream's thread.
class Inner {
 public:
  Inner(std::string root, std::function<void()> on_change, Clock& clock);

  // Records one event; true when it recorded a change.
  bool record(std::string_view path, uint32_t flags, uint64_t id);
  // Records a batch of events and runs the change callback once when any recorded.
  void deliver(const std::vector<platform::watch::Event>& events);

  const std::string& root() const { return root_; }

 private:
  friend class Watcher;
  void add(const std::string& rel, bool deep, uint64_t id);
  std::optional<Clock::TimePoint> due_locked(Clock::Duration settle, Clock::Duration max_delay) const;

  std::string root_;
  std::function<void()> on_change_;
  Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, bool> pending_;
  std::optional<Clock::TimePoint> first_pending_at_;
  std::optional<Clock::TimePoint> last_change_at_;
  std::optional<Clock::TimePoint> last_event_at_;
  std::optional<std::chrono::system_clock::time_point> last_change_wall_;
  uint64_t newest_id_ = 0;
  uint64_t pending_id_ = 0;
};

// A running change stream; dropping it stops it (no callback runs afterwards).
class Stream {
 public:
  virtual ~Stream() = default;
};

// Starts the stream of `inner`'s root, from event `since` when given.
using StreamStarter =
    std::function<Result<std::unique_ptr<Stream>>(std::shared_ptr<Inner> inner, std::optional<uint64_t> since)>;

// The Linux stream: inotify over the whole tree, batched once a second. It has no
// history, so `since` replays nothing.
StreamStarter inotify_streams();

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> start(const std::filesystem::path& path, std::optional<uint64_t> since,
                                                std::function<void()> on_change, Clock& clock = system_clock(),
                                                const StreamStarter& starter = inotify_streams());
  ~Watcher();

  std::optional<Changes> take_ready(Clock::Duration settle, Clock::Duration max_delay);
  std::optional<Clock::TimePoint> due(Clock::Duration settle, Clock::Duration max_delay) const;
  std::optional<uint64_t> idle_id() const;
  std::optional<Clock::TimePoint> last_change_at() const;
  std::optional<std::chrono::system_clock::time_point> last_change_wall() const;
  const std::string& root() const { return inner_->root(); }
  Inner& inner() { return *inner_; }

 private:
  Watcher(std::shared_ptr<Inner> inner, std::unique_ptr<Stream> stream)
      : inner_(std::move(inner)), stream_(std::move(stream)) {}
  std::shared_ptr<Inner> inner_;
  std::unique_ptr<Stream> stream_;
};

// Whether a bookmark into this file system's change history may stand in for a full
// scan: only "hfs" and "apfs" (ASCII case ignored) keep such a history.
bool history_is_trustworthy(std::string_view file_system);

}  // namespace kv::index::watch

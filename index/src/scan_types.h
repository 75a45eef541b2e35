#pragma once
// What one pass over a drive carries: its options, its live progress, its cancel flag
// and the give-way state of enrichment workers; the report of a pass; and the
// pending writes a walk collects.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/clock.h"
#include "media/src/kind.h"

namespace kv::index {

struct PassOptions {
  uint32_t workers = default_workers();
  bool previews = true;
  bool embeddings = true;
  bool background = true;
  bool retry_failed = false;
  bool frames = true;
  bool vision = true;
  bool speech = true;

  // Half the processor count, at least 1; 2 when it cannot be read.
  static uint32_t default_workers();
};

struct ScanProgress {
  std::string drive;
  uint64_t seen = 0, added = 0, changed = 0, removed = 0;
  uint64_t probe_done = 0, probe_failed = 0, probe_total = 0;
  uint64_t preview_done = 0, preview_failed = 0, preview_total = 0;
  uint64_t embed_done = 0, embed_failed = 0, embed_total = 0;
  uint64_t frames_done = 0, frames_failed = 0, frames_total = 0;
  uint64_t vision_done = 0, vision_failed = 0, vision_total = 0;
  uint64_t speech_done = 0, speech_failed = 0, speech_total = 0;
  bool paused = false;
  // 0 idle, 1 walking, 2 probing, 3 thumbnails, 4 vectors, 5 moments, 6 pictures,
  // 7 speech, 8 finished, 9 cancelled.
  uint8_t phase = 0;
};

// Where the disk load of a drive is read from: the disk's byte counter and this
// process's own disk bytes. Tests give their own.
class LoadSource {
 public:
  virtual ~LoadSource() = default;
  // Bytes read plus written on the drive's disk since boot; none when unknown.
  virtual std::optional<uint64_t> drive_bytes() = 0;
  // Bytes this process read plus wrote on storage.
  virtual uint64_t own_bytes() = 0;
};

// The disk under `path` through /sys/block and /proc/self/io; none for a volume not on
// a disk (tmpfs, network) or on a disk image (loop device).
std::unique_ptr<LoadSource> disk_load_source(const std::filesystem::path& path);

class DriveLoad {
 public:
  DriveLoad(std::unique_ptr<LoadSource> source, Clock& clock);
  // Bytes per second other processes move on the drive since the previous sample.
  double others_bytes_per_sec();

 private:
  std::unique_ptr<LoadSource> source_;
  Clock* clock_;
  bool known_ = false;
  uint64_t drive_bytes_ = 0;
  Clock::TimePoint sampled_at_;
  uint64_t own_bytes_ = 0;
  double rate_ = 0;
};

class ScanControl {
 public:
  explicit ScanControl(Clock& clock = system_clock()) : clock_(&clock) {}

  template <class F>
  void update(F&& change) {
    std::lock_guard lock(progress_mu_);
    change(progress_);
  }
  ScanProgress progress() const {
    std::lock_guard lock(progress_mu_);
    return progress_;
  }

  // Sets up giving way for the drive at `path`; without a disk, workers never pause.
  void watch_load(const std::filesystem::path& path);
  void watch_load_with(std::unique_ptr<LoadSource> source);
  // Called by enrichment workers before each job: pauses (in 0.5 s sleeps) for at
  // least 5 s while others move more than 8,000,000 bytes a second on the drive.
  void give_way();

  std::atomic<bool> cancel{false};
  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
  Clock& clock() const { return *clock_; }

 private:
  struct GiveWay {
    DriveLoad load;
    Clock::TimePoint last_sample;
    std::optional<Clock::TimePoint> paused_until;
  };
  void sample_locked(GiveWay& g, Clock::TimePoint now);

  Clock* clock_;
  mutable std::mutex progress_mu_;
  ScanProgress progress_;
  std::mutex give_way_mu_;
  std::optional<GiveWay> give_way_;
};

struct ScanReport {
  uint64_t files_seen = 0, dirs_seen = 0, added = 0, changed = 0, unchanged = 0, removed = 0;
  uint64_t probed = 0, previewed = 0, embedded = 0, sampled = 0, analysed = 0, transcribed = 0, failed = 0;
  double secs = 0;
  bool complete = false;
  bool gone = false;
  bool cancelled = false;
  // Folders (drive-relative) that could not be read; their stored rows were kept. A
  // batch of changed folders with any of them is not complete.
  std::vector<std::string> unreadable;
};

// The facts a walk collects about a regular file.
struct NewFile {
  uint64_t inode = 0;
  std::string parent;
  std::string name;
  std::string ext;
  uint64_t size = 0;
  int64_t mtime = 0;
  media::MediaKind kind = media::MediaKind::Other;
};

struct WalkOp {
  enum class Type { Insert, Update, Reclassify, Dir } type = Type::Insert;
  NewFile file;          // Insert, Update
  int64_t id = 0;        // Update, Reclassify
  int probe_state = 0;   // Reclassify
  int preview_state = 0; // Reclassify
  media::MediaKind kind = media::MediaKind::Other;  // Reclassify
  bool words = false;    // Reclassify
  std::optional<int64_t> dir_mtime;  // Dir
  std::string path;                  // Dir (parent and name in file.parent / file.name)
};

// The drive as a pass found it at its start: the device of its mount point, checked
// again whenever a walk meets an unreadable entry and at the end of each walk.
struct MountMarker {
  uint64_t dev = 0;
  std::optional<std::string> volume_id;
};

}  // namespace kv::index

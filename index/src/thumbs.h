#pragma once
// The thumbnail store beside the database ("thumbs"/{drive}/{low byte}/{file}.jpg and
// moment pictures "{file}-{t_ms}.jpg") and the small cache of on-demand renders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/src/clock.h"
#include "core/src/error.h"

namespace kv::index::thumbs {

std::filesystem::path thumb_path(const std::filesystem::path& root, int64_t drive_id, int64_t file_id);
std::filesystem::path frame_thumb_path(const std::filesystem::path& root, int64_t drive_id, int64_t file_id,
                                       uint64_t t_ms);

// Writes the picture under "{name}.jpg.tmp" and renames it into place. Folders on the
// way are made owner-only (0700) and the picture readable by the owner alone (0600).
Status write_thumb(const std::filesystem::path& path, std::string_view jpeg);

// Removes the picture and, for a file thumbnail, every moment picture of that file.
void remove_thumb(const std::filesystem::path& path);
// Removes the file's moment pictures in `folder`, except those of the times in `keep`.
void remove_frames_in(const std::filesystem::path& folder, int64_t file_id, const std::set<uint64_t>& keep = {});

struct Usage {
  uint64_t bytes = 0;
  uint64_t files = 0;
};
// Sum of the sizes of the regular files below `folder` (symbolic links not followed).
Usage dir_usage(const std::filesystem::path& folder);

}  // namespace kv::index::thumbs

namespace kv::index {

struct RenderKey {
  int64_t file_id = 0;
  uint32_t size = 0;
  std::optional<uint64_t> t_ms;
  bool operator==(const RenderKey&) const = default;
};

struct Render {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};
// A picture the index answers with: JPEG bytes and their size in pixels.
using Preview = Render;

// The most recently rendered on-demand pictures, at most 16, most recent first.
class RenderCache {
 public:
  static constexpr size_t kCapacity = 16;
  explicit RenderCache(Clock& clock = system_clock()) : clock_(&clock) {}

  std::optional<Render> get(const RenderKey& key);
  void put(const RenderKey& key, Render value);
  // Drops everything when unused for `idle` or longer.
  void trim(Clock::Duration idle);
  void forget(int64_t file_id);
  size_t size() const { return entries_.size(); }

 private:
  Clock* clock_;
  std::list<std::pair<RenderKey, Render>> entries_;
  std::optional<Clock::TimePoint> last_use_;
};

}  // namespace kv::index

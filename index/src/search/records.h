#pragma once
// What the index answers with: search hits, file records, drives, folder entries,
// recognised texts, video moments, stage states and statistics, with their JSON forms
// (objects whose keys are sorted, absent values written as null).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/json.h"
#include "media/src/info.h"
#include "media/src/kind.h"

namespace kv::index {

enum class MatchReason : uint8_t { Keyword = 0, Semantic = 1, Both = 2, Filter = 3, Speech = 4, OnScreenText = 5 };
std::string_view reason_text(MatchReason reason);

// One file as a search or listing result.
struct SearchHit {
  int64_t id = 0;
  std::string drive;
  std::optional<std::string> volume_id;
  int64_t drive_id = 0;  // not part of the JSON form
  bool online = false;
  std::string path;
  std::string name;
  media::MediaKind kind = media::MediaKind::Other;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::optional<int64_t> captured_at;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> duration_secs;
  std::optional<double> frame_rate;
  std::optional<std::string> format;
  std::optional<std::string> codec;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  bool has_thumbnail = false;
  double score = 0;
  MatchReason matched = MatchReason::Keyword;
  std::optional<uint64_t> moment_ms;
  std::optional<std::string> snippet;
};

enum class StageStatus : uint8_t { Pending = 0, Done = 1, Failed = 2, NotApplicable = 3 };
// Stored numbers outside 0..3 read as pending.
StageStatus stage_from_number(int64_t n);
std::string_view stage_text(StageStatus s);

enum class TextSource : uint8_t { OnScreen, Speech };

struct TimedText {
  TextSource source = TextSource::OnScreen;
  std::optional<uint64_t> t_ms;
  std::optional<uint64_t> end_ms;
  std::string text;
};

struct Moment {
  uint64_t t_ms = 0;
  bool has_thumbnail = false;
};

struct FileRecord {
  SearchHit hit;
  std::string ext;
  int64_t first_seen = 0;
  std::optional<media::MediaInfo> info;
  std::vector<std::pair<std::string, float>> tags;
  StageStatus metadata = StageStatus::Pending;
  StageStatus preview = StageStatus::Pending;
  StageStatus embedding = StageStatus::Pending;
  StageStatus frames = StageStatus::Pending;
  StageStatus vision = StageStatus::Pending;
  StageStatus speech = StageStatus::Pending;
  std::vector<Moment> moments;
  std::optional<std::string> error;
  std::optional<uint32_t> thumb_width;
  std::optional<uint32_t> thumb_height;
};

struct IndexedDrive {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> volume_id;
  bool online = false;
  std::optional<std::string> mount_point;
  std::optional<std::string> file_system;
  uint64_t total_bytes = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t thumbnails = 0;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  std::optional<int64_t> scan_started;
  std::optional<int64_t> scan_finished;
};

// One row of a folder listing: a sub-folder (no hit) or a file.
struct IndexedEntry {
  std::string name;
  std::string path;
  std::optional<int64_t> mtime;
  std::optional<SearchHit> hit;
};

// One piece of a transcript, in milliseconds.
struct Segment {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
};

struct IndexStats {
  uint64_t drives = 0, files = 0, dirs = 0, total_bytes = 0;
  uint64_t probed = 0, previewed = 0, embedded = 0, failed = 0;
  uint64_t probe_pending = 0, preview_pending = 0, embed_pending = 0;
  uint64_t tags = 0, frames = 0, framed_videos = 0, frames_pending = 0, texts = 0;
  std::optional<std::string> embed_model;
  std::map<std::string, uint64_t> kinds;
  uint64_t db_bytes = 0;
  uint64_t thumb_bytes = 0;
};

// The object with its keys in ascending byte order, nested objects too.
json::Json sorted(const json::Json& value);

json::Json to_json(const SearchHit& hit);
json::Json to_json(const FileRecord& record);
json::Json to_json(const IndexedDrive& drive);
json::Json to_json(const TimedText& text);
json::Json to_json(const Moment& moment);
json::Json to_json(StageStatus status);
json::Json to_json(const std::optional<media::MediaInfo>& info);
// The statistics have no JSON form of the Library's; this one is for kvtool.
json::Json to_json(const IndexStats& stats);

}  // namespace kv::index

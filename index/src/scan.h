#pragma once
// Helpers of drive scanning: relative paths, skip rules, stored rows of a folder and
// the normalised folder list of a batch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/scan_types.h"

namespace kv::index::scan {

struct Existing {
  std::string kind;
  int64_t id = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  int probe_state = 0;
  int preview_state = 0;
};

struct StoredRows {
  std::unordered_map<std::string, Existing> files;  // "parent/name" (or "name" at the top)
  std::unordered_map<std::string, int64_t> dirs;    // folder path -> id
};

// The stored files and folders of folder `path`: its whole subtree, or one level (its
// own files, itself and its direct sub-folders).
Result<StoredRows> load_existing(db::Connection& conn, int64_t drive_id, const std::string& path, bool whole);

// "parent/name", or the name alone at the top.
std::string join_path(const std::string& parent, std::string_view name);

// Whether a walk entry is left out: hidden names, cache/package/trash folders (or
// folders holding CACHEDIR.TAG, looked up in `parent_fd`), and system clutter files.
bool skip_name(std::string_view name, bool is_dir);
bool skip_entry(int parent_fd, std::string_view name, bool is_dir);
// The rules applied to every component of a drive-relative path.
bool is_skipped_rel(const std::filesystem::path& mount_point, const std::string& path);

// The folders of a batch: trimmed of "/", without "."/".." components or "//",
// sorted and unique; when recursive, only the top-most ones.
std::vector<std::string> top_dirs(const std::vector<std::string>& folders, bool recursive);

// The device number of the volume holding `path` (sign-extended 32-bit), none when
// its metadata cannot be read.
std::optional<int64_t> volume_marker(const std::filesystem::path& path);

// Sets the end-of-pass fields of the report and the progress phase (8 or 9).
void finish(ScanControl& control, ScanReport& report, Clock::TimePoint start);

// "photo image picture" and the like: the words a file's kind adds to full-text search.
std::string_view kind_words(media::MediaKind kind);
bool probe_applies(media::MediaKind kind);

}  // namespace kv::index::scan

/*
 * Stores thumbnails as JPEG files below a root folder and keeps a short list of rendered pictures
 * in memory. Both path functions put a file's picture and its moment pictures in one folder, so
 * remove_thumb needs only the parent folder and the id to have remove_frames_in clear the moments.
 * RenderCache shares nothing with the disk part; the order of its list decides what is evicted.
 */
#include "index/src/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/src/fs.h"
#include "core/src/unicode.h"

namespace kv::index::thumbs {

namespace fs = std::filesystem;

namespace {
// The mask keeps the name at two digits, so a drive has at most 256 folders: id 1000 gives "e8"
// and -1 gives "ff".
std::string low_byte_hex(int64_t file_id) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(static_cast<uint64_t>(file_id) & 255));
  return buf;
}
}  // namespace

fs::path thumb_path(const fs::path& root, int64_t drive_id, int64_t file_id) {
  return root / "thumbs" / std::to_string(drive_id) / low_byte_hex(file_id) / (std::to_string(file_id) + ".jpg");
}

fs::path frame_thumb_path(const fs::path& root, int64_t drive_id, int64_t file_id, uint64_t t_ms) {
  return root / "thumbs" / std::to_string(drive_id) / low_byte_hex(file_id) /
         (std::to_string(file_id) + "-" + std::to_string(t_ms) + ".jpg");
}

Status write_thumb(const fs::path& path, std::string_view jpeg) {
  if (path.has_parent_path()) KV_CHECK(kv::fs::create_dirs(path.parent_path(), 0700));
  fs::path tmp = path;
  // "7-1500.jpg" becomes "7-1500.jpg.tmp" in the same folder, which keeps the rename within one
  // directory; remove_frames_in also recognises that ending.
  tmp.replace_extension("jpg.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno, "creating " + tmp.string());
  size_t done = 0;
  while (done < jpeg.size()) {
    ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed write is saved first.
      int e = errno;
      ::close(fd);
      return Error::from_errno(e, "writing " + tmp.string());
    }
    // A write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::from_errno(errno, "writing " + tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::from_errno(errno, "renaming " + tmp.string());
  return ok();
}

void remove_thumb(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!path.has_parent_path()) return;
  std::string stem = path.stem().string();
  if (!unicode::is_valid_utf8(stem) || stem.empty()) return;
  std::string_view digits = stem;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole stem must be a number: "42" goes on to clear the moments of file 42, while "42-1500"
  // stops at the dash and leaves its siblings alone.
  if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return;
  remove_frames_in(path.parent_path(), id);
}

void remove_frames_in(const fs::path& folder, int64_t file_id, const std::set<uint64_t>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // The dash keeps file 4 from matching "42-1500.jpg".
  std::string prefix = std::to_string(file_id) + "-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name) || name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    while (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".tmp") rest.remove_suffix(4);
    while (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".jpg") rest.remove_suffix(4);
    if (rest.empty()) continue;
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    // Nineteen digits always fit in 64 bits, so stoull can't throw. Only a finished ".jpg" is
    // spared: "7-1500.jpg.tmp" goes even when 1500 is in `keep`.
    if (!keep.empty() && rest.size() <= 19 && keep.count(std::stoull(std::string(rest))) && name.size() >= 4 &&
        name.substr(name.size() - 4) == ".jpg")
      continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

Usage dir_usage(const fs::path& folder) {
  Usage u;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return u;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      u.bytes += static_cast<uint64_t>(st.st_size);
      u.files += 1;
    }
  }
  return u;
}

}  // namespace kv::index::thumbs

namespace kv::index {

std::optional<Render> RenderCache::get(const RenderKey& key) {
  last_use_ = clock_->now();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Moves the node to the front without copying the picture; the caller gets a copy.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  return std::nullopt;
}

void RenderCache::put(const RenderKey& key, Render value) {
  last_use_ = clock_->now();
  // Dropping the old entry first keeps keys unique, so the first match in get is the only one.
  entries_.remove_if([&](const auto& e) { return e.first == key; });
  entries_.emplace_front(key, std::move(value));
  while (entries_.size() > kCapacity) entries_.pop_back();
}

void RenderCache::trim(Clock::Duration idle) {
  // A lookup that missed counts as use too, since get sets the time before it searches.
  if (!last_use_ || clock_->now() - *last_use_ >= idle) {
    entries_.clear();
    last_use_.reset();
  }
}

void RenderCache::forget(int64_t file_id) {
  entries_.remove_if([&](const auto& e) { return e.first.file_id == file_id; });
}

}  // namespace kv::index

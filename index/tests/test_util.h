#pragma once
// Small helpers of the index tests: temporary folders, files with given times, and
// direct looks into the database.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "index/src/db.h"
#include "index/src/drive.h"

namespace kv::index::testing {

namespace fs = std::filesystem;

// Drops the calling thread's power to read past file permissions (tests run as root),
// so that a 000 folder is unreadable to the walk on this thread.
// New threads inherit the reduced set.
class NoDacOverride {
 public:
  NoDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    ::syscall(SYS_capget, &hdr_, saved_);
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &hdr_, less);
  }
  ~NoDacOverride() { ::syscall(SYS_capset, &hdr_, saved_); }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kvindex-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? fs::path(p) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content, time_t mtime = 1'600'000'000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  struct utimbuf t{mtime, mtime};
  ::utime(p.c_str(), &t);
}

// Creates or replaces a file with `content` (plain system calls: fast for big trees).
inline void put(const fs::path& p, const std::string& content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
}

inline Drive make_drive(std::string name, fs::path mount_point, std::string file_system,
                        std::optional<std::string> uuid, uint64_t total_bytes, bool external = true) {
  Drive d;
  d.name = std::move(name);
  d.mount_point = std::move(mount_point);
  d.file_system = std::move(file_system);
  d.volume_id = std::move(uuid);
  d.total_bytes = total_bytes;
  d.external = external;
  return d;
}

inline int64_t count(db::Connection& c, const std::string& sql) {
  auto st = db::Stmt::prepare(c, sql);
  if (!st.ok()) return -1;
  auto row = st->step();
  return row.ok() && *row ? st->i64(0) : -1;
}

inline std::string text(db::Connection& c, const std::string& sql) {
  auto st = db::Stmt::prepare(c, sql);
  if (!st.ok()) return "<" + st.error().to_string() + ">";
  auto row = st->step();
  return row.ok() && *row ? st->text(0) : "<none>";
}

// Writes a catalogue at `db_path` holding 400 files with their vectors, then fills the
// top page of `table` with garbage. In the vectors table, neither opening it nor counting
// its files reads that page; only a search by meaning or a check of every page does. In
// the files table, every search reads it. Gives whether all of that went as planned.
inline bool catalogue_with_garbage_in(const fs::path& db_path, const std::string& table) {
  int64_t page_size = 0, root_page = 0;
  {
    auto conn = db::open(db_path);
    if (!conn || !db::migrate(*conn)) return false;
    if (!conn->exec("INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('uuid:A', 'A', 1, 1);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                    "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, probe_state,"
                    " preview_state, embed_state) SELECT 1, '', 'p' || i || '.jpg', 'jpg', 'image', 1, 1, 1, 1, 1, 1"
                    " FROM n;"
                    "INSERT INTO embeddings (file_id, model_id, vector) SELECT id, 'm', randomblob(1024) FROM files")) {
      return false;
    }
    page_size = count(*conn, "PRAGMA page_size");
    root_page = count(*conn, "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'");
  }  // the last connection's close writes the log into the file
  if (page_size <= 0 || root_page <= 1) return false;
  std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root_page - 1) * page_size);
  f.write(std::string(static_cast<size_t>(page_size), '\x5a').data(), page_size);
  return f.good();
}

inline bool catalogue_with_garbage_in_vectors(const fs::path& db_path) {
  return catalogue_with_garbage_in(db_path, "embeddings");
}

}  // namespace kv::index::testing

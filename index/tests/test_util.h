#pragma once
// Small helpers of the index tests: temporary folders, files with given times, and
// direct looks into the database.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "index/src/db.h"

namespace kv::index::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kvindex-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? fs::path(p) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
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

}  // namespace kv::index::testing

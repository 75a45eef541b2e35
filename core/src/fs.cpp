#include "core/src/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>

namespace kv::fs {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[gen() % 36];
  return s;
}

std::mutex g_held_mu;
std::set<std::filesystem::path>& held() {
  static std::set<std::filesystem::path> paths;
  return paths;
}

// One name for one file, however its callers spell the path.
std::filesystem::path held_name(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

}  // namespace

bool hold_unread(const std::filesystem::path& path) {
  std::lock_guard lock(g_held_mu);
  return held().insert(held_name(path)).second;
}

void release_read(const std::filesystem::path& path) {
  std::lock_guard lock(g_held_mu);
  if (!held().empty()) held().erase(held_name(path));
}

Status not_held(const std::filesystem::path& path) {
  std::lock_guard lock(g_held_mu);
  if (held().empty()) return ok();
  auto it = held().find(held_name(path));
  if (it == held().end()) return ok();
  // Gone since (removed by its owner): there is nothing left to write over.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    held().erase(it);
    return ok();
  }
  return Error(path.filename().string() + " couldn't be read, so nothing is written over it until it can be");
}

Status remove_state_file(const std::filesystem::path& path) {
  KV_CHECK(not_held(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno, "couldn't remove " + path.string());
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status create_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return Error::from_errno(ENOTDIR);
  }
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) KV_CHECK(create_dirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::from_errno(errno);
  return ok();
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
  KV_CHECK(not_held(path));
  auto dir = path.parent_path();
  if (options.create_parents && !dir.empty()) KV_CHECK(create_dirs(dir, options.parent_mode));
  auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
             ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + random_suffix());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return Error::from_errno(errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (options.no_replace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0
                         : ::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errno);
  }
  // Make the rename itself durable; a folder that can't be opened or synced is no failure of the write.
  Fd dfd(::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return ok();
}

}  // namespace kv::fs

#include "core/src/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

// What stands in the place of a plain file, said.
Error not_a_file(mode_t mode) {
  const char* what = S_ISFIFO(mode)                    ? "a named pipe"
                     : S_ISSOCK(mode)                  ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode)  ? "a device"
                     : S_ISDIR(mode)                   ? "a folder"
                                                       : "something else";
  return Error(std::string("it is ") + what + ", not a file");
}

// A link whose target is missing: something is there, so it is not "not found".
Error dangling(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return Error("it is a link to " + (ec ? std::string("a place") : target.string()) + ", which is missing");
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Why `path` couldn't be opened: what is there when it is no plain file, else the system's words.
Error open_error(const std::filesystem::path& path, int err) {
  if (err == ENOENT) return is_link(path) ? dangling(path) : Error::from_errno(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_file(st.st_mode);
  return Error::from_errno(err);
}

// Where a write of `path` lands: `path` itself, or the file a link there leads to; never
// anything but a plain file.
Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) return not_a_file(st.st_mode);
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? dangling(path) : Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(st.st_mode);
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return Error::from_errno(ec.value());
  return target;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Without blocking: a named pipe in a file's place would hold the open until something
  // wrote to it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(st.st_mode);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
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

namespace {

Status write_over(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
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

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
  auto target = write_target(path);
  Status written = target ? write_over(*target, bytes, options) : Status(target.error());
  if (!written) return written.error().context("couldn't write " + path.filename().string());
  return ok();
}

}  // namespace kv::fs

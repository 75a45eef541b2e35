#pragma once
// NFSv3 (RFC 1813) status codes and records shared by the server and the
// file systems it serves.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kv::nfs {

using FileId = std::uint64_t;

enum class Stat : std::uint32_t {
  Ok = 0,
  Perm = 1,
  NoEnt = 2,
  Io = 5,
  NxIo = 6,
  Acces = 13,
  Exist = 17,
  XDev = 18,
  NoDev = 19,
  NotDir = 20,
  IsDir = 21,
  Inval = 22,
  FBig = 27,
  NoSpc = 28,
  RoFs = 30,
  MLink = 31,
  NameTooLong = 63,
  NotEmpty = 66,
  DQuot = 69,
  Stale = 70,
  Remote = 71,
  BadHandle = 10001,
  NotSync = 10002,
  BadCookie = 10003,
  NotSupp = 10004,
  TooSmall = 10005,
  ServerFault = 10006,
  BadType = 10007,
  Jukebox = 10008,
};

// A value, or the NFS status that takes its place.
template <class T>
class Answer {
 public:
  Answer() : v_(Stat::ServerFault) {}
  Answer(T value) : v_(std::move(value)) {}
  Answer(Stat status) : v_(status) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  Stat status() const { return ok() ? Stat::Ok : std::get<1>(v_); }

 private:
  std::variant<T, Stat> v_;
};

enum class FileType : std::uint32_t { Reg = 1, Dir = 2, Blk = 3, Chr = 4, Lnk = 5, Sock = 6, Fifo = 7 };

struct Time {
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Time&) const = default;
};

struct Attr {  // fattr3
  FileType type = FileType::Reg;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint32_t rdev_major = 0;
  std::uint32_t rdev_minor = 0;
  std::uint64_t fsid = 0;
  FileId fileid = 0;
  Time atime, mtime, ctime;
  bool operator==(const Attr&) const = default;
};

enum class SetTime : std::uint32_t { DontChange = 0, ServerTime = 1, ClientTime = 2 };

struct SetAttr {  // sattr3
  std::optional<std::uint32_t> mode, uid, gid;
  std::optional<std::uint64_t> size;
  SetTime atime_how = SetTime::DontChange;
  Time atime;
  SetTime mtime_how = SetTime::DontChange;
  Time mtime;
};

// An open file descriptor, closed with the last reference to it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Bytes of an open regular file that the server sends straight from it (the
// kernel moves them to the socket without a copy through this process). Should
// the file have grown shorter by the time they are sent, zeros take the place
// of what is missing, so that the reply keeps the length it announced.
struct FileBytes {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Bytes in memory that `owner` keeps alive: sent from where they are, not copied.
struct HeldBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

struct ReadResult {
  std::vector<std::uint8_t> data;
  bool eof = false;
  // When set, the bytes read are these, and `data` is empty.
  std::optional<FileBytes> from_file;
  std::optional<HeldBytes> held;
  // The file's attributes as of the read, when the file system has them at
  // hand (the reply carries them; else they are asked of getattr).
  std::optional<Attr> attr;
  std::size_t size() const { return from_file ? from_file->length : held ? held->bytes.size() : data.size(); }
};

struct DirEntry {
  FileId fileid = 0;
  std::string name;  // bytes, as the file system holds them
  Attr attr;
  // What a reader sends to go on after this entry: the entry's id, or more where the
  // file system must also know which listing the reader is paging through.
  std::uint64_t cookie = 0;
};

// The cookie verifier of READDIR and READDIRPLUS: names the listing a cookie
// belongs to; zeros on a first page.
using CookieVerifier = std::array<std::uint8_t, 8>;

struct DirPage {
  std::vector<DirEntry> entries;
  bool end = false;
  CookieVerifier verifier{};  // to be sent with the next page's cookie
};

struct DirEntrySimple {
  FileId fileid = 0;
  std::string name;
};

struct DirPageSimple {
  std::vector<DirEntrySimple> entries;
  bool end = false;
};

struct FsInfo {  // fsinfo3 without its post-op attributes
  std::uint32_t rtmax = 1048576;
  std::uint32_t rtpref = 131072;
  std::uint32_t rtmult = 4096;
  std::uint32_t wtmax = 1048576;
  std::uint32_t wtpref = 1048576;
  std::uint32_t wtmult = 4096;
  std::uint32_t dtpref = 65536;
  std::uint64_t maxfilesize = UINT64_MAX;
  Time time_delta{0, 1};
  std::uint32_t properties = 8;  // FSF3_HOMOGENEOUS
};

// A file handle: opaque bytes, at most 64.
using Handle = std::vector<std::uint8_t>;
constexpr std::size_t kMaxHandle = 64;

enum class Capabilities { ReadOnly, ReadWrite };

}  // namespace kv::nfs

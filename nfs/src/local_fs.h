#pragma once
// A file system serving a local folder read-only: for tests, benchmarks and
// `kvtool nfs serve`. Ids are handed out as files are met, one per file: device,
// inode and the kernel's file handle, which carries the inode's generation, so
// that a new file given a freed inode number never answers to an old id.
// Handles are the id (8 bytes, little-endian) and 16 random bytes of this
// instance. Every path is opened beneath the folder, never through a symbolic
// link; links are shown as links. A folder is read and sorted once per listing
// (a first READDIR page), and its later pages come from that listing, named by
// its cookie verifier, for as long as it is kept (the last 16 listings).

#include <compare>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/error.h"
#include "nfs/src/filesystem.h"

namespace kv::nfs {

class LocalFolderFs : public FileSystem {
 public:
  static Result<std::shared_ptr<LocalFolderFs>> open(const std::string& root);
  ~LocalFolderFs() override;

  Capabilities capabilities() override { return Capabilities::ReadOnly; }
  FileId root_dir() override { return 1; }
  asio::awaitable<Answer<FileId>> lookup(FileId dir, std::string name) override;
  asio::awaitable<Answer<Attr>> getattr(FileId id) override;
  asio::awaitable<Answer<Attr>> setattr(FileId id, SetAttr attr) override;
  asio::awaitable<Answer<ReadResult>> read(FileId id, std::uint64_t offset, std::uint32_t count) override;
  asio::awaitable<Answer<Attr>> write(FileId id, std::uint64_t offset, std::vector<std::uint8_t> data) override;
  asio::awaitable<Answer<std::pair<FileId, Attr>>> create(FileId dir, std::string name, SetAttr attr) override;
  asio::awaitable<Answer<FileId>> create_exclusive(FileId dir, std::string name) override;
  asio::awaitable<Answer<std::pair<FileId, Attr>>> mkdir(FileId dir, std::string name) override;
  asio::awaitable<Stat> remove(FileId dir, std::string name) override;
  asio::awaitable<Stat> rename(FileId from_dir, std::string from_name, FileId to_dir, std::string to_name) override;
  asio::awaitable<Answer<DirPage>> readdir(FileId dir, FileId start_after, std::size_t max_entries) override;
  asio::awaitable<Answer<DirPage>> readdir_verified(FileId dir, FileId start_after, CookieVerifier verifier,
                                                    std::size_t max_entries) override;
  asio::awaitable<Answer<std::pair<FileId, Attr>>> symlink(FileId dir, std::string name, std::string target,
                                                           SetAttr attr) override;
  asio::awaitable<Answer<std::string>> readlink(FileId id) override;
  Handle id_to_fh(FileId id) override;
  Answer<FileId> fh_to_id(std::span<const std::uint8_t> handle) override;
  asio::awaitable<Answer<FileId>> path_to_id(std::string path) override;

  // Blocking forms, shared by the operations above.
  Answer<FileId> lookup_now(FileId dir, const std::string& name);
  Answer<Attr> getattr_now(FileId id);
  Answer<DirPage> readdir_now(FileId dir, FileId start_after, std::uint64_t verifier, std::size_t max_entries);

 private:
  // What tells one file from every other, past and present.
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    std::string handle;  // the kernel's handle (type, bytes); empty where the file system has none
    auto operator<=>(const Identity&) const = default;
  };
  struct Node {
    FileId parent;
    std::string path;  // relative to the root; "." for the root
    Identity identity;
  };
  // One reading of a folder, sorted, paged through for its verifier's life.
  struct Listing {
    FileId dir;
    std::uint64_t verifier;
    std::vector<std::string> names;
    std::unordered_map<FileId, std::size_t> next;  // entry id given out -> position after it
  };
  static constexpr std::size_t kListings = 16;

  LocalFolderFs(int root_fd, std::array<std::uint8_t, 16> tail);

  // `name` "" identifies `fd` itself.
  static Identity identify(int fd, const char* name, const struct stat& st);
  std::optional<Node> node(FileId id);
  FileId remember(FileId parent, const std::string& path, const Identity& identity);
  // Opens `path` beneath the root without following any symbolic link; -1 with errno.
  int open_beneath(const std::string& path, int flags);
  Attr to_attr(FileId id, const struct stat& st);

  int root_fd_;
  std::array<std::uint8_t, 16> tail_;
  std::mutex mu_;
  std::unordered_map<FileId, Node> nodes_;
  std::map<Identity, FileId> by_identity_;
  FileId next_id_ = 2;
  std::list<Listing> listings_;  // the most recently used first
  std::uint64_t next_verifier_ = 1;
};

}  // namespace kv::nfs

#pragma once
// A file system serving a local folder read-only: for tests, benchmarks and
// `kvtool nfs serve`. Ids are handed out as files are met (one per device and
// inode); handles are the id (8 bytes, little-endian) and 16 random bytes of this
// instance. Every path is opened beneath the folder, never through a symbolic
// link; links are shown as links.

#include <memory>
#include <mutex>
#include <string>
#include <map>
#include <unordered_map>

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
  asio::awaitable<Answer<std::pair<FileId, Attr>>> symlink(FileId dir, std::string name, std::string target,
                                                           SetAttr attr) override;
  asio::awaitable<Answer<std::string>> readlink(FileId id) override;
  Handle id_to_fh(FileId id) override;
  Answer<FileId> fh_to_id(std::span<const std::uint8_t> handle) override;
  asio::awaitable<Answer<FileId>> path_to_id(std::string path) override;

  // Blocking forms, shared by the operations above.
  Answer<FileId> lookup_now(FileId dir, const std::string& name);
  Answer<Attr> getattr_now(FileId id);

 private:
  struct Node {
    FileId parent;
    std::string path;  // relative to the root; "." for the root
    std::uint64_t dev, ino;
  };
  LocalFolderFs(int root_fd, std::array<std::uint8_t, 16> tail);

  std::optional<Node> node(FileId id);
  FileId remember(FileId parent, const std::string& path, std::uint64_t dev, std::uint64_t ino);
  // Opens `path` beneath the root without following any symbolic link; -1 with errno.
  int open_beneath(const std::string& path, int flags);
  Attr to_attr(FileId id, const struct stat& st);

  int root_fd_;
  std::array<std::uint8_t, 16> tail_;
  std::mutex mu_;
  std::unordered_map<FileId, Node> nodes_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, FileId> by_inode_;
  FileId next_id_ = 2;
};

}  // namespace kv::nfs

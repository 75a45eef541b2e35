#pragma once
// The file-system interface the NFS server serves: 21 operations, each answering
// asynchronously. The server decodes every request, turns its handles into ids
// through fh_to_id, calls one operation and encodes the answer.
//
// Operations are called from the server's threads, several at a time, so an
// implementation must be safe to call concurrently. When the connection that
// asked drops, the coroutine running the operation is cancelled: an operation
// awaiting an Asio operation sees it fail with operation_aborted (the answer is
// then thrown away).

#include <asio/awaitable.hpp>
#include <span>
#include <string>

#include "nfs/src/types.h"

namespace kv::nfs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Capabilities capabilities() = 0;
  virtual FileId root_dir() = 0;
  virtual asio::awaitable<Answer<FileId>> lookup(FileId dir, std::string name) = 0;
  virtual asio::awaitable<Answer<Attr>> getattr(FileId id) = 0;
  virtual asio::awaitable<Answer<Attr>> setattr(FileId id, SetAttr attr) = 0;
  virtual asio::awaitable<Answer<ReadResult>> read(FileId id, std::uint64_t offset, std::uint32_t count) = 0;
  virtual asio::awaitable<Answer<Attr>> write(FileId id, std::uint64_t offset, std::vector<std::uint8_t> data) = 0;
  virtual asio::awaitable<Answer<std::pair<FileId, Attr>>> create(FileId dir, std::string name, SetAttr attr) = 0;
  virtual asio::awaitable<Answer<FileId>> create_exclusive(FileId dir, std::string name) = 0;
  virtual asio::awaitable<Answer<std::pair<FileId, Attr>>> mkdir(FileId dir, std::string name) = 0;
  virtual asio::awaitable<Stat> remove(FileId dir, std::string name) = 0;
  virtual asio::awaitable<Stat> rename(FileId from_dir, std::string from_name, FileId to_dir, std::string to_name) = 0;
  // Entries after the entry whose cookie is `start_after` (0: from the first), at most
  // `max_entries`; Stat::BadCookie when the file system cannot go on after
  // `start_after` (no longer in the folder, or in a listing it no longer keeps).
  virtual asio::awaitable<Answer<DirPage>> readdir(FileId dir, FileId start_after, std::size_t max_entries) = 0;
  // readdir with the client's cookie verifier (zeros on a first page); the page
  // carries the verifier to send next. The default leaves verifiers at zero and
  // calls readdir.
  virtual asio::awaitable<Answer<DirPage>> readdir_verified(FileId dir, FileId start_after, CookieVerifier verifier,
                                                            std::size_t max_entries);
  // readdir from the first entry, without attributes.
  virtual asio::awaitable<Answer<DirPageSimple>> readdir_simple(FileId dir, std::size_t count);
  virtual asio::awaitable<Answer<std::pair<FileId, Attr>>> symlink(FileId dir, std::string name, std::string target,
                                                                   SetAttr attr) = 0;
  virtual asio::awaitable<Answer<std::string>> readlink(FileId id) = 0;
  // The defaults of FsInfo, for any id getattr knows.
  virtual asio::awaitable<Answer<FsInfo>> fsinfo(FileId id);
  virtual Handle id_to_fh(FileId id) = 0;
  virtual Answer<FileId> fh_to_id(std::span<const std::uint8_t> handle) = 0;
  // `path` is what follows the export name in a MOUNT request ("" or "/..." ).
  virtual asio::awaitable<Answer<FileId>> path_to_id(std::string path) = 0;
  // Eight bytes naming this server instance (write verifier, cookie verifier).
  virtual std::array<std::uint8_t, 8> serverid();
};

}  // namespace kv::nfs

#pragma once
// Turns one RPC record into its reply: RPC checks, then the MOUNT or NFS program.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nfs/src/filesystem.h"
#include "nfs/src/rpc.h"

namespace kv::nfs {

constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kNfsVersion = 3;
constexpr std::uint32_t kMountProgram = 100005;
constexpr std::uint32_t kMountVersion = 3;
constexpr std::size_t kMaxPath = 1024;  // MNTPATHLEN
constexpr std::size_t kMaxName = 255;   // longest file name taken from a request

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<FileSystem> fs, std::string export_name)
      : fs_(std::move(fs)), export_name_(std::move(export_name)) {}

  // The finished reply to `record`, or none when it calls for no answer (not a
  // call, or the caller's connection went away while it ran).
  asio::awaitable<std::optional<Reply>> dispatch(std::span<const std::uint8_t> record);

  FileSystem& fs() { return *fs_; }

 private:
  asio::awaitable<AcceptStat> mount(const Call& call, XdrReader& args, XdrWriter& out);

  std::shared_ptr<FileSystem> fs_;
  std::string export_name_;
};

// Runs NFSv3 procedure `call.proc` into `out`; bulk data of a READ goes to
// `reply`'s data or file.
asio::awaitable<AcceptStat> nfs3_call(FileSystem& fs, const Call& call, XdrReader& args, XdrWriter& out,
                                      Reply& reply);

// How many bytes the reply to `record` may take, for a connection's reply
// budget: a READ's count, a READDIR's or READDIRPLUS's maxcount, and a little
// for any other call.
std::size_t reply_bound(std::span<const std::uint8_t> record);

// The part of a MOUNT path after the export name ("" or "/..."), or none when the
// path does not name the export. Leading slashes are skipped; the name compares
// in constant time.
std::optional<std::string> match_export(std::string_view path, std::string_view export_name);

}  // namespace kv::nfs

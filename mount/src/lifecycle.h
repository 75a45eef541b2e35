#pragma once
// One running mount of one computer's drives: the folder, the local NFS server serving
// the computer's RemoteFs on 127.0.0.1, the FUSE bridge that mounts that export at the
// folder, the computer's link, and the unmount guard: a shell holding a pipe that only
// this program writes, which unmounts the folder when the program ends in any way.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "mount/src/fs.h"
#include "mount/src/link.h"
#include "mount/src/mounts_api.h"
#include "nfs/src/server.h"

namespace kv::mount {

inline constexpr const char* kFusermount = "/usr/bin/fusermount3";
inline constexpr const char* kShell = "/bin/sh";
// The guard's script; "$1" is the mount folder. Once unmounted, the folder goes too when
// it is empty, as an orderly stop removes it: a program that ended any other way leaves
// no empty folder behind.
inline constexpr const char* kGuardScript =
    "trap '' INT TERM HUP; read -r _; /usr/bin/fusermount3 -u -z \"$1\"; exec /bin/rmdir -- \"$1\"";

// The bridge program: beside the running program when it is there, else where the build
// put it.
std::filesystem::path bridge_path();

// The home folder joined with "Kelvarun"; none without a home folder.
std::optional<std::filesystem::path> mount_root();

// Whether the folder is a mount point now, from /proc/self/mountinfo.
bool is_mounted(const std::filesystem::path& dir);
// The mount points of /proc/self/mountinfo, unescaped.
std::vector<std::filesystem::path> mount_points(const std::string& mountinfo);

struct Places {
  asio::any_io_executor ex;        // the runtime's workers
  asio::any_io_executor blocking;  // its blocking pool
  Clock* clock = &system_clock();
  std::filesystem::path bridge = bridge_path();
};

// "exit status: N", or "signal: N (NAME)".
std::string exit_wording(int exit_code, int signal);

asio::awaitable<bool> unmount(Places places, std::filesystem::path dir);
asio::awaitable<void> unmount_stale(Places places, std::filesystem::path dir);
asio::awaitable<Status> make_private_folder(Places places, std::filesystem::path dir);

class Guard {
 public:
  Guard() = default;
  Guard(Guard&& o) noexcept;
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Dropping a guard releases its shell, which unmounts the folder.
  ~Guard();

  // Never fails: a shell that can't start gives a guard without one.
  static Guard start(const std::filesystem::path& dir);
  // Ends the guard: a folder already unmounted kills the shell; else the shell is
  // released and unmounts the folder itself.
  asio::awaitable<void> unmounted(Places places, bool unmounted);
  pid_t pid() const { return pid_; }

 private:
  void release();
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The bridge's background process, held by a pidfd, through which a signal reaches that
// process and no other even once its id is reused. Ending it ends the FUSE connection,
// so that programs still using the folder get errors instead of waiting.
class BridgeProcess {
 public:
  BridgeProcess() = default;
  BridgeProcess(BridgeProcess&& o) noexcept;
  BridgeProcess& operator=(BridgeProcess&& o) noexcept;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess();

  // The process whose id the bridge printed, when it runs `bridge`; none otherwise.
  static BridgeProcess find(const std::string& printed, const std::filesystem::path& bridge);
  // Kills it (a stopped one too) and lets go of it.
  void kill();
  // Kills it and lets go of it once it has ended (it then holds no memory and no file of
  // the mount), or once `limit` has passed on `clock`; the wait is on `blocking`. Whether
  // it ended.
  static asio::awaitable<bool> end(BridgeProcess process, asio::any_io_executor blocking, Clock& clock,
                                   std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

class RunningMount final : public Mount {
 public:
  static asio::awaitable<Result<std::unique_ptr<RunningMount>>> start_with(std::shared_ptr<Link> link,
                                                                          std::filesystem::path dir, Places places);
  const std::filesystem::path& folder() const override { return dir_; }
  asio::awaitable<void> stop() override;
  RemoteFs& fs() { return *fs_; }
  uint16_t port() const { return server_->port(); }

 private:
  RunningMount() = default;
  std::filesystem::path dir_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<RemoteFs> fs_;
  std::shared_ptr<nfs::Server> server_;
  BridgeProcess bridge_;
  Guard guard_;
  Places places_;
  bool stopped_ = false;
};

}  // namespace kv::mount

#include "mount/src/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/src/settings.h"
#include "remote/src/blocking.h"

extern char** environ;

namespace kv::mount {

namespace fsys = std::filesystem;

namespace {
// How long a stop waits for the killed bridge to end: the kernel gives back its memory
// within moments even on a loaded machine.
constexpr std::chrono::milliseconds kBridgeEndLimit{5000};
}  // namespace

fsys::path bridge_path() {
  std::error_code ec;
  auto self = fsys::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "kelvarun-mount";
    if (fsys::exists(beside, ec)) return beside;
  }
  return KV_MOUNT_BRIDGE;
}

std::optional<fsys::path> mount_root() {
  auto home = settings::home_dir();
  if (!home) return std::nullopt;
  return *home / "Kelvarun";
}

std::vector<fsys::path> mount_points(const std::string& mountinfo) {
  std::vector<fsys::path> out;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    // Blanks, tabs, line breaks and backslashes are written as three octal digits.
    std::string plain;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && point.size() - i >= 4) {
        plain += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    out.emplace_back(plain);
  }
  return out;
}

bool is_mounted(const fsys::path& dir) {
  auto info = fs::read_file("/proc/self/mountinfo");
  if (!info) return false;
  const auto want = dir.lexically_normal();
  for (const auto& p : mount_points(*info))
    if (p.lexically_normal() == want) return true;
  return false;
}

std::string exit_wording(int exit_code, int signal) {
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + " (SIG" + std::string(name ? name : "UNKNOWN") + ")";
  }
  return "exit status: " + std::to_string(exit_code);
}

namespace {

asio::awaitable<Result<process::Output>> run_on_pool(Places places, process::Command command) {
  auto job = [command]() { return process::run(command); };
  co_return co_await remote::on_pool(places.blocking, job);
}

asio::awaitable<bool> fusermount(Places places, std::vector<std::string> args) {
  process::Command c{kFusermount, args};
  c.time_limit = std::chrono::seconds(30);
  auto r = co_await run_on_pool(places, c);
  const bool done = r && r->success();
  co_return done;
}

}  // namespace

asio::awaitable<bool> unmount(Places places, fsys::path dir) {
  std::vector<std::string> plain = {"-u", dir.string()};
  const bool done = co_await fusermount(places, plain);
  if (done) co_return true;
  std::vector<std::string> lazy = {"-u", "-z", dir.string()};
  const bool forced = co_await fusermount(places, lazy);
  co_return forced;
}

asio::awaitable<void> unmount_stale(Places places, fsys::path dir) {
  auto check = [dir]() -> Result<bool> { return is_mounted(dir); };
  auto mounted = co_await remote::on_pool(places.blocking, check);
  if (mounted && *mounted) (void)co_await unmount(places, dir);
}

asio::awaitable<Status> make_private_folder(Places places, fsys::path dir) {
  auto job = [dir]() -> Result<bool> {
    KV_CHECK(fs::create_dirs(dir));
    auto root = mount_root();
    bool inside = false;
    if (root) {
      auto rel = dir.lexically_normal().lexically_relative(root->lexically_normal());
      inside = !rel.empty() && *rel.begin() != "..";
    }
    for (fsys::path at = dir;;) {
      if (::chmod(at.c_str(), 0700) != 0) return Error::from_errno(errno);
      if (!inside || at.lexically_normal() == root->lexically_normal() || !at.has_parent_path() ||
          at.parent_path() == at)
        break;
      at = at.parent_path();
    }
    return true;
  };
  auto r = co_await remote::on_pool(places.blocking, job);
  if (!r) co_return r.error();
  co_return ok();
}

// --- guard ---

Guard::Guard(Guard&& o) noexcept : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)) {}
Guard& Guard::operator=(Guard&& o) noexcept {
  release();
  pid_ = std::exchange(o.pid_, -1);
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}
Guard::~Guard() { release(); }

void Guard::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pid_ = -1;
}

Guard Guard::start(const fsys::path& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Guard();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  process::close_other_descriptors(actions);
  // A process group of its own, default signal handling: signals to the program's group
  // don't reach it, and its script ignores the usual ones itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string folder = dir.string();
  std::vector<std::string> args = {"sh", "-c", kGuardScript, "sh", folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kShell, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return Guard();
  }
  Guard g;
  g.pid_ = pid;
  g.fd_ = fds[1];
  return g;
}

asio::awaitable<void> Guard::unmounted(Places places, bool unmounted) {
  const pid_t pid = std::exchange(pid_, -1);
  const int fd = std::exchange(fd_, -1);
  if (pid < 0) co_return;
  if (unmounted) ::kill(pid, SIGKILL);
  if (fd >= 0) ::close(fd);
  // Reaped on the pool: the released shell ends once its unmount has run.
  auto reap = [pid]() -> Result<bool> {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  };
  (void)co_await remote::on_pool(places.blocking, reap);
}

// --- the bridge's process ---

BridgeProcess::BridgeProcess(BridgeProcess&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
BridgeProcess& BridgeProcess::operator=(BridgeProcess&& o) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}
BridgeProcess::~BridgeProcess() {
  if (fd_ >= 0) ::close(fd_);
}

BridgeProcess BridgeProcess::find(const std::string& printed, const fsys::path& bridge) {
  BridgeProcess p;
  char* end = nullptr;
  const long pid = std::strtol(printed.c_str(), &end, 10);
  if (pid <= 0 || end == printed.c_str() || (*end != '\n' && *end != '\0')) return p;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return p;
  // A signal through the pidfd reaches the process it was opened on and no other, even
  // once the id is reused: that process is checked to be the bridge, once.
  std::error_code ec;
  const auto exe = fsys::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !fsys::equivalent(exe, bridge, ec)) {
    ::close(fd);
    return p;
  }
  p.fd_ = fd;
  return p;
}

void BridgeProcess::kill() {
  if (fd_ < 0) return;
  (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  ::close(std::exchange(fd_, -1));
}

asio::awaitable<bool> BridgeProcess::end(BridgeProcess process, asio::any_io_executor blocking, Clock& clock,
                                         std::chrono::milliseconds limit) {
  if (process.fd_ < 0) co_return true;
  (void)::syscall(SYS_pidfd_send_signal, process.fd_, SIGKILL, nullptr, 0);
  // A pidfd reads as ready once its process has ended. The clock is read between short
  // waits, so an injected clock moved past the limit takes effect at once.
  auto ended = [fd = process.fd_, &clock, until = clock.now() + limit]() -> Result<bool> {
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      const int n = ::poll(&ready, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (clock.now() >= until) return false;
    }
  };
  const Result<bool> out = co_await remote::on_pool(blocking, ended);
  co_return out && *out;
}

// --- the mount ---

asio::awaitable<Result<std::unique_ptr<RunningMount>>> RunningMount::start_with(std::shared_ptr<Link> link,
                                                                               fsys::path dir, Places places) {
  auto fs = RemoteFs::create(link, places.ex, *places.clock);
  auto gate = fs->gate();
  auto drives = co_await link->list_drives();
  if (!drives) co_return drives.error().context("couldn't reach the computer");
  fs->folders().store_drives(*drives);
  fs->folders().list_inside(kRootId, places.ex);

  co_await unmount_stale(places, dir);
  if (auto made = co_await make_private_folder(places, dir); !made) co_return made.error();

  nfs::ServerOptions options;
  options.export_name = gate->name();
  options.address = "127.0.0.1";
  options.port = 0;
  options.clock = places.clock;
  // The bridge keeps up to 3 MiB of reads out ahead of each program reading a file in
  // order: room for two such programs and the small calls besides, so one program
  // waiting on the computer doesn't stop the connection being read for the others.
  options.reply_budget = 8u << 20;
  auto server = nfs::Server::start(places.ex, fs, options);
  if (!server) co_return server.error();
  auto s = *server;

  process::Command bridge{places.bridge.string(), {std::to_string(s->port()), gate->name(), dir.string()}};
  bridge.time_limit = std::chrono::seconds(120);
  auto ran = co_await run_on_pool(places, std::move(bridge));
  if (!ran || !ran->success()) {
    // A bridge that never said the folder is mounted may have mounted it all the same:
    // killed (past its time limit, say) after the mount was made. Nothing stays mounted
    // there, and a bridge that goes on in the background ends with its mount.
    co_await unmount_stale(places, dir);
    s->stop();
    if (!ran) co_return ran.error();
    // The bridge's own words go where its standard error would have gone.
    if (!ran->err.empty()) (void)!::write(STDERR_FILENO, ran->err.data(), ran->err.size());
    co_return Error("the system refused to mount the drives (" + exit_wording(ran->exit_code, ran->signal) + ")");
  }

  BridgeProcess process = BridgeProcess::find(ran->out, places.bridge);
  Guard guard = Guard::start(dir);
  if (!gate->confirm()) {
    const bool gone = co_await unmount(places, dir);
    co_await guard.unmounted(places, gone);
    process.kill();
    s->stop();
    co_return Error(
        "another program on this computer got in the way while the drives were being shown in Files, so they weren't; "
        "try again");
  }
  std::unique_ptr<RunningMount> m(new RunningMount());
  m->dir_ = std::move(dir);
  m->link_ = std::move(link);
  m->fs_ = std::move(fs);
  m->server_ = std::move(s);
  m->bridge_ = std::move(process);
  m->guard_ = std::move(guard);
  m->places_ = std::move(places);
  co_return m;
}

asio::awaitable<void> RunningMount::stop() {
  if (std::exchange(stopped_, true)) co_return;
  const bool gone = co_await unmount(places_, dir_);
  co_await guard_.unmounted(places_, gone);
  // Unmounted (lazily when in use), the folder still serves the programs that were in
  // it for as long as the bridge runs, each call waiting out the bridge's time limits
  // once this program's server is gone: ending the bridge gives them errors at once. It
  // is waited for, so that none outlives the stop.
  if (!co_await BridgeProcess::end(std::move(bridge_), places_.blocking, *places_.clock, kBridgeEndLimit)) {
    const std::string said = "the mount's background process for " + dir_.string() + " didn't end within " +
                             std::to_string(kBridgeEndLimit.count()) + " ms of being stopped\n";
    (void)!::write(STDERR_FILENO, said.data(), said.size());
  }
  server_->stop();
  co_await link_->close();
  auto remove = [dir = dir_]() -> Result<bool> {
    std::error_code ec;
    fsys::remove(dir, ec);  // only an empty folder goes; anything else is left alone
    return true;
  };
  (void)co_await remote::on_pool(places_.blocking, remove);
}

}  // namespace kv::mount

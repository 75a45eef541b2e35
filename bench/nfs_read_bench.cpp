// Reading a 1 GiB file through libnfs from this NFS server (the demo file system
// over a local folder), against reading it locally and against Debian's
// nfs-ganesha (FSAL VFS) serving the same folder, measured in the same run; then
// a 256 MiB file read with nfs-cat (one READ at a time) from each server in
// turn, rounds interleaved. Prints each rate and the ratios; the target is at
// least ganesha's rate.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

extern "C" {
#include <nfsc/libnfs.h>
}

#include "nfs/src/local_fs.h"
#include "nfs/src/server.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using kv::nfs::LocalFolderFs;
using kv::nfs::Server;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kCatSize = 256ull << 20;
constexpr int kCatRounds = 11;
constexpr const char* kNfsCat = "/usr/bin/nfs-cat";
constexpr std::size_t kChunk = 8u << 20;  // one nfs_pread; libnfs splits it into READs of rtmax
constexpr const char* kExport = "bench";
constexpr const char* kGanesha = "/usr/bin/ganesha.nfsd";
constexpr const char* kRpcbind = "/usr/sbin/rpcbind";

fsys::path g_dir;
fsys::path g_file;
std::string g_ours_url;
std::string g_ganesha_url;
// The same with "{}" in place of the file name.
std::string g_ours_pattern;
std::string g_ganesha_pattern;
std::string g_ganesha_failure;
pid_t g_ganesha_pid = -1;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

void make_file(const fsys::path& path, std::uint64_t size) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

// Reads the whole file through libnfs; false with the reason on failure.
bool read_via_nfs(const std::string& url, std::uint64_t& total, std::string& why) {
  nfs_context* nfs = nfs_init_context();
  std::vector<char> buffer(kChunk);
  bool ok = false;
  nfs_url* parsed = nfs_parse_url_full(nfs, url.c_str());
  nfsfh* fh = nullptr;
  if (!parsed) {
    why = nfs_get_error(nfs);
  } else if (nfs_mount(nfs, parsed->server, parsed->path) != 0 ||
             nfs_open(nfs, parsed->file, O_RDONLY, &fh) != 0) {
    why = nfs_get_error(nfs);
  } else {
    total = 0;
    for (;;) {
      int n = nfs_pread(nfs, fh, total, kChunk, buffer.data());
      if (n < 0) {
        why = nfs_get_error(nfs);
        break;
      }
      if (n == 0) break;
      total += std::uint64_t(n);
    }
    ok = why.empty() && total == kFileSize;
    if (ok == false && why.empty()) why = "short read: " + std::to_string(total);
    nfs_close(nfs, fh);
  }
  if (parsed) nfs_destroy_url(parsed);
  nfs_destroy_context(nfs);
  return ok;
}

void BM_LocalRead(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    int fd = ::open(g_file.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += std::uint64_t(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFileSize));
}

void nfs_bench(benchmark::State& state, const std::string& url, const std::string& unavailable) {
  if (url.empty()) {
    state.SkipWithError(unavailable.c_str());
    return;
  }
  for (auto _ : state) {
    std::uint64_t total = 0;
    std::string why;
    if (!read_via_nfs(url, total, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFileSize));
}

void BM_NfsReadThisServer(benchmark::State& state) { nfs_bench(state, g_ours_url, "not started"); }
void BM_NfsReadGanesha(benchmark::State& state) { nfs_bench(state, g_ganesha_url, g_ganesha_failure); }

// nfs-ganesha registers with rpcbind, which listens on every address: the whole
// run moves into a network namespace of its own (loopback only) and a mount
// namespace with a private /run, so that neither touches the host's.
bool enter_private_network(std::string& why) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why = std::string("couldn't make a private network namespace for rpcbind (needs root): ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    why = std::string("couldn't give rpcbind a private /run: ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  if (!up) why = std::string("couldn't bring up loopback: ") + std::strerror(errno);
  return up;
}

// Starts `argv` in a process group of its own. With posix_spawn, never fork and exec by
// hand: this process has the server's threads running, and a forked child that
// allocated before exec could wait for ever on a lock one of them held.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

std::string with_file(std::string pattern, const std::string& file) {
  return pattern.replace(pattern.find("{}"), 2, file);
}

// Seconds nfs-cat takes to copy `url` to /dev/null; none when it fails.
std::optional<double> nfs_cat_seconds(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kNfsCat), const_cast<char*>(url.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kNfsCat, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  // A copy that hangs is killed after ten minutes and counts as failed.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds this process (this server's threads) has used.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds process `pid` has used (clock ticks of /proc/PID/stat).
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// nfs-cat of the 256 MiB file from each server in turn, round after round; also
// the CPU time each server spent, which the machine's load disturbs less.
void compare_nfs_cat() {
  if (g_ganesha_pattern.empty() || ::access(kNfsCat, X_OK) != 0) {
    std::printf("nfs-cat: not measured (%s)\n", g_ganesha_pattern.empty() ? "no nfs-ganesha" : "no nfs-cat");
    return;
  }
  std::vector<double> ratios;
  double best_ours = 1e9, best_theirs = 1e9, cpu_ours = 0, cpu_theirs = 0;
  auto mib_s = [](double seconds) { return double(kCatSize) / (1 << 20) / seconds; };
  for (int round = 0; round < kCatRounds; ++round) {
    double cpu = own_cpu_seconds();
    auto ours = nfs_cat_seconds(with_file(g_ours_pattern, "cat.bin"));
    cpu_ours += own_cpu_seconds() - cpu;
    cpu = cpu_seconds_of(g_ganesha_pid);
    auto theirs = nfs_cat_seconds(with_file(g_ganesha_pattern, "cat.bin"));
    cpu_theirs += cpu_seconds_of(g_ganesha_pid) - cpu;
    if (!ours || !theirs) {
      std::printf("nfs-cat round %d failed (%s)\n", round + 1, ours ? "nfs-ganesha" : "this server");
      return;
    }
    ratios.push_back(*theirs / *ours);
    best_ours = std::min(best_ours, *ours);
    best_theirs = std::min(best_theirs, *theirs);
    std::printf("nfs-cat 256 MiB round %d: this server %.0f MiB/s, nfs-ganesha %.0f MiB/s, ratio %.3f\n", round + 1,
                mib_s(*ours), mib_s(*theirs), ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("nfs-cat ratio this server / nfs-ganesha: median %.3f of %d interleaved rounds (target: at least 1)\n",
              ratios[ratios.size() / 2], kCatRounds);
  std::printf("nfs-cat best round: this server %.0f MiB/s, nfs-ganesha %.0f MiB/s, ratio %.3f\n", mib_s(best_ours),
              mib_s(best_theirs), best_theirs / best_ours);
  std::printf("nfs-cat server CPU per 256 MiB: this server %.0f ms, nfs-ganesha %.0f ms\n",
              cpu_ours / kCatRounds * 1e3, cpu_theirs / kCatRounds * 1e3);
}

// The log lines of a failed start worth showing.
std::string log_errors(const fsys::path& log) {
  std::ifstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(":FATAL :") != std::string::npos || line.find(":MAJ :") != std::string::npos)
      out += "\n  " + line;
  return out;
}

// nfs-ganesha with FSAL VFS on two free ports of 127.0.0.1, NFSv3 over TCP only.
struct Ganesha {
  pid_t pid = -1;
  pid_t rpcbind = -1;
  ~Ganesha() {
    stop(pid);
    stop(rpcbind);
  }

  void start(bool private_network) {
    if (::access(kGanesha, X_OK) != 0 || ::access(kRpcbind, X_OK) != 0) {
      g_ganesha_failure = "nfs-ganesha or rpcbind is not installed (scripts/deps installs them)";
      return;
    }
    if (!private_network) return;
    rpcbind = spawn({kRpcbind, "-f"});
    for (int i = 0; i < 50; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket probe(io);
      std::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), 111}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::uint16_t nfs_port = free_port(), mnt_port = free_port();
    fsys::path conf = g_dir / "ganesha.conf", log = g_dir / "ganesha.log", pidfile = g_dir / "ganesha.pid";
    // No Bind_addr: ganesha resolves it with AI_ADDRCONFIG, which finds no IPv4
    // address in a namespace that has only loopback; loopback is all there is.
    std::ofstream(conf) << "NFS_CORE_PARAM {\n  NFS_Port = " << nfs_port
                        << ";\n  MNT_Port = " << mnt_port
                        << ";\n  NFS_Protocols = 3;\n  Protocols = 3;\n  Enable_NLM = false;\n  Enable_RQUOTA = false;\n"
                           "  Enable_UDP = false;\n}\n"
                           "NFSV4 { Graceless = true; }\n"
                           "EXPORT {\n  Export_Id = 1;\n  Path = "
                        << (g_dir / "data").string() << ";\n  Pseudo = /" << kExport
                        << ";\n  Access_Type = RO;\n  Squash = No_Root_Squash;\n  Protocols = 3;\n"
                           "  Transports = TCP;\n  SecType = sys;\n  FSAL { Name = VFS; }\n}\n";
    pid = spawn({kGanesha, "-F", "-f", conf.string(), "-L", log.string(), "-p", pidfile.string(), "-N", "NIV_EVENT"});
    std::string pattern = "nfs://127.0.0.1" + (g_dir / "data").string() + "/{}?version=3&nfsport=" +
                          std::to_string(nfs_port) + "&mountport=" + std::to_string(mnt_port);
    std::string url = with_file(pattern, "big.bin");
    std::string why;
    for (int i = 0; i < 60; ++i) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        g_ganesha_failure = "nfs-ganesha exited at start:" + log_errors(log);
        return;
      }
      nfs_context* nfs = nfs_init_context();
      nfs_url* parsed = nfs_parse_url_full(nfs, url.c_str());
      bool up = parsed && nfs_mount(nfs, parsed->server, parsed->path) == 0;
      if (!up) why = nfs_get_error(nfs);
      if (parsed) nfs_destroy_url(parsed);
      nfs_destroy_context(nfs);
      if (up) {
        g_ganesha_pid = pid;
        g_ganesha_url = url;
        g_ganesha_pattern = pattern;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    g_ganesha_failure = "nfs-ganesha did not answer MOUNT within 30 s (" + why + "):" + log_errors(log);
  }
};

// Keeps each run's rate to print the ratios at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;  // bytes per second
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      double seconds = r.GetAdjustedRealTime() * r.iterations / 1e9 *
                       (r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
      rates[r.run_name.function_name] = double(kFileSize) * double(r.iterations) / seconds;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: namespaces are per thread and inherited.
  bool private_network = enter_private_network(g_ganesha_failure);
  char tmpl[] = "/var/tmp/kv-nfs-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_file = g_dir / "data" / "big.bin";
  make_file(g_file, kFileSize);
  make_file(g_dir / "data" / "cat.bin", kCatSize);

  asio::io_context io;
  auto fs = LocalFolderFs::open((g_dir / "data").string());
  kv::nfs::ServerOptions options;
  options.export_name = kExport;
  auto server = Server::start(io.get_executor(), *fs, options);
  if (!server.ok()) {
    std::cerr << server.error().to_string() << '\n';
    return 1;
  }
  std::vector<std::thread> threads;
  auto work = asio::make_work_guard(io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::string port = std::to_string((*server)->port());
  g_ours_pattern = "nfs://127.0.0.1/" + std::string(kExport) + "/{}?version=3&nfsport=" + port + "&mountport=" + port;
  g_ours_url = with_file(g_ours_pattern, "big.bin");

  {
    Ganesha ganesha;
    ganesha.start(private_network);

    benchmark::RegisterBenchmark("local_read_1GiB", BM_LocalRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("nfs_read_1GiB/this_server", BM_NfsReadThisServer)
        ->Unit(benchmark::kMillisecond)->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("nfs_read_1GiB/ganesha_vfs", BM_NfsReadGanesha)
        ->Unit(benchmark::kMillisecond)->UseRealTime()
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto rate = [&](const std::string& name) -> std::optional<double> {
      auto it = reporter.rates.find(name);
      if (it == reporter.rates.end()) return std::nullopt;
      return it->second;
    };
    auto local = rate("local_read_1GiB"), ours = rate("nfs_read_1GiB/this_server"),
         theirs = rate("nfs_read_1GiB/ganesha_vfs");
    auto mib = [](double bps) { return bps / (1 << 20); };
    if (local) std::printf("local read: %.0f MiB/s\n", mib(*local));
    if (ours) std::printf("this server via libnfs: %.0f MiB/s\n", mib(*ours));
    if (theirs) std::printf("nfs-ganesha (FSAL VFS) via libnfs: %.0f MiB/s\n", mib(*theirs));
    if (local && ours) std::printf("ratio this server / local read: %.3f\n", *ours / *local);
    if (ours && theirs) std::printf("ratio this server / nfs-ganesha: %.3f (target: at least 1)\n", *ours / *theirs);
    if (!theirs)
      std::printf("nfs-ganesha could not be measured: %s\n",
                  g_ganesha_failure.empty() ? "its reads failed" : g_ganesha_failure.c_str());
    compare_nfs_cat();
  }

  (*server)->stop();
  work.reset();
  for (auto& t : threads) t.join();
  fsys::remove_all(g_dir);
  return 0;
}

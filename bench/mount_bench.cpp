// A paired computer's drive read through its mount (local NFS server, FUSE bridge,
// chunk cache), measured in the same run against baselines:
// - a 1 GiB file read sequentially through the mount in 1 MiB blocks, as dd does,
//   against the same file read by the client's sized read, as `kvtool remote cat` does
//   ("ratio": mount rate / cat rate, target at least 0.6);
// - `ls -l` of a folder of 10,000 files (every name listed and stat'ed) through a fresh
//   mount, cold and then warm, against the same on the source folder (targets: cold
//   under 1 s, warm under 50 ms);
// - two files read at once through one mount against one of them read alone, each
//   file four times the chunk cache ("ratio": the pair's rate / the one's rate, target
//   at least 1.5): as the rig is, and with every read answer of the computer held back
//   20 ms, as a computer farther away than this one answers (argument: the delay in ms);
// - a second read of a file that fits the chunk cache against its first read through a
//   fresh mount ("ratio": first time / second time, target at least 3). The kernel's
//   page cache of the mounted file is dropped between the two, so the second read comes
//   from the chunk cache.
// Runs in a mount namespace of its own (root), so nothing it mounts is seen outside.
//
// KV_MOUNT_BENCH_BIG_MIB sets the size of the sequentially read file (default 1024).

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench/run_within.h"
#include "core/src/process.h"
#include "mount/src/lifecycle.h"
#include "mount/src/link.h"
#include "remote/src/client/client.h"
#include "remote/src/server/server.h"

namespace {

namespace fsys = std::filesystem;
using namespace kv;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kWarmFile = 48 * kMiB;  // fits the chunk cache of 64 chunks
constexpr uint64_t kPairFile = 256 * kMiB;  // each of the two read at once
constexpr int kListed = 10'000;
constexpr const char* kDrive = "Bench";
constexpr std::chrono::seconds kStallLimit{180};

fsys::path g_dir;  // drive/, server/, client/, mnt/
uint64_t g_big = 1024 * kMiB;

void make_file(const fsys::path& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (uint64_t written = 0; written < size;) {
    for (auto& v : block) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
    const uint64_t n = std::min<uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Reads a whole file in 1 MiB blocks, as `dd bs=1M` does; the bytes read.
uint64_t dd(const fsys::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(kMiB);
  uint64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
  ::close(fd);
  return got;
}

// Drops the kernel's cached pages of a file.
void drop_pages(const fsys::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// What `ls -l` does: list the folder and stat every entry; the count of entries.
int ls_l(const fsys::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  struct stat st;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

double seconds_of(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A file server on the drive folder, a paired client endpoint, two runtime threads and
// a blocking pool; mounts of the server's drives on demand.
struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  asio::thread_pool blocking{4};
  std::vector<std::thread> threads;
  std::shared_ptr<remote::LocalServer> server;
  std::shared_ptr<p2p::Endpoint> client_ep;
  p2p::EndpointAddr address;
  std::string failure;

  // `delay`: how long the computer holds back every answer to a read.
  explicit Rig(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    remote::RootsProvider roots = [] {
      return std::vector<remote::DriveRoot>{remote::DriveRoot{kDrive, g_dir / "drive", {}, 0, 0}};
    };
    remote::ServerOptions options;
    options.bind_addr = loopback();
    if (delay.count() > 0) options.read_delay = [delay](const std::string&, const std::string&) { return delay; };
    auto started = run(remote::LocalServer::start(g_dir / "server", "Bench Server", roots, options));
    if (!started) {
      failure = "server: " + started.error().to_string();
      return;
    }
    server = *started;
    auto bound = run(remote::Client::bind(g_dir / "client", loopback()));
    if (!bound) {
      failure = "client: " + bound.error().to_string();
      return;
    }
    client_ep = *bound;
    auto invite = server->invite();
    auto paired = run(remote::Client::pair(client_ep, invite, "Bench", remote::protocol::DeviceKind::Computer));
    if (!paired) {
      failure = "pairing: " + paired.error().to_string();
      return;
    }
    paired->first.close();
    address = invite.addr;
  }
  ~Rig() {
    if (client_ep) client_ep->close();
    if (server) {
      run([](std::shared_ptr<remote::LocalServer> s) -> asio::awaitable<bool> {
        co_await s->shutdown();
        co_return true;
      }(server));
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking.join();
  }
  static p2p::SocketAddr loopback() { return p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }

  // Runs `a` on the runtime and waits for it. Something that makes no end within the
  // limit stops the whole run: a stall is a finding, not a figure.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto result = bench::run_within(io, std::move(a), kStallLimit);
    if (!result) stalled();
    return std::move(*result);
  }
  [[noreturn]] static void stalled() {
    (void)process::run(process::Command{mount::kFusermount, {"-u", "-z", (g_dir / "mnt").string()}});
    bench::stop_stalled("mount_bench:", kStallLimit, g_dir);
  }
  // A whole file read with the client's sized read, as `kvtool remote cat` reads it.
  uint64_t cat(const std::string& path) {
    return run([](std::shared_ptr<p2p::Endpoint> ep, p2p::EndpointAddr to, std::string path) -> asio::awaitable<uint64_t> {
      auto client = co_await remote::Client::connect(ep, to);
      if (!client) co_return 0;
      uint64_t got = 0;
      remote::ByteSink sink = [&got](std::span<const uint8_t> bytes) -> Status {
        got += bytes.size();
        return ok();
      };
      auto size = co_await client->read_sized_to(kDrive, path, 0, UINT64_MAX, sink);
      client->close();
      co_return size && *size == got ? got : 0;
    }(client_ep, address, path));
  }
  mount::Places places() { return mount::Places{io.get_executor(), blocking.get_executor()}; }
  // A fresh mount of the computer's drives; none on failure.
  std::unique_ptr<mount::RunningMount> mount() {
    auto link = mount::Remote::create(client_ep, address);
    link->sharing_endpoint();
    auto m = run(mount::RunningMount::start_with(link, g_dir / "mnt", places()));
    if (!m) {
      failure = "mount: " + m.error().to_string();
      return nullptr;
    }
    return std::move(*m);
  }
  void unmount(std::unique_ptr<mount::RunningMount> m) {
    run([](std::unique_ptr<mount::RunningMount> m) -> asio::awaitable<bool> {
      co_await m->stop();
      co_return true;
    }(std::move(m)));
  }
  fsys::path mounted(const std::string& rel) const { return g_dir / "mnt" / kDrive / rel; }
  // Runs `f` on a fresh mount, leaving the mount and its stop out of the timing; false
  // when the mount failed.
  template <class F>
  bool on_fresh_mount(benchmark::State& state, F f) {
    state.PauseTiming();
    auto m = mount();
    state.ResumeTiming();
    if (!m) return false;
    f();
    state.PauseTiming();
    unmount(std::move(m));
    state.ResumeTiming();
    return true;
  }
};

// The mount and the client's read take turns in every iteration, so both see the same load.
void BM_SequentialReadVsRemoteCat(benchmark::State& state) {
  Rig rig;
  auto m = rig.failure.empty() ? rig.mount() : nullptr;
  if (!m) return state.SkipWithError(rig.failure.c_str());
  double mount_s = 0, cat_s = 0;
  bool mount_ok = true, cat_ok = true;
  for (auto _ : state) {
    drop_pages(rig.mounted("big.bin"));
    std::future<uint64_t> read = std::async(std::launch::async, [&] { return dd(rig.mounted("big.bin")); });
    mount_s += seconds_of([&] {
      if (read.wait_for(kStallLimit) != std::future_status::ready) Rig::stalled();
      mount_ok = read.get() == g_big && mount_ok;
    });
    cat_s += seconds_of([&] { cat_ok = rig.cat("big.bin") == g_big && cat_ok; });
  }
  rig.unmount(std::move(m));
  if (!mount_ok) return state.SkipWithError("a read through the mount failed or came out short");
  if (!cat_ok) return state.SkipWithError("the client's read failed or came out short");
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(g_big);
  state.counters["mount_MBps"] = n / mount_s / 1e6;
  state.counters["remote_cat_MBps"] = n / cat_s / 1e6;
  state.counters["ratio"] = cat_s / mount_s;
}
BENCHMARK(BM_SequentialReadVsRemoteCat)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Two files read at once through one mount, against one of them alone; the kernel's
// pages of both are dropped before each read.
void BM_TwoFilesAtOnceVsOne(benchmark::State& state) {
  Rig rig(std::chrono::milliseconds(state.range(0)));
  auto m = rig.failure.empty() ? rig.mount() : nullptr;
  if (!m) return state.SkipWithError(rig.failure.c_str());
  const auto a = rig.mounted("pair-a.bin"), b = rig.mounted("pair-b.bin");
  double one_s = 0, two_s = 0;
  bool ok = true;
  const auto finished = [](std::future<uint64_t>& f) {
    if (f.wait_for(kStallLimit) != std::future_status::ready) Rig::stalled();
    return f.get();
  };
  for (auto _ : state) {
    drop_pages(a);
    one_s += seconds_of([&] {
      auto one = std::async(std::launch::async, [&] { return dd(a); });
      ok = finished(one) == kPairFile && ok;
    });
    drop_pages(a);
    drop_pages(b);
    two_s += seconds_of([&] {
      auto first = std::async(std::launch::async, [&] { return dd(a); });
      auto second = std::async(std::launch::async, [&] { return dd(b); });
      ok = finished(first) == kPairFile && ok;
      ok = finished(second) == kPairFile && ok;
    });
  }
  rig.unmount(std::move(m));
  if (!ok) return state.SkipWithError("a read through the mount failed or came out short");
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kPairFile);
  state.counters["one_MBps"] = n / one_s / 1e6;
  state.counters["two_MBps"] = 2 * n / two_s / 1e6;
  state.counters["ratio"] = (2 * n / two_s) / (n / one_s);
}
BENCHMARK(BM_TwoFilesAtOnceVsOne)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// `ls -l` of 10,000 files: a fresh mount each time, listed cold and then warm, and the
// source folder itself.
void BM_ListTenThousandFiles(benchmark::State& state) {
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  double cold_s = 0, warm_s = 0, source_s = 0;
  bool ok = true;
  for (auto _ : state) {
    const bool mounted = rig.on_fresh_mount(state, [&] {
      cold_s += seconds_of([&] { ok = ls_l(rig.mounted("many")) == kListed && ok; });
      warm_s += seconds_of([&] { ok = ls_l(rig.mounted("many")) == kListed && ok; });
      source_s += seconds_of([&] { ok = ls_l(g_dir / "drive" / "many") == kListed && ok; });
    });
    if (!mounted) return state.SkipWithError(rig.failure.c_str());
  }
  if (!ok) return state.SkipWithError("a listing came out short");
  const double n = static_cast<double>(state.iterations());
  state.counters["cold_ms"] = cold_s / n * 1e3;
  state.counters["warm_ms"] = warm_s / n * 1e3;
  state.counters["source_ms"] = source_s / n * 1e3;
  state.counters["cold_vs_source"] = cold_s / source_s;
  state.counters["warm_vs_source"] = warm_s / source_s;
}
BENCHMARK(BM_ListTenThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first read of a file through a fresh mount against the second, from the chunk cache.
void BM_SecondReadFromTheChunkCache(benchmark::State& state) {
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  double first_s = 0, second_s = 0;
  bool ok = true;
  const auto file = rig.mounted("warm.bin");
  for (auto _ : state) {
    const bool mounted = rig.on_fresh_mount(state, [&] {
      first_s += seconds_of([&] { ok = dd(file) == kWarmFile && ok; });
      drop_pages(file);
      second_s += seconds_of([&] { ok = dd(file) == kWarmFile && ok; });
    });
    if (!mounted) return state.SkipWithError(rig.failure.c_str());
  }
  if (!ok) return state.SkipWithError("a read came out short");
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kWarmFile);
  state.counters["first_MBps"] = n / first_s / 1e6;
  state.counters["second_MBps"] = n / second_s / 1e6;
  state.counters["ratio"] = first_s / second_s;
}
BENCHMARK(BM_SecondReadFromTheChunkCache)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A mount namespace of its own, taken while the program has one thread.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount_bench: a mount namespace of its own needs root");
    return 1;
  }
  if (const char* mib = std::getenv("KV_MOUNT_BENCH_BIG_MIB"); mib && std::atoll(mib) > 0)
    g_big = static_cast<uint64_t>(std::atoll(mib)) * kMiB;
  std::string tmpl = (fsys::temp_directory_path() / "kv-mount-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  for (const char* sub : {"drive/many", "server", "client"}) fsys::create_directories(g_dir / sub);
  make_file(g_dir / "drive" / "big.bin", g_big, 1);
  make_file(g_dir / "drive" / "warm.bin", kWarmFile, 2);
  make_file(g_dir / "drive" / "pair-a.bin", kPairFile, 3);
  make_file(g_dir / "drive" / "pair-b.bin", kPairFile, 4);
  for (int i = 0; i < kListed; ++i) std::ofstream(g_dir / "drive" / "many" / ("file-" + std::to_string(i) + ".txt")) << i;
  // Every contender starts from the page cache of the source.
  dd(g_dir / "drive" / "big.bin");
  dd(g_dir / "drive" / "warm.bin");
  dd(g_dir / "drive" / "pair-a.bin");
  dd(g_dir / "drive" / "pair-b.bin");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fsys::remove_all(g_dir, ec);
  return 0;
}

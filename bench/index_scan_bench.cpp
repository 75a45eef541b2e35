// Drive scanning against `find DIR -printf '%s %T@\n'` over the same generated tree of
// 100,000 files, measured in the same run: a first scan into an empty index, and a
// rescan of the unchanged tree. Each scan reports its time as a ratio to find's, both in
// wall time and in CPU time (user and system; find's as its child's usage), the second
// being the one a loaded machine doesn't distort.
//
// Every case runs twice, with the tree and the index on the disk (/var/tmp, or
// KV_SCAN_BENCH_DISK) and on tmpfs (/dev/shm, or KV_SCAN_BENCH_TMPFS); each ratio is to
// the find over its own tree. A folder on the wrong kind of file system skips its cases.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "index/src/index.h"

namespace {

namespace fs = std::filesystem;
using kv::index::Index;

constexpr int kFiles = 100'000;

enum Medium { kDisk = 0, kTmpfs = 1 };

const char* medium_name(int m) { return m == kTmpfs ? "tmpfs" : "disk"; }

fs::path medium_root(int m) {
  const char* env = std::getenv(m == kTmpfs ? "KV_SCAN_BENCH_TMPFS" : "KV_SCAN_BENCH_DISK");
  if (env && *env) return env;
  return m == kTmpfs ? "/dev/shm" : "/var/tmp";
}

// Whether `root` is the kind of file system its medium names.
bool right_medium(int m) {
  struct statfs s {};
  if (::statfs(medium_root(m).c_str(), &s) != 0) return false;
  return (s.f_type == TMPFS_MAGIC) == (m == kTmpfs);
}

std::map<int, fs::path*>& works() {
  static auto* made = [] {
    auto* w = new std::map<int, fs::path*>();
    std::atexit([] {
      for (auto& [m, p] : works()) {
        std::error_code ec;
        fs::remove_all(*p, ec);
      }
    });
    return w;
  }();
  return *made;
}

// The medium's folder with the generated tree, made on first use. Never destroyed: exit
// handlers run in reverse order, so a static path object would be gone when it runs.
const fs::path& work(int m) {
  auto& all = works();
  if (auto it = all.find(m); it != all.end()) return *it->second;
  std::string tmpl = (medium_root(m) / "kvscanbench-XXXXXX").string();
  fs::path p = ::mkdtemp(tmpl.data());
  // 100 folders of 10 sub-folders of 100 files, with media-like names.
  const char* ext[] = {".jpg", ".mov", ".mp3", ".pdf", ".txt", ".CR3", ".png", ".mp4"};
  int n = 0;
  for (int a = 0; a < 100; ++a) {
    for (int b = 0; b < 10; ++b) {
      fs::path d = p / "tree" / ("Folder " + std::to_string(a)) / ("Day " + std::to_string(b));
      fs::create_directories(d);
      for (int f = 0; f < 100; ++f, ++n) {
        fs::path file = d / ("IMG_" + std::to_string(n) + ext[n % 8]);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "x", static_cast<size_t>(n % 3));
          ::close(fd);
        }
      }
    }
  }
  return *(all[m] = new fs::path(p));
}

fs::path tree(int m) { return work(m) / "tree"; }

kv::index::Drive bench_drive(int m) {
  kv::index::Drive d;
  d.name = "Bench";
  d.mount_point = tree(m);
  d.file_system = "ext4";
  d.total_bytes = 1;
  d.external = true;
  return d;
}

// find's time per medium, wall and CPU.
double find_seconds[2] = {0, 0};
double find_cpu_seconds[2] = {0, 0};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system time of the finished children so far.
double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// User and system time of this process so far.
double own_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void run_find(int m) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string dir = tree(m).string();
  const char* argv[] = {"find", dir.c_str(), "-printf", "%s %T@\n", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/find", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Skips the case when its folder is not on the file system it is named for.
bool usable(benchmark::State& state, int m) {
  if (right_medium(m)) return true;
  state.SkipWithError((medium_root(m).string() + " is not on " + medium_name(m)).c_str());
  return false;
}

void BM_Find(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  state.SetLabel(medium_name(m));
  if (!usable(state, m)) return;
  run_find(m);  // warm the page cache like the scans below
  double total = 0;
  double cpu0 = children_cpu();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    run_find(m);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  find_seconds[m] = total / static_cast<double>(state.iterations());
  find_cpu_seconds[m] = (children_cpu() - cpu0) / static_cast<double>(state.iterations());
  state.counters["files"] = kFiles;
  state.counters["cpu_seconds"] = find_cpu_seconds[m];
}

// Runs `f`, adding its wall time to `total` and this process's CPU time to `cpu`.
template <class F>
auto timed(double& total, double& cpu, F f) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = own_cpu();
  auto r = f();
  cpu += own_cpu() - c0;
  total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

std::shared_ptr<Index> fresh_index(int m, const std::string& name) {
  fs::path root = work(m) / name;
  std::error_code ec;
  fs::remove_all(root, ec);
  auto idx = Index::open(root, {});
  if (!idx.ok()) return nullptr;
  (*idx)->set_require_mount_roots(false);
  return *idx;
}

// `walk` is the walk's own time as the scan reports it: the first scan then looks at
// every new file's contents, which a find does not.
void report_ratio(benchmark::State& state, int m, double total, double cpu, double walk) {
  double per = total / static_cast<double>(state.iterations());
  double walk_per = walk / static_cast<double>(state.iterations());
  state.counters["walk_seconds"] = walk_per;
  state.counters["walk_ratio_to_find"] = find_seconds[m] > 0 ? walk_per / find_seconds[m] : 0;
  double cpu_per = cpu / static_cast<double>(state.iterations());
  state.counters["seconds"] = per;
  state.counters["ratio_to_find"] = find_seconds[m] > 0 ? per / find_seconds[m] : 0;
  state.counters["cpu_seconds"] = cpu_per;
  state.counters["cpu_ratio_to_find"] = find_cpu_seconds[m] > 0 ? cpu_per / find_cpu_seconds[m] : 0;
}

void BM_FirstScan(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  state.SetLabel(medium_name(m));
  if (!usable(state, m)) return;
  kv::index::PassOptions opts;
  opts.background = false;
  double total = 0, cpu = 0, walk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto idx = fresh_index(m, "first");
    state.ResumeTiming();
    kv::index::ScanControl control;
    auto r = timed(total, cpu, [&] { return idx->scan(bench_drive(m), opts, control); });
    if (r.ok()) walk += r->secs;
    if (!r.ok() || r->added != static_cast<uint64_t>(kFiles)) {
      state.SkipWithError(("first scan failed: " + (r.ok() ? std::to_string(r->added) + " added" : r.error().message())).c_str());
      break;
    }
  }
  report_ratio(state, m, total, cpu, walk);
}

// The first scan's walk alone, without looking into the files: the catalogue of every
// file and folder, on the calling thread, so its CPU time is the walk's too.
void BM_FirstWalk(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  state.SetLabel(medium_name(m));
  if (!usable(state, m)) return;
  double total = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto idx = fresh_index(m, "walk");
    state.ResumeTiming();
    kv::index::ScanControl control;
    auto r = timed(total, cpu, [&] { return idx->catalog_dirs(bench_drive(m), {""}, true, control); });
    if (!r.ok() || r->second.added != static_cast<uint64_t>(kFiles)) {
      state.SkipWithError("first walk failed");
      break;
    }
  }
  report_ratio(state, m, total, cpu, total);
}

void BM_Rescan(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  state.SetLabel(medium_name(m));
  if (!usable(state, m)) return;
  kv::index::PassOptions opts;
  opts.background = false;
  auto idx = fresh_index(m, "rescan");
  kv::index::ScanControl first;
  if (!idx || !idx->scan(bench_drive(m), opts, first).ok()) state.SkipWithError("setup failed");
  double total = 0, cpu = 0, walk = 0;
  for (auto _ : state) {
    kv::index::ScanControl control;
    auto r = timed(total, cpu, [&] { return idx->scan(bench_drive(m), opts, control); });
    if (r.ok()) walk += r->secs;
    if (!r.ok() || r->unchanged != static_cast<uint64_t>(kFiles)) state.SkipWithError("rescan failed");
  }
  report_ratio(state, m, total, cpu, walk);
}

// Each medium's find runs before its scans, whose ratios use it.
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(kDisk)->Arg(kTmpfs);
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(kDisk)->Arg(kTmpfs);
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(kDisk)->Arg(kTmpfs);
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(kDisk)->Arg(kTmpfs);

}  // namespace

BENCHMARK_MAIN();

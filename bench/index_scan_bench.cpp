// Drive scanning against `find DIR -printf '%s %T@\n'` over the same generated tree of
// 100,000 files, measured in the same run: a first scan into an empty index, and a
// rescan of the unchanged tree. Each scan reports its time as a ratio to find's, both in
// wall time and in CPU time (user and system; find's as its child's usage), the second
// being the one a loaded machine doesn't distort.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index/src/index.h"

namespace {

namespace fs = std::filesystem;
using kv::index::Index;

constexpr int kFiles = 100'000;

const fs::path& work() {
  // Never destroyed: exit handlers run in reverse order, so a static path object (whose
  // destructor is registered after the handler below) would be gone when it runs.
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kvscanbench-XXXXXX").string();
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
    auto* held = new fs::path(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work(), ec);
    });
    return held;
  }();
  return *dir;
}

fs::path tree() { return work() / "tree"; }

kv::index::Drive bench_drive() {
  kv::index::Drive d;
  d.name = "Bench";
  d.mount_point = tree();
  d.file_system = "ext4";
  d.total_bytes = 1;
  d.external = true;
  return d;
}

double find_seconds = 0;
double find_cpu_seconds = 0;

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

void run_find() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string dir = tree().string();
  const char* argv[] = {"find", dir.c_str(), "-printf", "%s %T@\n", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/find", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Find(benchmark::State& state) {
  run_find();  // warm the page cache like the scans below
  double total = 0;
  double cpu0 = children_cpu();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    run_find();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  find_seconds = total / static_cast<double>(state.iterations());
  find_cpu_seconds = (children_cpu() - cpu0) / static_cast<double>(state.iterations());
  state.counters["files"] = kFiles;
  state.counters["cpu_seconds"] = find_cpu_seconds;
}

std::shared_ptr<Index> fresh_index(const std::string& name) {
  fs::path root = work() / name;
  std::error_code ec;
  fs::remove_all(root, ec);
  auto idx = Index::open(root, {});
  if (!idx.ok()) return nullptr;
  (*idx)->set_require_mount_roots(false);
  return *idx;
}

void report_ratio(benchmark::State& state, double total, double cpu) {
  double per = total / static_cast<double>(state.iterations());
  double cpu_per = cpu / static_cast<double>(state.iterations());
  state.counters["seconds"] = per;
  state.counters["ratio_to_find"] = find_seconds > 0 ? per / find_seconds : 0;
  state.counters["cpu_seconds"] = cpu_per;
  state.counters["cpu_ratio_to_find"] = find_cpu_seconds > 0 ? cpu_per / find_cpu_seconds : 0;
}

void BM_FirstScan(benchmark::State& state) {
  kv::index::PassOptions opts;
  opts.background = false;
  double total = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto idx = fresh_index("first");
    state.ResumeTiming();
    kv::index::ScanControl control;
    auto t0 = std::chrono::steady_clock::now();
    double c0 = own_cpu();
    auto r = idx->scan(bench_drive(), opts, control);
    cpu += own_cpu() - c0;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok() || r->added != static_cast<uint64_t>(kFiles)) state.SkipWithError("first scan failed");
  }
  report_ratio(state, total, cpu);
}

void BM_Rescan(benchmark::State& state) {
  kv::index::PassOptions opts;
  opts.background = false;
  auto idx = fresh_index("rescan");
  kv::index::ScanControl first;
  if (!idx || !idx->scan(bench_drive(), opts, first).ok()) state.SkipWithError("setup failed");
  double total = 0, cpu = 0;
  for (auto _ : state) {
    kv::index::ScanControl control;
    auto t0 = std::chrono::steady_clock::now();
    double c0 = own_cpu();
    auto r = idx->scan(bench_drive(), opts, control);
    cpu += own_cpu() - c0;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok() || r->unchanged != static_cast<uint64_t>(kFiles)) state.SkipWithError("rescan failed");
  }
  report_ratio(state, total, cpu);
}

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

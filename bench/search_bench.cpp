// Search of a generated index of 1,000,000 files on 4 drives.
//
// Keyword search: 50 realistic queries (words, filters, both), p50 and p99, against
// plocate answering the plain-word ones over a database of the same paths, measured in
// the same run (ratio_to_plocate compares the p50s). Beside the wall times, the CPU time
// of each query (plocate's as its process's usage): on a machine shared with other work,
// the one figure the others don't inflate.
// Search by meaning: 1,000,000 stored vectors of 512 values, p50 of the nearest 300,
// against one plain pass over the same codes (ratio_to_scan), and the cache's memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "index/src/index.h"
#include "index/src/search/synthetic.h"
#include "index/src/search/vectors.h"

namespace {

namespace fs = std::filesystem;
using kv::index::Index;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFiles = 1'000'000;
constexpr uint32_t kDrives = 4;
constexpr uint32_t kDim = 512;

const fs::path& work() {
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kvsearchbench-XXXXXX").string();
    auto* held = new fs::path(::mkdtemp(tmpl.data()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work(), ec);
    });
    return held;
  }();
  return *dir;
}

// The plain-word queries (plocate answers these too), then filters, then both.
const std::vector<std::string>& word_queries() {
  static const std::vector<std::string> q = {
      "beach",        "sunset",        "lisbon",        "family",        "wedding",     "tokyo birthday",
      "hiking",       "concert paris", "garden",        "snow oslo",     "holiday",     "portrait",
      "street rome",  "forest",        "harbour",       "market",        "museum",      "mountain",
      "river dublin", "party",         "beach lisbon",  "img_1234",      "dsc0",        "vienna",
      "prague market"};
  return q;
}
const std::vector<std::string>& other_queries() {
  static const std::vector<std::string> q = {
      "is:video",          "is:photo after:2020",   "ext:mov",            "cam:canon",
      "size:>1gb",         "is:raw",                "w:4k",               "dur:>10m is:video",
      "on:\"Drive 2\" is:audio", "date:2019",       "is:video sort:biggest", "codec:hevc",
      "beach is:photo",    "sunset after:2015",     "lisbon is:video",    "family -wedding",
      "tokyo cam:sony",    "concert is:video",      "garden sort:new",    "snow before:2012",
      "holiday ext:jpg",   "portrait w:>=1920",     "party on:\"Drive 1\"", "mountain is:raw",
      "\"beach sunset\""};
  return q;
}

// KV_SEARCH_BENCH_INDEX names an index folder generated earlier (kvtool index generate
// --files 1000000 --drives 4) to search instead of generating one; KV_SEARCH_BENCH_DETAIL
// prints each query's CPU and wall times and page faults; KV_SEARCH_BENCH_QUERIES
// ("a|b is:video") searches only those, for a profile of a few.
std::shared_ptr<Index>& index() {
  static std::shared_ptr<Index> idx = [] {
    if (const char* kept = std::getenv("KV_SEARCH_BENCH_INDEX")) {
      auto opened = Index::open(kept, {});
      if (!opened.ok()) std::abort();
      return *opened;
    }
    auto opened = Index::open(work() / "index", {});
    if (!opened.ok()) std::abort();
    kv::index::synthetic::Options opts;
    opts.files = kFiles;
    opts.drives = kDrives;
    opts.dim = 0;  // the vectors are measured on their own below
    if (!kv::index::synthetic::generate(**opened, opts).ok()) std::abort();
    return *opened;
  }();
  return idx;
}

fs::path plocate_db() {
  static const fs::path db = [] {
    fs::path list = work() / "paths.txt";
    {
      std::ofstream out(list);
      for (uint64_t n = 0; n < kFiles; ++n)
        out << "/media/synthetic/Drive " << (n % kDrives + 1) << '/' << kv::index::synthetic::path_of(n, 1) << '\n';
    }
    fs::path out = work() / "plocate.db";
    std::string l = list.string(), o = out.string();
    const char* argv[] = {"/usr/sbin/plocate-build", "-p", "-l", "no", l.c_str(), o.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return out;
  }();
  return db;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.99)};
}

double plocate_p50 = 0;
double plocate_cpu_p50 = 0;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system milliseconds of the finished children so far.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (seconds_of(u.ru_utime) + seconds_of(u.ru_stime)) * 1e3;
}

// Page faults of this thread so far (most are first touches of mapped index pages).
long thread_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

// User and system milliseconds of this thread so far.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_Plocate(benchmark::State& state) {
  fs::path db = plocate_db();
  std::vector<double> ms, cpu;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    for (const auto& q : word_queries()) {
      std::vector<std::string> args = {"/usr/bin/plocate", "-d", db.string(), "-i", "-l", "50"};
      size_t start = 0;
      while (start <= q.size()) {
        size_t sp = q.find(' ', start);
        if (sp == std::string::npos) sp = q.size();
        args.push_back(q.substr(start, sp - start));
        start = sp + 1;
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      auto t0 = Clock::now();
      double c0 = children_cpu_ms();
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("plocate");
      int status = 0;
      ::waitpid(pid, &status, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpu.push_back(children_cpu_ms() - c0);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  auto p = percentiles(ms);
  plocate_p50 = p.p50;
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
  auto c = percentiles(cpu);
  plocate_cpu_p50 = c.p50;
  state.counters["cpu_p50_ms"] = c.p50;
  state.counters["cpu_p99_ms"] = c.p99;
}

void BM_KeywordSearch(benchmark::State& state) {
  auto& idx = index();
  std::vector<std::string> queries = word_queries();
  queries.insert(queries.end(), other_queries().begin(), other_queries().end());
  if (const char* only = std::getenv("KV_SEARCH_BENCH_QUERIES")) {
    queries.clear();
    for (std::string_view rest = only; !rest.empty();) {
      size_t bar = std::min(rest.find('|'), rest.size());
      queries.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
  }
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    for (const auto& q : queries) {
      kv::index::SearchOptions o;
      o.query = q;
      o.mode = kv::index::SearchMode::Keyword;
      o.limit = 50;
      auto t0 = Clock::now();
      double c0 = thread_cpu_ms();
      long f0 = thread_faults();
      auto r = idx->search(o);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpu.push_back(thread_cpu_ms() - c0);
      if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
      if (std::getenv("KV_SEARCH_BENCH_DETAIL"))
        std::fprintf(stderr, "%8.2f ms cpu %8.2f ms wall %6ld faults  %s\n", cpu.back(), ms.back(),
                     thread_faults() - f0, q.c_str());
    }
  }
  auto p = percentiles(ms);
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
  state.counters["ratio_to_plocate"] = plocate_p50 > 0 ? p.p50 / plocate_p50 : 0;
  auto c = percentiles(cpu);
  state.counters["cpu_p50_ms"] = c.p50;
  state.counters["cpu_p99_ms"] = c.p99;
  state.counters["cpu_ratio_to_plocate"] = plocate_cpu_p50 > 0 ? c.p50 / plocate_cpu_p50 : 0;
}

std::shared_ptr<kv::index::VectorCache>& vectors() {
  static std::shared_ptr<kv::index::VectorCache> cache = [] {
    auto c = std::make_shared<kv::index::VectorCache>(kv::index::VectorKey{}, Clock::now());
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (uint64_t n = 0; n < kFiles; ++n) {
      double sum = 0;
      for (auto& x : v) {
        x = normal(rng);
        sum += static_cast<double>(x) * x;
      }
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
      c->add(static_cast<int64_t>(n + 1), -1, v);
    }
    return c;
  }();
  return cache;
}

double scan_ms = 0;

void BM_CodeScan(benchmark::State& state) {
  auto& cache = vectors();
  // One plain pass over as many bytes as the cache holds, on one thread.
  std::vector<int8_t> bytes(static_cast<size_t>(kFiles) * kDim, 1);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t sum = 0;
    for (int8_t b : bytes) sum += b;
    benchmark::DoNotOptimize(sum);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  scan_ms = percentiles(ms).p50;
  state.counters["p50_ms"] = scan_ms;
  state.counters["entries"] = static_cast<double>(cache->size());
}

void BM_SemanticSearch(benchmark::State& state) {
  auto& cache = vectors();
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal;
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<float> q(kDim);
    for (auto& x : q) x = normal(rng) / 22.6f;
    auto t0 = Clock::now();
    auto r = cache->nearest(q, 300, nullptr, true, 0.1f);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  auto p = percentiles(ms);
  state.counters["p50_ms"] = p.p50;
  state.counters["ratio_to_scan"] = scan_ms > 0 ? p.p50 / scan_ms : 0;
  state.counters["cache_MiB"] = static_cast<double>(cache->memory_bytes()) / (1024.0 * 1024.0);
  state.counters["ratio_to_f32"] = static_cast<double>(cache->memory_bytes()) / (static_cast<double>(kFiles) * kDim * 4);
}

BENCHMARK(BM_Plocate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CodeScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// The enrichment pipeline against the preview engine it drives, in the same run:
//   - probe and preview of N 12-megapixel JPEGs (KV_BENCH_FILES, default 2000) by a pass
//     over a catalogued folder with one worker per processor: vs_engine is its files per
//     second over the preview engine's own rate on the same files with as many threads
//     calling preview::render (target >= 0.8).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "index/src/index.h"
#include "preview/src/index_renderer.h"
#include "preview/src/preview.h"

namespace fs = std::filesystem;

namespace {

uint32_t threads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Fixture {
  fs::path dir;
  std::vector<std::string> photos;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kvbench-enrich-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    fs::create_directories(dir / "Card");
    std::string first = (dir / "first.jpg").string();
    if (std::system(("/usr/bin/ffmpeg -y -loglevel error -f lavfi -i testsrc2=s=4000x3000:r=1,noise=alls=24:allf=t+u "
                     "-frames:v 1 -q:v 3 " + first).c_str()) != 0)
      std::abort();
    const char* env = std::getenv("KV_BENCH_FILES");
    int n = env ? std::atoi(env) : 2000;
    for (int i = 0; i < n; ++i) {
      auto p = dir / "Card" / ("photo" + std::to_string(i) + ".jpg");
      fs::copy_file(first, p);
      photos.push_back(p.string());
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double engine_rate = 0;

void BM_EngineAlone(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (uint32_t i = 0; i < threads(); ++i) {
      pool.emplace_back([&] {
        for (size_t at; (at = next.fetch_add(1)) < f.photos.size();) {
          if (!kv::preview::render(f.photos[at], 512).ok()) failed = true;
        }
      });
    }
    for (auto& th : pool) th.join();
    if (failed) return state.SkipWithError("the preview engine failed");
    engine_rate = std::max(engine_rate, double(f.photos.size()) / seconds_since(t));
  }
  state.counters["files_per_s"] = engine_rate;
}
BENCHMARK(BM_EngineAlone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeAndPreviewPass(benchmark::State& state) {
  auto& f = fixture();
  double rate = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(f.dir / "index", ec);
    auto idx = kv::index::Index::open(f.dir / "index", {});
    if (!idx.ok()) return state.SkipWithError(idx.error().to_string().c_str());
    (*idx)->set_require_mount_roots(false);
    (*idx)->set_renderer(kv::preview::index_renderer());
    kv::index::Drive drive;
    drive.name = "Card";
    drive.mount_point = f.dir / "Card";
    drive.external = true;
    drive.file_system = "folder";
    kv::index::PassOptions opts;
    opts.workers = threads();
    opts.background = false;
    opts.embeddings = opts.frames = opts.vision = opts.speech = false;
    kv::index::ScanControl control;
    auto t = std::chrono::steady_clock::now();
    auto r = (*idx)->scan(drive, opts, control);
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    if (r->previewed != f.photos.size()) return state.SkipWithError("not every file was previewed");
    rate = std::max(rate, double(f.photos.size()) / seconds_since(t));
  }
  state.counters["files_per_s"] = rate;
  if (engine_rate > 0) state.counters["vs_engine"] = rate / engine_rate;
}
BENCHMARK(BM_ProbeAndPreviewPass)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

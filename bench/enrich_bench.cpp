// The enrichment pipeline against the preview engine it drives, in the same run:
//   - probe and preview of N 12-megapixel JPEGs (KV_BENCH_FILES, default 2000) by a pass
//     over a catalogued folder with one worker per processor: vs_engine is its files per
//     second over the preview engine's own rate on the same files with as many threads
//     calling preview::render (target >= 0.8); cores_busy is the share of the processors' time
//     spent on the work (this process and its helper processes);
//   - the embedding stage with the full-size CLIP model (random weights) over the
//     thumbnails of a previewed folder (KV_BENCH_EMBED_FILES pictures, default 256):
//     vs_kvtool is its pictures per second over the rate of the call `kvtool semantic
//     embed-image` makes, Model::embed_image on each thumbnail one after another with the
//     model loaded once (target >= 0.8). Both use the model's own threads (all
//     processors); the label vectors for the tags are made before either is timed.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "index/src/enrich/lazy_embedder.h"
#include "index/src/index.h"
#include "preview/src/index_renderer.h"
#include "preview/src/preview.h"
#include "semantic/src/index_embedder.h"
#include "semantic/src/model.h"
#include "semantic/src/tags.h"
#include "semantic/tests/clip_tokenizer.h"
#include "semantic/tests/weights.h"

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

// CPU seconds of this process and of its helper processes, running or reaped.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // After the command's closing parenthesis: state, parent, ... utime is the 12th field on.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field, parent;
    rest >> field >> parent;
    if (parent != self) continue;
    for (int i = 0; i < 9; ++i) rest >> field;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    total += (utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// How busy the processors were over a timed stretch: 1.0 when every one of them worked
// for this process all along.
struct Busy {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double fraction() const { return (cpu_seconds() - cpu) / (seconds_since(wall) * threads()); }
};

kv::index::Drive card_drive(const fs::path& mount) {
  kv::index::Drive drive;
  drive.name = "Card";
  drive.mount_point = mount;
  drive.external = true;
  drive.file_system = "folder";
  return drive;
}

double engine_rate = 0;

void BM_EngineAlone(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    Busy busy;
    auto t = busy.wall;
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
    state.counters["cores_busy"] = busy.fraction();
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
    kv::index::Drive drive = card_drive(f.dir / "Card");
    kv::index::PassOptions opts;
    opts.workers = threads();
    opts.background = false;
    opts.embeddings = opts.frames = opts.vision = opts.speech = false;
    kv::index::ScanControl control;
    Busy busy;
    auto t = busy.wall;
    auto r = (*idx)->scan(drive, opts, control);
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    if (r->previewed != f.photos.size()) return state.SkipWithError("not every file was previewed");
    rate = std::max(rate, double(f.photos.size()) / seconds_since(t));
    state.counters["cores_busy"] = busy.fraction();
  }
  state.counters["files_per_s"] = rate;
  if (engine_rate > 0) state.counters["vs_engine"] = rate / engine_rate;
}
BENCHMARK(BM_ProbeAndPreviewPass)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of distinct pictures already previewed, and a full-size CLIP model beside it.
struct EmbedFixture {
  fs::path dir;
  size_t count = 0;
  std::vector<std::string> thumbnails;
  std::shared_ptr<kv::index::Index> index;
  EmbedFixture() {
    std::string pattern = (fs::temp_directory_path() / "kvbench-embed-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    // The label vectors' cache goes to this run's own folder.
    ::setenv("TARVOLK_CONFIG_DIR", (dir / "config").c_str(), 1);
    fs::create_directories(dir / "Card");
    fs::create_directories(dir / "model");
    const char* env = std::getenv("KV_BENCH_EMBED_FILES");
    count = env ? size_t(std::atoi(env)) : 256;
    std::string cmd = "/usr/bin/ffmpeg -y -loglevel error -f lavfi -i testsrc2=s=1600x1200:r=25,noise=alls=12:allf=t "
                      "-frames:v " + std::to_string(count) + " -q:v 3 " + (dir / "Card" / "photo%04d.jpg").string();
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ofstream(dir / "model" / "config.json") << R"({"model_type": "clip"})";
    std::ofstream(dir / "model" / "tokenizer.json") << kv::semantic::testing::clip_tokenizer_json({});
    namespace st = kv::semantic::testing;
    if (!st::write_weights(dir / "model" / "model.safetensors", st::layout(kv::semantic::Shape::clip(), "F32")))
      std::abort();
    auto idx = kv::index::Index::open(dir / "index", {});
    if (!idx.ok()) std::abort();
    index = *idx;
    index->set_require_mount_roots(false);
    index->set_renderer(kv::preview::index_renderer());
    kv::index::PassOptions opts;
    opts.background = false;
    opts.embeddings = opts.frames = opts.vision = opts.speech = false;
    kv::index::ScanControl control;
    auto r = index->scan(card_drive(dir / "Card"), opts, control);
    if (!r.ok() || r->previewed != count) std::abort();
    for (const auto& e : fs::recursive_directory_iterator(dir / "index")) {
      if (e.is_regular_file() && e.path().extension() == ".jpg") thumbnails.push_back(e.path().string());
    }
    if (thumbnails.size() != count) std::abort();
  }
  ~EmbedFixture() { fs::remove_all(dir); }
};

EmbedFixture& embed_fixture() {
  static EmbedFixture f;
  return f;
}

double kvtool_rate = 0;

void BM_EmbedLikeKvtool(benchmark::State& state) {
  auto& f = embed_fixture();
  auto model = kv::semantic::Model::load(f.dir / "model");
  if (!model.ok()) return state.SkipWithError(model.error().to_string().c_str());
  std::vector<std::string> pictures;
  for (const auto& t : f.thumbnails) pictures.push_back(*kv::fs::read_file(t));
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& p : pictures) {
      if (!(*model)->embed_image(p).ok()) return state.SkipWithError("embed_image failed");
    }
    kvtool_rate = std::max(kvtool_rate, double(pictures.size()) / seconds_since(t));
  }
  state.counters["pictures_per_s"] = kvtool_rate;
}
BENCHMARK(BM_EmbedLikeKvtool)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbedStage(benchmark::State& state) {
  auto& f = embed_fixture();
  const fs::path model_dir = f.dir / "model";
  kv::index::ModelSource source = kv::semantic::model_source();
  source.find = [model_dir] { return std::optional<fs::path>(model_dir); };
  double rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lazy = kv::index::LazyEmbedder::load(source, std::chrono::minutes(10));
    if (!lazy.ok() || !*lazy) return state.SkipWithError("the model did not load");
    // The model in memory and its label vectors made, as after the first file of a pass.
    (void)(*lazy)->tags_for(kv::index::Vector((*lazy)->dim(), 0.0f), 5);
    f.index->set_embedder(*lazy);
    auto cleared = f.index->write([](kv::index::db::Connection& c) -> kv::Result<int> {
      KV_TRY(auto st, kv::index::db::Stmt::prepare(c, "UPDATE files SET embed_state = 0, embed_attempts = 0"));
      KV_CHECK(st.step());
      return 0;
    });
    if (!cleared.ok()) return state.SkipWithError(cleared.error().to_string().c_str());
    state.ResumeTiming();
    kv::index::PassOptions opts;
    opts.background = false;
    opts.frames = opts.vision = opts.speech = false;
    kv::index::ScanControl control;
    auto t = std::chrono::steady_clock::now();
    auto r = f.index->scan(card_drive(f.dir / "Card"), opts, control);
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    if (r->embedded != f.count) return state.SkipWithError("not every picture was embedded");
    rate = std::max(rate, double(f.count) / seconds_since(t));
  }
  state.counters["pictures_per_s"] = rate;
  if (kvtool_rate > 0) state.counters["vs_kvtool"] = rate / kvtool_rate;
}
BENCHMARK(BM_EmbedStage)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

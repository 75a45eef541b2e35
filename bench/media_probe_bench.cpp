// Media probing against `exiftool -json` over the same files, measured in the same run.
//
// The corpus is media/tests/data. Video files are also probed in "large" copies, padded
// to 64 MiB (a free box before the media data of ISO base media files, trailing bytes for
// the others; written sparse), to show that probing reads headers only.
//
// Counters: files_per_s (rate), vs_exiftool (probe rate / exiftool rate; target >= 20),
// bytes_read_per_file, and for the large videos video_read_pct (largest share of a file read; target < 1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/src/process.h"
#include "media/src/kind.h"
#include "media/src/probe.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(__FILE__).parent_path().parent_path() / "media" / "tests" / "data";
constexpr uint64_t kLarge = 64ull << 20;

std::vector<std::string> corpus() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(kData)) {
    if (e.is_regular_file() && e.path().extension() != ".jsonl") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Large sparse copies of the corpus videos.
std::vector<std::string> large_videos(const fs::path& dir) {
  std::vector<std::string> out;
  fs::create_directories(dir);
  for (const std::string& f : corpus()) {
    if (kv::media::kind_of(f) != kv::media::MediaKind::Video) continue;
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fs::path dst = dir / fs::path(f).filename();
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    auto put = [&](const std::string& s, off_t at) { (void)!::pwrite(fd, s.data(), s.size(), at); };
    bool bmff = bytes.size() > 8 && bytes.compare(4, 4, "ftyp") == 0;
    if (bmff) {
      uint32_t ftyp = uint32_t(uint8_t(bytes[0])) << 24 | uint32_t(uint8_t(bytes[1])) << 16 |
                      uint32_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
      uint64_t pad = kLarge - bytes.size();
      std::string head = bytes.substr(0, ftyp);
      std::string box = {char(pad >> 24), char(pad >> 16), char(pad >> 8), char(pad), 'f', 'r', 'e', 'e'};
      put(head + box, 0);
      put(bytes.substr(ftyp), off_t(ftyp + pad));
    } else {
      put(bytes, 0);
      (void)!::ftruncate(fd, off_t(kLarge));
    }
    ::close(fd);
    out.push_back(dst.string());
  }
  return out;
}

struct Probed {
  uint64_t bytes_read = 0;
  double max_share = 0;
};

Probed probe_all(const std::vector<std::string>& files) {
  Probed p;
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    auto src = kv::media::io::Src::open_fd(fd);
    if (src.ok()) {
      auto info = kv::media::probe_src(*src, kv::media::extension_of(f));
      benchmark::DoNotOptimize(info);
      p.bytes_read += src->bytes_read();
      if (src->len()) p.max_share = std::max(p.max_share, double(src->bytes_read()) / double(src->len()));
    }
    ::close(fd);
  }
  return p;
}

double exiftool_rate = 0;  // files per second, set by BM_Exiftool

void BM_Exiftool(benchmark::State& state) {
  std::vector<std::string> files = corpus();
  std::vector<std::string> args = {"-json", "-q", "-q"};
  args.insert(args.end(), files.begin(), files.end());
  double best = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = kv::process::run({"/usr/bin/exiftool", args, std::nullopt, std::chrono::minutes(2), {}});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Exit status 1 only says that some file had no tags it knows (raw AAC, for one).
    if (!out.ok() || out->exit_code > 1 || out->out.rfind("[{", 0) != 0) {
      state.SkipWithError("exiftool failed (install libimage-exiftool-perl)");
      return;
    }
    best = std::max(best, double(files.size()) / secs);
  }
  exiftool_rate = best;
  state.counters["files_per_s"] = best;
}
BENCHMARK(BM_Exiftool)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Probe(benchmark::State& state) {
  std::vector<std::string> files = corpus();
  Probed last;
  for (auto _ : state) last = probe_all(files);
  state.counters["files_per_s"] =
      benchmark::Counter(double(files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_read_per_file"] = double(last.bytes_read) / double(files.size());
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeLargeVideos(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("kv_media_bench_" + std::to_string(::getpid()));
  std::vector<std::string> files = large_videos(dir);
  Probed last;
  for (auto _ : state) last = probe_all(files);
  state.counters["files_per_s"] =
      benchmark::Counter(double(files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_read_per_file"] = double(last.bytes_read) / double(std::max<size_t>(files.size(), 1));
  state.counters["video_read_pct"] = last.max_share * 100;
  fs::remove_all(dir);
}
BENCHMARK(BM_ProbeLargeVideos)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain-text summary of the ratio after the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_name.function_name == "BM_Probe" && exiftool_rate > 0) {
        auto it = r.counters.find("files_per_s");
        if (it != r.counters.end()) probe_rate_ = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (exiftool_rate > 0 && probe_rate_ > 0) {
      std::printf("media probe vs exiftool -json: %.0f vs %.1f files/s, ratio %.1fx (target >= 20x)\n", probe_rate_,
                  exiftool_rate, probe_rate_ / exiftool_rate);
    }
  }

 private:
  double probe_rate_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

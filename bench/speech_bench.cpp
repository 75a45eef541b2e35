// Transcription against the `pocketsphinx_continuous` program on the same 16 kHz speech,
// measured in the same run: audio seconds per CPU second (target >= 4 on one core) and
// vs_pocketsphinx_continuous, the ratio of the two (target >= 1.0). Both sides load the
// recogniser's model once per file.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "core/src/process.h"
#include "speech/src/speech.h"

namespace fs = std::filesystem;

namespace {

// Builds the speech file that both benchmarks read, so their rates come from the same samples. The
// work folder lives as long as the object. A failed step aborts the process, which skips the
// destructor and leaves the folder behind.
struct Fixture {
  fs::path dir;
  std::string wav;
  double audio_secs = 0;
  Fixture() {
    // mkdtemp rewrites the X's in place, so `pattern` holds the real folder name only after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "kvbench-speech-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::string list;
    // The same recordings are listed three times over, which makes the joined speech three times
    // as long as the set itself.
    for (int round = 0; round < 3; ++round) {
      for (const fs::directory_entry& e : fs::directory_iterator("/usr/share/pocketsphinx/test/data/librivox")) {
        if (e.path().extension() == ".wav") list += "file '" + e.path().string() + "'\n";
      }
    }
    std::string list_path = (dir / "list.txt").string();
    FILE* f = std::fopen(list_path.c_str(), "w");
    std::fputs(list.c_str(), f);
    // Closing flushes the buffered list to disk; ffmpeg opens it by name just below.
    std::fclose(f);
    wav = (dir / "speech.wav").string();
    // `-safe 0` lets the concat list name absolute paths; the output is resampled to 16 kHz mono.
    auto r = kv::process::run({"/usr/bin/ffmpeg",
                               {"-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list_path, "-ar", "16000",
                                "-ac", "1", wav},
                               std::nullopt, std::chrono::minutes(2), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
    r = kv::process::run({"/usr/bin/ffprobe",
                          {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", wav},
                          std::nullopt, std::chrono::minutes(1), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
    // With `csv=p=0` ffprobe prints the bare number of seconds, and stod stops at the newline
    // after it.
    audio_secs = std::stod(r->out);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on first use and destroyed at normal exit. Both benchmarks call this ahead of their loops,
// so the ffmpeg work stays out of the measured spans.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// User plus system time, for RUSAGE_SELF (all threads of this process) or RUSAGE_CHILDREN (only
// children already waited for). Seconds and microseconds are summed apart: 1 s + 2 s and 600000 +
// 700000 us give 4.3.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Written by the pocketsphinx benchmark and read by BM_Transcribe, so the registration order below
// matters. It stays 0 when the baseline was filtered out or failed at once.
double baseline_rate = 0;

void BM_PocketsphinxContinuous(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    auto r = kv::process::run({"/usr/bin/pocketsphinx_continuous",
                               {"-infile", f.wav, "-logfn", "/dev/null", "-time", "yes"},
                               std::nullopt, std::chrono::minutes(10), {}});
    if (!r.ok() || r->exit_code != 0) return state.SkipWithError("pocketsphinx_continuous failed (pocketsphinx)");
    // The children's total also holds ffmpeg's earlier time, hence the difference. The best
    // iteration counts: 60 s of audio in 12 CPU seconds is a rate of 5.
    baseline_rate = std::max(baseline_rate, f.audio_secs / (cpu_seconds(RUSAGE_CHILDREN) - before));
  }
  state.counters["audio_s_per_cpu_s"] = baseline_rate;
}
BENCHMARK(BM_PocketsphinxContinuous)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Transcribe(benchmark::State& state) {
  auto& f = fixture();
  double rate = 0;
  for (auto _ : state) {
    kv::speech::release_model();  // the model loads again, as the program does once per file
    // Read after the release, so freeing the old model isn't charged to the transcription.
    double before = cpu_seconds(RUSAGE_SELF);
    auto t = kv::speech::transcribe_with(f.wav, {}, [](double) { return true; });
    if (!t.ok()) return state.SkipWithError(t.error().to_string().c_str());
    rate = std::max(rate, t->audio_secs / (cpu_seconds(RUSAGE_SELF) - before));
  }
  state.counters["audio_s_per_cpu_s"] = rate;
  // Left out without a baseline, which would otherwise divide by zero. Rates of 6 against 5 give
  // 1.2.
  if (baseline_rate > 0) state.counters["vs_pocketsphinx_continuous"] = rate / baseline_rate;
}
BENCHMARK(BM_Transcribe)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

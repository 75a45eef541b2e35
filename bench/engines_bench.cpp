// The vision and speech engines against the command-line programs of the same libraries,
// measured in the same run, per CPU second (both sides on one core):
//   - transcription of 16 kHz speech against `pocketsphinx_continuous` on the same audio:
//     audio seconds per CPU second (target >= 4) and vs_pocketsphinx_continuous (target >= 1.0);
//     both sides load the recogniser's model once per file;
//   - the speech check before a transcription against the transcription it precedes: the
//     check over its whole 180 s (a tune, in which it finds no speech and so listens to
//     the end) per CPU second of transcribing 180 s of speech, check_vs_transcription
//     (target <= 0.2); and the transcription of that speech with the check before it
//     against without, checked_vs_unchecked (the check stops at the first second of
//     speech: target <= 1.05);
//   - text recognition of a 1600-pixel picture of a page of text against the `tesseract`
//     command (OMP_THREAD_LIMIT=1) on the same picture: vs_tesseract (target >= 1.0).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/src/process.h"
#include "speech/src/speech.h"
#include "vision/src/vision.h"

namespace fs = std::filesystem;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path scratch(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string("kvbench-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

struct SpeechFixture {
  fs::path dir;
  std::string wav;
  double audio_secs = 0;
  SpeechFixture() {
    dir = scratch("speech");
    std::string list;
    for (int round = 0; round < 3; ++round) {
      for (const fs::directory_entry& e : fs::directory_iterator("/usr/share/pocketsphinx/test/data/librivox")) {
        if (e.path().extension() == ".wav") list += "file '" + e.path().string() + "'\n";
      }
    }
    std::string list_path = (dir / "list.txt").string();
    FILE* f = std::fopen(list_path.c_str(), "w");
    std::fputs(list.c_str(), f);
    std::fclose(f);
    wav = (dir / "speech.wav").string();
    auto r = kv::process::run({"/usr/bin/ffmpeg",
                               {"-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list_path, "-ar", "16000",
                                "-ac", "1", wav},
                               std::nullopt, std::chrono::minutes(2), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
    r = kv::process::run({"/usr/bin/ffprobe",
                          {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", wav},
                          std::nullopt, std::chrono::minutes(1), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
    audio_secs = std::stod(r->out);
  }
  ~SpeechFixture() { fs::remove_all(dir); }
};

SpeechFixture& speech_fixture() {
  static SpeechFixture f;
  return f;
}

double speech_baseline = 0;

void BM_PocketsphinxContinuous(benchmark::State& state) {
  auto& f = speech_fixture();
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    auto r = kv::process::run({"/usr/bin/pocketsphinx_continuous",
                               {"-infile", f.wav, "-logfn", "/dev/null", "-time", "yes"},
                               std::nullopt, std::chrono::minutes(10), {}});
    if (!r.ok() || r->exit_code != 0) return state.SkipWithError("pocketsphinx_continuous failed (pocketsphinx)");
    speech_baseline = std::max(speech_baseline, f.audio_secs / (cpu_seconds(RUSAGE_CHILDREN) - before));
  }
  state.counters["audio_s_per_cpu_s"] = speech_baseline;
}
BENCHMARK(BM_PocketsphinxContinuous)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Transcribe(benchmark::State& state) {
  auto& f = speech_fixture();
  double rate = 0;
  for (auto _ : state) {
    kv::speech::release_model();  // the model loads again, as the program does once per file
    // Transcription runs in a helper process: its time is counted once the helper is ended
    // and reaped, which releasing the model does.
    double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    auto t = kv::speech::transcribe_with(f.wav, {}, [](double) { return true; });
    kv::speech::release_model();
    if (!t.ok()) return state.SkipWithError(t.error().to_string().c_str());
    rate = std::max(rate, t->audio_secs / (cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before));
  }
  state.counters["audio_s_per_cpu_s"] = rate;
  if (speech_baseline > 0) state.counters["vs_pocketsphinx_continuous"] = rate / speech_baseline;
}
BENCHMARK(BM_Transcribe)->Iterations(2)->Unit(benchmark::kMillisecond);

// 180 s of the recorded readings, and a tune of sine notes over faint noise as long.
struct CheckFixture {
  fs::path dir;
  std::string speech, tune;
  CheckFixture() {
    dir = scratch("check");
    std::string list;
    for (int round = 0; round < 8; ++round) {
      for (const fs::directory_entry& e : fs::directory_iterator("/usr/share/pocketsphinx/test/data/librivox")) {
        if (e.path().extension() == ".wav") list += "file '" + e.path().string() + "'\n";
      }
    }
    std::string list_path = (dir / "list.txt").string();
    FILE* f = std::fopen(list_path.c_str(), "w");
    std::fputs(list.c_str(), f);
    std::fclose(f);
    speech = (dir / "speech.wav").string();
    tune = (dir / "tune.wav").string();
    ffmpeg({"-f", "concat", "-safe", "0", "-i", list_path, "-t", "180", "-ar", "16000", "-ac", "1", speech});
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*t*262*pow(2\\,mod(floor(t/0.3)\\,8)/6)):s=16000:d=180", "-f",
            "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.02:duration=180:sample_rate=16000", "-filter_complex",
            "amix=inputs=2", "-ac", "1", tune});
  }
  ~CheckFixture() { fs::remove_all(dir); }

  static void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-y", "-loglevel", "error"});
    auto r = kv::process::run({"/usr/bin/ffmpeg", args, std::nullopt, std::chrono::minutes(2), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
  }
};

CheckFixture& check_fixture() {
  static CheckFixture f;
  return f;
}

// The CPU seconds of one transcription in a fresh helper, model loading included, and
// what it answered.
std::pair<double, kv::speech::Transcribed> timed_transcription(const std::string& file,
                                                               std::optional<kv::Clock::Duration> check) {
  kv::speech::release_model();
  double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  kv::speech::Options o;
  o.speech_check = check;
  auto t = kv::speech::transcribe_with(file, o, [](double) { return true; });
  kv::speech::release_model();
  return {cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before, std::move(t)};
}

double unchecked_cpu = 0;  // the fastest transcription of the 180 s of speech without the check

void BM_TranscribeUnchecked(benchmark::State& state) {
  auto& f = check_fixture();
  for (auto _ : state) {
    auto [cpu, t] = timed_transcription(f.speech, std::nullopt);
    if (!t.ok()) return state.SkipWithError(t.error().to_string().c_str());
    unchecked_cpu = unchecked_cpu > 0 ? std::min(unchecked_cpu, cpu) : cpu;
  }
  state.counters["cpu_s"] = unchecked_cpu;
}
BENCHMARK(BM_TranscribeUnchecked)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_SpeechCheckOnATune(benchmark::State& state) {
  auto& f = check_fixture();
  double best = 0;
  for (auto _ : state) {
    auto [cpu, t] = timed_transcription(f.tune, std::chrono::seconds(180));
    if (t.ok() || t.error().kind != kv::speech::SpeechError::Kind::NoSpeech) {
      return state.SkipWithError(t.ok() ? "the check heard speech in the tune" : t.error().to_string().c_str());
    }
    best = best > 0 ? std::min(best, cpu) : cpu;
  }
  state.counters["cpu_s"] = best;
  if (unchecked_cpu > 0) state.counters["check_vs_transcription"] = best / unchecked_cpu;
}
BENCHMARK(BM_SpeechCheckOnATune)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TranscribeChecked(benchmark::State& state) {
  auto& f = check_fixture();
  double best = 0;
  for (auto _ : state) {
    auto [cpu, t] = timed_transcription(f.speech, std::chrono::seconds(180));
    if (!t.ok()) return state.SkipWithError(t.error().to_string().c_str());
    best = best > 0 ? std::min(best, cpu) : cpu;
  }
  state.counters["cpu_s"] = best;
  if (unchecked_cpu > 0) state.counters["checked_vs_unchecked"] = best / unchecked_cpu;
}
BENCHMARK(BM_TranscribeChecked)->Iterations(2)->Unit(benchmark::kMillisecond);

struct VisionFixture {
  fs::path dir;
  std::string page;
  std::vector<uint8_t> bytes;
  VisionFixture() {
    dir = scratch("vision");
    std::string text;
    const char* words[] = {"storage", "drive", "library", "index", "search", "backup", "share", "link", "photo",
                           "video", "sound", "folder", "computer", "network", "music", "travel"};
    for (int line = 0; line < 40; ++line) {
      for (int w = 0; w < 9; ++w) text += std::string(words[(line * 7 + w * 3) % 16]) + " ";
      text += "\n";
    }
    page = (dir / "page.png").string();
    auto r = kv::process::run({"/usr/bin/convert",
                               {"-size", "1236x1600", "xc:white", "-font", "DejaVu-Serif", "-pointsize", "22", "-fill",
                                "black", "-annotate", "+80+90", text, page},
                               std::nullopt, std::chrono::minutes(2), {}});
    if (!r.ok() || r->exit_code != 0) std::abort();
    std::ifstream in(page, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    bytes.assign(s.begin(), s.end());
  }
  ~VisionFixture() { fs::remove_all(dir); }
};

VisionFixture& vision_fixture() {
  static VisionFixture f;
  return f;
}

double vision_baseline = 0;

void BM_TesseractCommand(benchmark::State& state) {
  auto& f = vision_fixture();
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    auto r = kv::process::run({"/usr/bin/tesseract", {f.page, "stdout"}, std::nullopt, std::chrono::minutes(5),
                               {"OMP_THREAD_LIMIT=1"}});
    if (!r.ok() || r->exit_code != 0) return state.SkipWithError("tesseract failed (tesseract-ocr)");
    vision_baseline = std::max(vision_baseline, 1.0 / (cpu_seconds(RUSAGE_CHILDREN) - before));
  }
  state.counters["pages_per_cpu_s"] = vision_baseline;
}
BENCHMARK(BM_TesseractCommand)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RecognizeText(benchmark::State& state) {
  auto& f = vision_fixture();
  double rate = 0;
  size_t lines = 0;
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_SELF);
    auto r = kv::vision::recognize_text(f.bytes, true);
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    lines = r->size();
    rate = std::max(rate, 1.0 / (cpu_seconds(RUSAGE_SELF) - before));
  }
  state.counters["pages_per_cpu_s"] = rate;
  state.counters["lines"] = double(lines);
  if (vision_baseline > 0) state.counters["vs_tesseract"] = rate / vision_baseline;
}
BENCHMARK(BM_RecognizeText)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The preview engine against the usual command-line tools, measured in the same run:
//   - 512-pixel thumbnails of 24-megapixel JPEGs: vs_vipsthumbnail (target >= 1.0) and
//     vs_convert (`convert -thumbnail`, target >= 4);
//   - 10 frames at 512 pixels from a 60 s 1080p H.264 file: vs_ffmpeg (one
//     `ffmpeg -ss T -i F -frames:v 1 -vf scale=512:-1` per frame, target >= 2);
//   - peak resident memory of the helper rendering a 100-megapixel JPEG at 512 pixels
//     (peak_mib, target < 64).
// Our figures go through preview::render / render_frames, helper process included.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/src/process.h"
#include "preview/src/engine.h"
#include "preview/src/preview.h"

// Generates test photos and a film with ffmpeg, then times outside tools and the preview engine on
// those same files. Every benchmark takes its input from one shared fixture, built on first use
// and deleted at program exit. The tool benchmarks leave their best rates in globals, and the
// preview benchmarks registered after them divide their own rate by these, so registration order
// matters. The memory benchmark stands apart: it spawns the helper directly and reads its peak
// from the exit accounting.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  std::vector<std::string> photos;
  std::string video, huge;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kvbench-preview-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so `dir` must be taken from `pattern`
    // only after this call.
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    for (int i = 0; i < 4; ++i) {
      std::string f = (dir / ("photo" + std::to_string(i) + ".jpg")).string();
      // The source runs at one frame per second, so seeking to second `i` gives each photo a
      // different frame. 6000 x 4000 is 24 million pixels.
      run("/usr/bin/ffmpeg -y -loglevel error -f lavfi -i testsrc2=s=6000x4000:r=1,noise=alls=24:allf=t+u -ss " +
          std::to_string(i) + " -frames:v 1 -q:v 3 " + f);
      photos.push_back(f);
    }
    video = (dir / "movie.mp4").string();
    run("/usr/bin/ffmpeg -y -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 -c:v libx264 -preset veryfast "
        "-pix_fmt yuv420p " + video);
    huge = (dir / "huge.jpg").string();
    run("/usr/bin/ffmpeg -y -loglevel error -f lavfi -i testsrc2=s=10000x10000:r=1 -frames:v 1 -q:v 3 " + huge);
  }
  ~Fixture() { fs::remove_all(dir); }
  static void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

// Built at the first call. Each benchmark calls this before its loop, so generating the files is
// never counted in a rate.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = kv::process::run({program, args, std::nullopt, std::chrono::minutes(5), {}});
  return out.ok() && out->exit_code == 0;
}

// Best rates so far, in files or frames per second. Zero means that tool has not completed a pass,
// for example because a filter left it out; the matching vs_ counter is then omitted rather than
// divided by zero.
double vips_rate = 0, convert_rate = 0, ffmpeg_rate = 0;

void BM_Vipsthumbnail(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> args = f.photos;
  // One process handles all the photos. vipsthumbnail puts each input's base name in place of %s,
  // so the four outputs don't overwrite each other.
  args.insert(args.end(), {"-s", "512", "-o", (f.dir / "%s_vips.jpg").string()});
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (!tool("/usr/bin/vipsthumbnail", args)) return state.SkipWithError("vipsthumbnail failed (libvips-tools)");
    // The fastest pass is kept, not the mean: passes of 4 photos in 1.0 s and 0.8 s report 5 files
    // per second.
    vips_rate = std::max(vips_rate, double(f.photos.size()) / seconds_since(t));
  }
  state.counters["files_per_s"] = vips_rate;
}
BENCHMARK(BM_Vipsthumbnail)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    // One process per photo, so process start-up is paid four times in each pass.
    for (const auto& p : f.photos) {
      if (!tool("/usr/bin/convert", {p, "-thumbnail", "512x512", (f.dir / "convert.jpg").string()})) {
        return state.SkipWithError("convert failed (imagemagick)");
      }
    }
    convert_rate = std::max(convert_rate, double(f.photos.size()) / seconds_since(t));
  }
  state.counters["files_per_s"] = convert_rate;
}
BENCHMARK(BM_Convert)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_PreviewJpeg(benchmark::State& state) {
  auto& f = fixture();
  (void)kv::preview::render(f.photos[0], 512);  // a helper is started once
  double rate = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& p : f.photos) {
      auto r = kv::preview::render(p, 512);
      if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    }
    rate = std::max(rate, double(f.photos.size()) / seconds_since(t));
  }
  state.counters["files_per_s"] = rate;
  if (vips_rate > 0) state.counters["vs_vipsthumbnail"] = rate / vips_rate;
  if (convert_rate > 0) state.counters["vs_convert"] = rate / convert_rate;
}
BENCHMARK(BM_PreviewJpeg)->Iterations(5)->Unit(benchmark::kMillisecond);

// Milliseconds into the film, six seconds apart; the last, at 54 s, still lies inside its 60 s.
const std::vector<uint64_t> kMoments = {0, 6000, 12000, 18000, 24000, 30000, 36000, 42000, 48000, 54000};

void BM_FfmpegFrames(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (uint64_t ms : kMoments) {
      // ffmpeg takes seconds, so 6000 is passed as 6.000000. With -ss ahead of -i it seeks in the
      // input instead of decoding everything before the moment.
      if (!tool("/usr/bin/ffmpeg", {"-y", "-loglevel", "error", "-ss", std::to_string(double(ms) / 1000), "-i", f.video,
                                    "-frames:v", "1", "-vf", "scale=512:-1", (f.dir / "ff.jpg").string()})) {
        return state.SkipWithError("ffmpeg failed");
      }
    }
    ffmpeg_rate = std::max(ffmpeg_rate, double(kMoments.size()) / seconds_since(t));
  }
  state.counters["frames_per_s"] = ffmpeg_rate;
}
BENCHMARK(BM_FfmpegFrames)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_PreviewFrames(benchmark::State& state) {
  auto& f = fixture();
  double rate = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    // All ten moments go in one call, where the ffmpeg benchmark starts a process for each. A
    // single failed frame fails the benchmark.
    auto frames = kv::preview::render_frames(f.video, kMoments, 512);
    for (auto& fr : frames) {
      if (!fr.ok()) return state.SkipWithError(fr.error().to_string().c_str());
    }
    rate = std::max(rate, double(kMoments.size()) / seconds_since(t));
  }
  state.counters["frames_per_s"] = rate;
  if (ffmpeg_rate > 0) state.counters["vs_ffmpeg"] = rate / ffmpeg_rate;
}
BENCHMARK(BM_PreviewFrames)->Iterations(3)->Unit(benchmark::kMillisecond);

// A fresh helper renders the 100-megapixel file once; its own peak resident memory.
void BM_PeakMemory100MP(benchmark::State& state) {
  auto& f = fixture();
  const std::string& helper = kv::preview::local::helper_path();
  double peak = 0;
  for (auto _ : state) {
    std::string out = (f.dir / "huge_out.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The helper's standard output goes to a file, which keeps it out of the benchmark report and
    // leaves no pipe that could fill up while the parent waits.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {helper, "render", f.huge, "512"};
    // These pointers refer into `words`, which must stay alive and unchanged until the spawn; the
    // list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      return state.SkipWithError("couldn't start the helper");
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    // Death by a signal counts as a failure too, so a helper killed midway gives no peak figure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the helper failed");
    // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
    peak = std::max(peak, double(ru.ru_maxrss) / 1024.0);
  }
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_PeakMemory100MP)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

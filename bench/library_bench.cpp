// The Library web app in Debian's headless Chromium against `kvtool library serve` on a
// generated index of 1,000,000 files (KV_LIBRARY_BENCH_FILES changes the number).
// The browser side (bench/library_bench.mjs) reports, each against a baseline of the
// same run: page load to interactive against loading the style sheet alone, first
// results painted after the last key against the bare data request, and dropped frames
// while scrolling 100,000 results against a control page slowed on purpose, with the
// page's main-thread CPU time per frame (which the machine's load disturbs less); and
// the same figures scrolling All Files while a drive is catalogued pass after pass, 2,000
// new files each (the open view reloading in place as the index changes), against that
// scroll while the index is quiet.
// KV_LIBRARY_BENCH_CONFIG names a config folder whose index/ was generated earlier
// (kvtool index generate) to serve instead of generating one.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/src/process.h"
#include "index/src/index.h"
#include "index/src/search/synthetic.h"

int main() {
  namespace fs = std::filesystem;
  uint64_t files = 1'000'000;
  if (const char* n = std::getenv("KV_LIBRARY_BENCH_FILES")) files = std::strtoull(n, nullptr, 10);
  std::string tmpl = (fs::temp_directory_path() / "kvlibrarybench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  int status = 1;
  fs::path config = dir / "config";
  if (const char* kept = std::getenv("KV_LIBRARY_BENCH_CONFIG")) {
    config = kept;
  } else {
    auto idx = kv::index::Index::open(config / "index", {});
    if (!idx.ok()) {
      std::cerr << idx.error().to_string() << '\n';
      return 1;
    }
    auto started = std::chrono::steady_clock::now();
    kv::index::synthetic::Options o;
    o.files = files;
    o.drives = 2;
    o.dim = 0;
    auto made = kv::index::synthetic::generate(**idx, o);
    if (!made.ok()) {
      std::cerr << made.error().to_string() << '\n';
      return 1;
    }
    std::cout << "{\"generated_files\":" << made->files << ",\"seconds\":"
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << "}\n";
  }
  auto out = kv::process::run(kv::process::Command{
      "/usr/bin/node",
      {KV_BENCH_DIR "/library_bench.mjs", KV_KVTOOL, config.string()},
      std::nullopt,
      std::chrono::minutes(20),
      {"NODE_PATH=" KV_SOURCE_DIR "/library/tests/browser/node_modules", "HOME=" + dir.string()}});
  if (!out.ok()) {
    std::cerr << out.error().to_string() << '\n';
  } else {
    std::cout << out->out;
    std::cerr << out->err;
    status = out->exit_code;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

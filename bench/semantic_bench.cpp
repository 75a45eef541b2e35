// The image-text model at full size (CLIP ViT-B/32, random weights in the published layout)
// against Debian's python3-torch running the same architecture with the same weights file
// and thread count (bench/semantic_torch.py), measured in the same run.
//
// Counters: images_per_s at batch 32 and vs_torch (target >= 1.0) on KV_BENCH_THREADS
// threads (default 4); the 556 tag prompts' seconds on all processors (target < 2) and
// vs_torch; resident MiB of the loaded model (target < 700).

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "semantic/src/model.h"
#include "semantic/src/net.h"
#include "semantic/src/tags.h"
#include "semantic/tests/clip_tokenizer.h"
#include "semantic/tests/weights.h"

namespace fs = std::filesystem;
using namespace kv::semantic;

namespace {

const fs::path kTorch = fs::path(KV_BENCH_DIR) / "semantic_torch.py";

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// User and system time of this process so far.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Merges that make every word of the tag prompts one token, as the published vocabulary does.
std::vector<std::string> prompt_merges() {
  std::set<std::string> seen;
  std::vector<std::string> merges;
  for (std::string_view label : tags::LABELS) {
    std::string prompt = tags::label_prompt(label), word;
    for (char c : prompt + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        continue;
      }
      for (size_t i = 1; i < word.size(); ++i) {
        std::string m = word.substr(0, i) + " " + word.substr(i, 1) + (i + 1 == word.size() ? "</w>" : "");
        if (seen.insert(m).second) merges.push_back(m);
      }
      word.clear();
    }
  }
  return merges;
}

// Runs the torch baseline and returns its JSON line.
std::string torch(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + kTorch.string();
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

double field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 3);
}

}  // namespace

int main() {
  const char* env = std::getenv("KV_BENCH_THREADS");
  const unsigned threads = env ? static_cast<unsigned>(std::atoi(env)) : 4;
  std::string pattern = (fs::temp_directory_path() / "kvbench-semantic-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  std::ofstream(dir / "config.json") << R"({"model_type": "clip"})";
  std::ofstream(dir / "tokenizer.json") << testing::clip_tokenizer_json(prompt_merges());
  if (!testing::write_weights(dir / "model.safetensors", testing::layout(Shape::clip(), "F32"))) return 1;
  const std::string weights = (dir / "model.safetensors").string();

  double before = rss_mib();
  auto loaded = Model::load_with(dir, {DeviceChoice::Cpu, PrecisionChoice::HalfOnGpu});
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
    return 1;
  }
  const Model& m = **loaded;

  // Pictures: batch 32 on `threads` threads.
  set_max_threads(threads);
  std::vector<PreparedImage> batch(32, PreparedImage{std::vector<float>(3 * 224 * 224)});
  for (size_t i = 0; i < batch.size(); ++i)
    for (size_t j = 0; j < batch[i].values.size(); ++j) batch[i].values[j] = static_cast<float>((i * 31 + j * 7) % 255) / 128 - 1;
  (void)m.embed_prepared(batch);  // warm-up
  const int rounds = 3;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) (void)m.embed_prepared(batch);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double ours = 32.0 * rounds / seconds;
  std::string base = torch({weights, std::to_string(threads), "image", "32", std::to_string(rounds)});
  double theirs = field(base, "per_s");
  std::printf("{\"bench\":\"images\",\"threads\":%u,\"images_per_s\":%.2f,\"torch_images_per_s\":%.2f,\"vs_torch\":%.2f}\n",
              threads, ours, theirs, theirs > 0 ? ours / theirs : 0);

  // Texts: the 556 tag prompts on every processor.
  const unsigned all = std::thread::hardware_concurrency();
  set_max_threads(all);
  std::vector<std::string> prompts;
  for (std::string_view l : tags::LABELS) prompts.push_back(tags::label_prompt(l));
  (void)m.embed_texts({prompts[0]});
  t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  auto vectors = m.embed_texts(prompts);
  double text_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // On a machine shared with other work the wall time mostly measures the others: the CPU
  // time spread over every processor is what an idle machine would take.
  const double text_cpu = cpu_seconds() - cpu0;
  // The same chunks, padded as ours are (texts of like length together), for torch.
  std::vector<std::vector<uint32_t>> all_ids;
  for (const std::string& p : prompts) all_ids.push_back(*m.tokens(p));
  std::stable_sort(all_ids.begin(), all_ids.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::ofstream chunks(dir / "ids.txt");
  for (size_t start = 0; start < all_ids.size(); start += 64) {
    std::vector<std::vector<uint32_t>> ids;
    size_t width = 0;
    for (size_t i = start; i < std::min(all_ids.size(), start + 64); ++i) {
      ids.push_back(all_ids[i]);
      width = std::max(width, ids.back().size());
    }
    chunks << width;
    for (auto& row : ids) {
      row.resize(width, 0);
      for (uint32_t id : row) chunks << ' ' << id;
    }
    chunks << '\n';
  }
  chunks.close();
  std::string text_base = torch({weights, std::to_string(all), "text", (dir / "ids.txt").string()});
  double torch_seconds = field(text_base, "seconds");
  double torch_cpu = field(text_base, "cpu_seconds");
  std::printf("{\"bench\":\"texts\",\"threads\":%u,\"prompts\":%zu,\"seconds\":%.2f,\"cpu_seconds\":%.2f,"
              "\"cpu_seconds_per_thread\":%.2f,\"torch_seconds\":%.2f,\"torch_cpu_seconds\":%.2f,\"vs_torch\":%.2f,"
              "\"cpu_vs_torch\":%.2f,\"target_s\":2}\n",
              all, vectors.ok() ? vectors->size() : 0, text_seconds, text_cpu, text_cpu / all, torch_seconds, torch_cpu,
              text_seconds > 0 ? torch_seconds / text_seconds : 0, text_cpu > 0 ? torch_cpu / text_cpu : 0);
  // Resident memory of the model after both towers ran (the weights are mapped, not copied).
  std::printf("{\"bench\":\"memory\",\"model_rss_mib\":%.0f,\"torch_rss_mib\":%.0f,\"target_mib\":700}\n",
              rss_mib() - before, field(base, "rss_mib"));
  fs::remove_all(dir);
  return 0;
}

#pragma once
// The frames stage: moments sampled over each video, rendered small, near-duplicates
// dropped, stored beside the thumbnails with their vectors, and the video's zero-shot
// tags from its thumbnail and moment vectors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/embed.h"
#include "index/src/index.h"

namespace kv::index::enrich::frames {

inline constexpr uint32_t kFramePx = 384;
inline constexpr uint64_t kMaxMoments = 60;

struct Job {
  std::string path;
  int64_t id = 0;
  double duration = 0;
};

// One moment to store.
struct Kept {
  std::optional<Vector> vector;
  uint64_t t_ms = 0;
  uint32_t width = 0, height = 0;
};

// What a renderer gives for a video at the requested times.
using Renderer = std::function<std::vector<Result<Preview>>(const std::filesystem::path&, std::span<const uint64_t>,
                                                            uint32_t)>;

// The moments of a video of `duration` seconds, in milliseconds.
std::vector<uint64_t> moments(double duration);
// The positions of the always-kept moments among k rendered ones.
std::vector<size_t> anchors(size_t k);
// Which of the rendered moments stay: by time gap, luma signature and vector likeness.
// `signatures[i]` and `vectors[i]` may be empty/none.
std::vector<bool> keep(const std::vector<uint64_t>& times, const std::vector<std::vector<uint8_t>>& signatures,
                       const std::vector<std::optional<Vector>>& vectors);
// The sum of absolute differences over 255 per value; 1 when the lengths differ or are 0.
float signature_distance(std::span<const uint8_t> a, std::span<const uint8_t> b);

Status prepare(db::Connection& conn, int64_t drive_id, bool retry_failed);
// Ordinary jobs and Blackmagic RAW jobs, newest first.
Result<std::pair<std::vector<Job>, std::vector<Job>>> pending(db::Connection& conn, int64_t drive_id);
Status write_frames(db::Connection& conn, int64_t file_id, const std::vector<Kept>& kept, Embedder* embedder);
Status fail(db::Connection& conn, int64_t file_id, std::string_view message);

// Videos whose stored moments lack a vector of `model_id`.
Result<std::vector<int64_t>> missing_vectors(db::Connection& conn, int64_t drive_id, std::string_view model_id);
// One optional vector per picture, embedded in batches of 32 under the crash guard.
std::vector<std::optional<Vector>> embed(Embedder& embedder, const std::vector<std::string>& pictures);
// The labels of several vectors: each at its best score, best first (then by name), at most 8.
std::vector<std::pair<std::string, float>> aggregate_tags(
    const std::vector<std::vector<std::pair<std::string, float>>>& per_vector);
// Rewrites the video's 'clip' tags from its thumbnail vector and `moment_vectors`. When the
// model can't tag one of them nothing is written: the tagging error goes to `untagged` when
// given (the result is then ok), else it is the result, like a database error.
Status retag(db::Connection& conn, int64_t file_id, Embedder& embedder, const std::vector<Vector>& moment_vectors,
             std::optional<Error>* untagged = nullptr);

// The stage with `render` as the renderer.
Status run_with(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
                ScanControl& control, ScanReport& report, const Renderer& render);

}  // namespace kv::index::enrich::frames

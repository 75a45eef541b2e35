#pragma once
// The vision stage: labels and on-screen text of every picture and video, from the
// stored thumbnail and moment pictures.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/enrich/engines.h"
#include "index/src/enrich/enrich.h"
#include "index/src/index.h"

namespace kv::index::enrich::vision {

struct Job {
  std::string path;
  std::vector<uint64_t> frame_times;
  int64_t id = 0;
  bool is_video = false;
};

struct Text {
  std::optional<uint64_t> t_ms, end_ms;
  std::string text;
};

struct Seen {
  std::vector<std::pair<std::string, float>> labels;
  std::vector<Text> texts;
};

struct Outcome {
  int64_t id = 0;
  // What was seen, or the failure text.
  std::variant<Seen, std::string> result;
};

// Name → best confidence; `top` orders them (confidence, then name) and keeps 6.
struct Labels {
  std::map<std::string, float> best;
  void add(const std::string& name, float confidence);
  std::vector<std::pair<std::string, float>> top() const;
};

// Recognised lines worth keeping (confident, looking like text), trimmed.
std::vector<std::string> keep_lines(const std::vector<engines::TextLine>& lines);
// Whether two texts read the same (letter and digit bigrams, Dice ≥ 0.8).
bool same_text(std::string_view a, std::string_view b);
// k indices spread over n.
std::vector<size_t> spread(size_t n, size_t k);

// One file's labels and texts; none when the drive went away.
Result<std::optional<Seen>> look_at(Index& index, engines::Vision& engine, int64_t drive_id,
                                    const std::filesystem::path& root, const DriveCheck& drive, const Job& job);

Status settle_states(db::Connection& conn, int64_t drive_id, bool retry_failed);
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id, bool frames);
Result<std::pair<uint64_t, uint64_t>> write_results(db::Connection& conn, const std::vector<Outcome>& outcomes);

}  // namespace kv::index::enrich::vision

#pragma once
// The speech stage: transcripts of the audio and video files of a drive.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/enrich/engines.h"
#include "index/src/enrich/enrich.h"
#include "index/src/index.h"

namespace kv::index::enrich::speech {

struct Job {
  int64_t id = 0;
  std::string path;
  std::optional<double> duration;
};

struct NotApplicable {
  std::string reason;
};
struct Failed {
  std::string text;
};
struct Outcome {
  int64_t id = 0;
  std::variant<engines::Transcript, NotApplicable, Failed> result;
};

Result<bool> anything_pending(db::Connection& conn, int64_t drive_id);
Status mark_not_applicable(db::Connection& conn, int64_t drive_id);
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id);
Status write_outcome(db::Connection& conn, const Outcome& outcome);

// One file's outcome; none when it is to stay as it is (drive gone, transcription
// unavailable or cancelled: `gone` or `unavailable` tell which).
std::optional<Outcome> transcribe(engines::Speech& engine, const DriveCheck& drive, const Job& job,
                                  ScanControl& control, std::atomic<bool>& gone, std::atomic<bool>& unavailable);

// A stored row's times as a Segment's: a missing or negative start is 0, an end below
// the start is the start.
Segment segment_of_row(std::optional<int64_t> t_ms, std::optional<int64_t> end_ms, std::string text);

}  // namespace kv::index::enrich::speech

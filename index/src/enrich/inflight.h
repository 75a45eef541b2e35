#pragma once
// The journal of files in the hands of an enrichment stage ("enrich-inflight" beside the
// database). A line is appended when a file's work starts and another when it ends,
// each by one write to a file opened for appending, so that the lines survive the
// process dying in a decoder (they reach the page cache at once). The next pass finds
// the files a dead process was working on and counts the attempt as failed, so a file
// that brings the whole program down reaches its attempt limit like any other.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"

namespace kv::index::enrich {

// The failure text of a file a previous run stopped in.
inline constexpr std::string_view kStoppedIn = "crashed: the program stopped while working on this file";

class Inflight {
 public:
  // Appends to "enrich-inflight" in `index_root`; a journal that can't be opened
  // records nothing.
  Inflight(const std::filesystem::path& index_root, std::string stage);
  ~Inflight();
  Inflight(const Inflight&) = delete;
  Inflight& operator=(const Inflight&) = delete;

  void start(int64_t file_id) const { note('+', file_id); }
  void end(int64_t file_id) const { note('-', file_id); }

 private:
  void note(char sign, int64_t file_id) const;
  int fd_ = -1;
  std::string stage_;
};

// Records that this process stops in order (quit, a stop signal, logout) while work may
// still be in flight: those files weren't the cause, so they stay pending with their
// attempts as they were. Only the indexing lock holder calls it, as it stops.
void note_orderly_stop(const std::filesystem::path& index_root);

// The files started and never ended, by stage, from the journal's lines; an orderly stop
// ends every file started before it.
std::map<std::string, std::vector<int64_t>> left_in_flight(std::string_view journal);

// Marks the files a dead process left in flight as failed for their stage (one attempt
// more, `kStoppedIn`), then empties the journal. Only the indexing lock holder calls it.
Status settle_in_flight(db::Connection& conn, const std::filesystem::path& index_root);

}  // namespace kv::index::enrich

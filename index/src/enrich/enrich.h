#pragma once
// The enrichment pass over one drive: the probe, preview and embed stages, their
// writers, the crash guard and the drive check that tells a failing file from a drive
// that went away. The frames, vision and speech stages live beside this file.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/embed.h"
#include "index/src/index.h"
#include "media/src/info.h"
#include "media/src/kind.h"

namespace kv::index::enrich {

// A stage state of a file.
enum State : int { kPending = 0, kDone = 1, kFailed = 2, kNotApplicable = 3 };
// A failed stage is tried again while its attempts are below this.
inline constexpr int kMaxAttempts = 2;
// Thumbnails are rendered with this longest side.
inline constexpr uint32_t kThumbPx = 512;
// Preview jobs are taken in chunks of this many; outcomes are written in batches of
// at most this many.
inline constexpr size_t kChunk = 256;
// Pictures per embedding call.
inline constexpr size_t kEmbedBatch = 32;

// One file to work on.
struct Job {
  int64_t id = 0;
  std::string rel;
  media::MediaKind kind = media::MediaKind::Other;
};

// The result of one job: a value, or the failure text stored with the file.
template <class V>
struct Outcome {
  int64_t id = 0;
  std::optional<V> value;
  std::string failure;
};

struct Probed {
  media::MediaKind kind = media::MediaKind::Other;
  media::MediaInfo info;
};
using ProbeOutcome = Outcome<Probed>;
using PreviewOutcome = Outcome<std::pair<uint32_t, uint32_t>>;
struct Embedded {
  Vector vector;
  std::vector<std::pair<std::string, float>> tags;
};
using EmbedOutcome = Outcome<Embedded>;

// Whether the drive is still the one a stage started on. Only a mount point that can
// no longer be examined, or one now on another device than the known one, counts as
// gone; a device that was unknown at the start never does by itself.
class DriveCheck {
 public:
  explicit DriveCheck(std::filesystem::path root);
  bool still_there() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<uint64_t> dev_;
};

// The crash text of a caught exception: its message when it carries one, otherwise
// "decoder crashed".
std::string crash_message(std::exception_ptr e);

// Runs `f` and returns its result; an exception escaping it becomes the error
// "crashed: {}" with its message.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return Error("crashed: " + crash_message(std::current_exception()));
  }
}

// "{prefix}{error with causes}", or the error's own text when it is a crash (a
// helper process that died, or a caught exception), which begins "crashed: ".
std::string failure_text(std::string_view prefix, const Error& e);

// Jobs of the probe or preview stage ("probe" or "preview"), pictures and videos first,
// newest first.
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id, std::string_view stage);
// Files whose preview is done and whose embedding is owed, newest first.
Result<std::vector<int64_t>> pending_embeds(db::Connection& conn, int64_t drive_id);

// Batch writers: one transaction per batch; (written as done, written as failed).
Result<std::pair<uint64_t, uint64_t>> write_probes(db::Connection& conn, const std::vector<ProbeOutcome>& batch);
struct PreviewWrite {
  uint64_t done = 0, failed = 0;
  // Files whose moment rows were removed (their moment pictures go next).
  std::vector<int64_t> frames_removed;
};
Result<PreviewWrite> write_previews(db::Connection& conn, const std::vector<PreviewOutcome>& batch);
Result<std::pair<uint64_t, uint64_t>> write_embeddings(db::Connection& conn, std::string_view model_id,
                                                       const std::vector<EmbedOutcome>& batch);
// Removes vectors and 'clip' tags of other models and makes their files pending again
// when the stored vectors belong to another model than `embedder`'s.
Status prepare_model(db::Connection& conn, Embedder& embedder);
// The file's tag words from all its tags.
Status refresh_tag_words(db::Connection& conn, int64_t file_id);
// Writes `source`'s labels of a file: its own earlier labels go, the others' stay.
Status replace_tags(db::Connection& conn, int64_t file_id, std::string_view source,
                    const std::vector<std::pair<std::string, float>>& tags);

// "Make Model", the model alone when it already begins with the make's first word.
std::optional<std::string> camera_name(const media::MediaInfo& info);
// The stored media-facts JSON: compact, keys sorted, null and empty-object members left out.
std::string compact_json(const media::MediaInfo& info);
// The words of a file's facts for full-text search.
std::string meta_words(media::MediaKind kind, const media::MediaInfo& info);

// The probe, preview and embed stages of one drive.
Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report);
// Embeds the stored thumbnails of `ids` in batches; stops before a batch once cancelled.
Status embed(Index& index, int64_t drive_id, Embedder& embedder, const std::vector<int64_t>& ids,
             ScanControl& control, ScanReport& report, const std::atomic<bool>& gone);

}  // namespace kv::index::enrich

// The index statistics: counts of what the index holds and the disk space it takes.

#include <sys/stat.h>

#include "index/src/index.h"

namespace kv::index {

namespace {

// Runs a query that answers with one number and returns the first column of its first row; `arg`,
// when given, is bound to parameter 1. No row or a negative value gives 0, so the cast to unsigned
// can't wrap.
Result<uint64_t> count(db::Connection& conn, const std::string& sql, std::optional<int64_t> arg = std::nullopt) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
  if (arg) st.bind(1, *arg);
  KV_TRY(bool row, st.step());
  if (!row || st.i64(0) < 0) return uint64_t{0};
  return static_cast<uint64_t>(st.i64(0));
}

// A path that stat can't read, or that is no regular file, takes 0 bytes and raises no error, so
// the caller can add up files that may be absent.
uint64_t size_on_disk(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// The counts are all taken inside one read() callback, but the file sizes are measured after it
// has returned, so a write in between may show in the sizes and not in the counts.
Result<IndexStats> Index::stats() {
  constexpr int64_t kPending = 0;
  KV_TRY(IndexStats s, read([&](db::Connection& c) -> Result<IndexStats> {
           IndexStats s;
           KV_TRY(s.drives, count(c, "SELECT count(*) FROM drives"));
           KV_TRY(s.files, count(c, "SELECT count(*) FROM files"));
           KV_TRY(s.dirs, count(c, "SELECT count(*) FROM dirs"));
           KV_TRY(s.total_bytes, count(c, "SELECT coalesce(sum(size), 0) FROM files"));
           KV_TRY(s.probed, count(c, "SELECT count(*) FROM files WHERE probe_state = 1"));
           KV_TRY(s.previewed, count(c, "SELECT count(*) FROM files WHERE preview_state = 1"));
           KV_TRY(s.embedded, count(c, "SELECT count(*) FROM files WHERE embed_state = 1"));
           // A file counts once however many of its stages stand at 2: one with probe_state and
           // embed_state both at 2 adds 1.
           KV_TRY(s.failed, count(c, "SELECT count(*) FROM files WHERE 2 IN (probe_state, preview_state, embed_state)"));
           KV_TRY(s.probe_pending, count(c, "SELECT count(*) FROM files WHERE probe_state = ?", kPending));
           KV_TRY(s.preview_pending, count(c, "SELECT count(*) FROM files WHERE preview_state = ?", kPending));
           // Only files whose preview_state is 1 count here; one still at 0 is part of
           // preview_pending instead.
           KV_TRY(s.embed_pending,
                  count(c, "SELECT count(*) FROM files WHERE preview_state = 1 AND embed_state = ?", kPending));
           KV_TRY(s.tags, count(c, "SELECT count(*) FROM tags"));
           KV_TRY(s.frames, count(c, "SELECT count(*) FROM frames"));
           KV_TRY(s.framed_videos, count(c, "SELECT count(*) FROM files WHERE frames_state = 1"));
           KV_TRY(s.frames_pending, count(c,
                                          "SELECT count(*) FROM files WHERE frames_state = ? AND kind = 'video' "
                                          "AND preview_state = 1",
                                          kPending));
           KV_TRY(s.texts, count(c, "SELECT count(*) FROM texts"));
           KV_TRY(s.embed_model, db::get_meta(c, "embed_model"));
           KV_TRY(db::Stmt st, db::Stmt::prepare(c, "SELECT kind, count(*) FROM files GROUP BY kind ORDER BY kind"));
           for (;;) {
             KV_TRY(bool row, st.step());
             if (!row) break;
             s.kinds[st.text(0)] = static_cast<uint64_t>(std::max<int64_t>(0, st.i64(1)));
           }
           return s;
         }));
  for (const char* name : {"catalog.sqlite", "catalog.sqlite-wal", "catalog.sqlite-shm"}) s.db_bytes += size_on_disk(root() / name);
  s.thumb_bytes = thumbs::dir_usage(root() / "thumbs").bytes;
  return s;
}

}  // namespace kv::index

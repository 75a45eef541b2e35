/*
 * Answers read-only questions about the index: a file's full record, the known drives, a folder's
 * contents, a file's texts and transcript, and where its original is now. Paths given by callers
 * are normalised first, then looked up by drive, parent and name inside read(), which supplies the
 * connection. Texts and transcripts go through file() to get the id and then open a second read().
 * Locating an original starts from a record fetched earlier, so it asks the index again before it
 * touches the file system.
 */
#include "index/src/search/browse.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/src/unicode.h"
#include "index/src/index.h"

namespace kv::index {

namespace fs = std::filesystem;

namespace browse {

// Splits on both kinds of slash and joins the pieces with "/", so "/a//./b\c/" becomes "a/b/c". An
// empty path, "/" or "." gives "", which stands for the top of the drive.
Result<std::string> normalize(std::string_view path) {
  std::string out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is handled like those followed by a slash.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    // Refused rather than resolved, so a normalised path cannot climb above the drive's top.
    if (piece == "..") return Error("paths can't contain ..", ErrorKind::InvalidInput);
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// A missing row becomes a NotFound error, which whereabouts() tells apart from a failed query.
Result<int64_t> drive_id_of(db::Connection& conn, int64_t file_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT drive_id FROM files WHERE id = ?"));
  st.bind(1, file_id);
  KV_TRY(bool row, st.step());
  if (!row) return Error("no rows returned", ErrorKind::NotFound);
  return st.i64(0);
}

}  // namespace browse

namespace {

// "a/b/c.jpg" gives "a/b" and "c.jpg"; a name without a slash gets the parent "", the value used
// for the top of the drive.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<uint64_t> non_negative(const db::Stmt& st, int col) {
  if (st.is_null(col) || st.i64(col) < 0) return std::nullopt;
  return static_cast<uint64_t>(st.i64(col));
}

std::optional<uint32_t> opt_u32(const db::Stmt& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  int64_t v = st.i64(col);
  // A value too large for 32 bits is dropped, as the cast would silently cut it to a wrong number.
  if (v < 0 || v > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The id of the file at `path` (normalised) on the drive, under the reader lock.
Result<std::optional<int64_t>> file_id_at(Index& index, db::Connection& conn, std::string_view drive_key,
                                          const std::string& path) {
  KV_TRY(DriveRow drive, index.resolve_drive(conn, drive_key));
  auto [parent, name] = split_parent(path);
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT id FROM files WHERE drive_id = ? AND parent = ? AND name = ?"));
  st.bind(1, drive.id).bind(2, parent).bind(3, name);
  KV_TRY(bool row, st.step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.i64(0));
}

}  // namespace

// Gathers one record from several queries on the caller's connection. An id without a row gives an
// empty optional, not an error. Each statement lives in its own block, so it is gone before the
// next query starts.
Result<std::optional<FileRecord>> Index::record(db::Connection& conn, int64_t id) {
  KV_TRY(auto online, online_ids(conn));
  KV_TRY(auto hit, search::hit_by_id(conn, id, online));
  if (!hit) return std::optional<FileRecord>();
  FileRecord r;
  r.hit = std::move(*hit);
  {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                          "SELECT ext, first_seen, metadata_json, probe_state, preview_state, "
                                          "embed_state, error, thumb_width, thumb_height, frames_state, "
                                          "vision_state, speech_state FROM files WHERE id = ?"));
    st.bind(1, id);
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<FileRecord>();
    r.ext = st.text(0);
    r.first_seen = st.i64(1);
    if (!st.is_null(2)) {
      auto info = media::MediaInfo::deserialize(st.text(2));
      // Stored metadata that cannot be parsed leaves the info at its initial value; the rest of
      // the record is still returned.
      if (info.ok()) r.info = std::move(*info);
    }
    r.metadata = stage_from_number(st.i64(3));
    r.preview = stage_from_number(st.i64(4));
    r.embedding = stage_from_number(st.i64(5));
    r.error = st.opt_text(6);
    r.thumb_width = opt_u32(st, 7);
    r.thumb_height = opt_u32(st, 8);
    r.frames = stage_from_number(st.i64(9));
    r.vision = stage_from_number(st.i64(10));
    r.speech = stage_from_number(st.i64(11));
  }
  KV_TRY(int64_t drive_id, browse::drive_id_of(conn, id));
  {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT t_ms FROM frames WHERE file_id = ? ORDER BY t_ms"));
    st.bind(1, id);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      Moment m;
      // A negative time would turn into a huge number in the cast. The clamped value also goes
      // into the thumbnail path below.
      m.t_ms = st.i64(0) < 0 ? 0 : static_cast<uint64_t>(st.i64(0));
      std::error_code ec;
      // With the error code passed, a failed look-up counts as no thumbnail instead of throwing.
      m.has_thumbnail = fs::exists(thumbs::frame_thumb_path(root(), drive_id, id, m.t_ms), ec);
      r.moments.push_back(m);
    }
  }
  {
    // The comparison yields 1 or 0, so tags from vision come first whatever their score: a vision
    // tag at 0.4 precedes another source's at 0.9. Within each group the higher score leads.
    KV_TRY(db::Stmt st, db::Stmt::prepare(
                            conn, "SELECT tag, score FROM tags WHERE file_id = ? ORDER BY (source = 'vision') DESC, "
                                  "score DESC"));
    st.bind(1, id);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      r.tags.emplace_back(st.text(0), static_cast<float>(st.f64(1)));
    }
  }
  return std::optional<FileRecord>(std::move(r));
}

Result<std::optional<FileRecord>> Index::file_by_id(int64_t id) {
  return read([&](db::Connection& conn) { return record(conn, id); });
}

Result<std::optional<FileRecord>> Index::file(std::string_view drive_key, std::string_view path) {
  // Done before read(), so a path with ".." fails without using the database.
  KV_TRY(std::string norm, browse::normalize(path));
  return read([&](db::Connection& conn) -> Result<std::optional<FileRecord>> {
    KV_TRY(auto id, file_id_at(*this, conn, drive_key, norm));
    if (!id) return std::optional<FileRecord>();
    return record(conn, *id);
  });
}

Result<std::vector<IndexedDrive>> Index::drives() {
  return read([&](db::Connection& conn) -> Result<std::vector<IndexedDrive>> {
    KV_TRY(auto online, online_ids(conn));
    // The left join keeps drives that have no totals row, and coalesce shows their counts as 0.
    // The id settles the order of names that differ only in case.
    KV_TRY(db::Stmt st, db::Stmt::prepare(
                            conn,
                            "SELECT d.id, d.name, d.volume_id, d.mount_point, d.file_system, d.total_bytes, "
                            "d.first_seen, d.last_seen, d.scan_started, d.scan_finished, coalesce(t.files, 0), "
                            "coalesce(t.bytes, 0), coalesce(t.thumbnails, 0) FROM drives d "
                            "LEFT JOIN drive_totals t ON t.drive_id = d.id ORDER BY d.name COLLATE NOCASE, d.id"));
    std::vector<IndexedDrive> out;
    auto count = [&](int col) { return st.i64(col) < 0 ? uint64_t{0} : static_cast<uint64_t>(st.i64(col)); };
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      IndexedDrive d;
      d.id = st.i64(0);
      d.name = st.text(1);
      d.volume_id = st.opt_text(2);
      d.mount_point = st.opt_text(3);
      d.file_system = st.opt_text(4);
      d.total_bytes = count(5);
      d.first_seen = st.i64(6);
      d.last_seen = st.i64(7);
      d.scan_started = st.opt_i64(8);
      d.scan_finished = st.opt_i64(9);
      d.files = count(10);
      d.bytes = count(11);
      d.thumbnails = count(12);
      auto it = online.find(d.id);
      d.online = it != online.end();
      // A drive that is online shows its current mount point in place of the stored one. Mount
      // points are raw bytes on Linux, hence the lossy conversion to UTF-8.
      if (d.online) d.mount_point = unicode::from_utf8_lossy(it->second.mount_point.native());
      out.push_back(std::move(d));
    }
    return out;
  });
}

Result<std::vector<IndexedEntry>> Index::list_dir(std::string_view drive_key, std::string_view path) {
  KV_TRY(std::string norm, browse::normalize(path));
  return read([&](db::Connection& conn) -> Result<std::vector<IndexedEntry>> {
    KV_TRY(DriveRow drive, resolve_drive(conn, drive_key));
    // The top of the drive is accepted without a dirs row, so an empty drive lists as empty, while
    // an unknown folder is an error.
    if (!norm.empty()) {
      KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT EXISTS (SELECT 1 FROM dirs WHERE drive_id = ? AND path = ?)"));
      st.bind(1, drive.id).bind(2, norm);
      KV_TRY(bool row, st.step());
      if (!row || st.i64(0) == 0)
        return Error("no folder " + norm + " on " + drive.name + " in the index", ErrorKind::NotFound);
    }
    std::vector<IndexedEntry> out;
    {
      KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                            "SELECT name, path, mtime FROM dirs WHERE drive_id = ? AND parent = ? "
                                            "ORDER BY name COLLATE NOCASE"));
      st.bind(1, drive.id).bind(2, norm);
      for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        // Folders go in first and carry no hit; the files appended below do, which is how a caller
        // can tell them apart.
        out.push_back(IndexedEntry{st.text(0), st.text(1), st.opt_i64(2), std::nullopt});
      }
    }
    KV_TRY(auto online, online_ids(conn));
    KV_TRY(auto hits, search::hits_in_folder(conn, drive.id, norm, online));
    for (auto& h : hits) {
      // Copies the name, path and time before the hit is moved into the entry; the other order
      // would read moved-from strings.
      IndexedEntry e{h.name, h.path, h.mtime, std::nullopt};
      e.hit = std::move(h);
      out.push_back(std::move(e));
    }
    return out;
  });
}

// A file that isn't in the index gives an empty list here, whereas transcript() reports NotFound.
// Should the file vanish between the two reads, the query simply matches no rows if its texts went
// too.
Result<std::vector<TimedText>> Index::texts(std::string_view drive_key, std::string_view path) {
  KV_TRY(auto rec, file(drive_key, path));
  std::vector<TimedText> out;
  if (!rec) return out;
  return read([&](db::Connection& conn) -> Result<std::vector<TimedText>> {
    // The first sort term is 0 for texts without a time, so those come before the timed ones.
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                          "SELECT source, t_ms, end_ms, text FROM texts WHERE file_id = ? "
                                          "ORDER BY t_ms IS NOT NULL, t_ms, source, id"));
    st.bind(1, rec->hit.id);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      std::string source = st.text(0);
      // Texts from other sources are left out of the answer.
      if (source != "speech" && source != "ocr") continue;
      out.push_back(TimedText{source == "speech" ? TextSource::Speech : TextSource::OnScreen, non_negative(st, 1),
                              non_negative(st, 2), st.text(3)});
    }
    return out;
  });
}

Result<std::pair<std::optional<std::string>, std::vector<Segment>>> Index::transcript(std::string_view drive_key,
                                                                                          std::string_view path) {
  using Answer = std::pair<std::optional<std::string>, std::vector<Segment>>;
  KV_TRY(auto rec, file(drive_key, path));
  if (!rec) return Error(std::string(path) + " isn't in the index", ErrorKind::NotFound);
  return read([&](db::Connection& conn) -> Result<Answer> {
    Answer out;
    {
      // The language is filled only when speech_state is 1; the segments below are returned
      // whatever that state is.
      KV_TRY(db::Stmt st,
             db::Stmt::prepare(conn, "SELECT speech_language FROM files WHERE id = ? AND speech_state = 1"));
      st.bind(1, rec->hit.id);
      KV_TRY(bool row, st.step());
      if (row) out.first = st.opt_text(0);
    }
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                          "SELECT t_ms, end_ms, text FROM texts WHERE file_id = ? AND "
                                          "source = 'speech' ORDER BY t_ms, id"));
    st.bind(1, rec->hit.id);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      Segment s;
      s.start_ms = non_negative(st, 0).value_or(0);
      auto end = non_negative(st, 1);
      // A missing end, or one before the start, gives a segment of zero length: start 5000 with
      // end 4000 ends at 5000.
      s.end_ms = end && *end >= s.start_ms ? *end : s.start_ms;
      s.text = st.text(2);
      out.second.push_back(std::move(s));
    }
    return out;
  });
}

// The path is set only in the Here state, so an original that is gone, unreachable or on an
// unmounted drive comes back as an empty optional.
Result<std::optional<fs::path>> Index::original(const FileRecord& record) {
  KV_TRY(Whereabouts w, whereabouts(record));
  return std::move(w.path);
}

// First finds the file's drive among the mounted ones inside read(), then checks the file itself
// after read() has returned, so a slow disk does not hold up the index reader.
Result<Whereabouts> Index::whereabouts(const FileRecord& record) {
  Whereabouts out;
  std::optional<Drive> mounted;
  KV_CHECK(read([&](db::Connection& conn) -> Status {
    auto drive_id = browse::drive_id_of(conn, record.hit.id);
    // Only NotFound means the file is gone; other errors are passed on by the check below.
    if (!drive_id.ok() && drive_id.error().kind() == ErrorKind::NotFound) {
      // The index let the file go since its record was read: a pass found it gone.
      out.state = Whereabouts::State::Gone;
      return ok();
    }
    KV_CHECK(drive_id);
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT id, key, name FROM drives WHERE id = ?"));
    st.bind(1, *drive_id);
    KV_TRY(bool row, st.step());
    if (!row) return Error("no such drive in the index", ErrorKind::NotFound);
    out.drive_key = st.text(1);
    // Compares keys instead of the stored mount point, which may be out of date. The key is
    // already in the answer by then, so callers get it even when the drive isn't mounted.
    for (const auto& d : mounted_drives()) {
      if (drives::drive_key(d) == out.drive_key) {
        mounted = d;
        break;
      }
    }
    return ok();
  }));
  if (!mounted) return out;
  std::error_code ec;
  fs::path real_root = fs::canonical(mounted->mount_point, ec);
  // A mount point that cannot be resolved says nothing about the file, so the state stays at its
  // default instead of becoming Gone.
  if (ec) return out;
  fs::path joined = mounted->mount_point / record.hit.path;
  fs::path real_file = fs::canonical(joined, ec);
  if (ec) {
    // Only these two errors show that the file is missing. Others, such as denied permission or an
    // I/O error, leave that open and count as Unreachable.
    const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    out.state = missing ? Whereabouts::State::Gone : Whereabouts::State::Unreachable;
    return out;
  }
  // Both sides have their symbolic links resolved, so the comparison is between real places. With
  // the root /mnt/a, /mnt/a/x/y.jpg gives "x/y.jpg" and is accepted; a link leading to /home/z.jpg
  // gives "../../home/z.jpg" and is turned down.
  auto rel = real_file.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") {
    out.state = Whereabouts::State::Unreachable;
    return out;
  }
  out.state = Whereabouts::State::Here;
  // Returns the path as indexed under the mount point, not the resolved one, so links inside the
  // drive keep their names.
  out.path = joined;
  return out;
}

}  // namespace kv::index

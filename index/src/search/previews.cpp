// Pictures of files and video moments for the Library and the catalogue, from the
// thumbnail store and the cache of on-demand renders.

#include <fstream>
#include <sstream>

#include "index/src/index.h"
#include "index/src/preview_kind.h"
#include "index/src/search/browse.h"

namespace kv::index {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kThumbServe = 512;  // stored file thumbnails are served up to this size
constexpr uint32_t kFrameServe = 384;  // and stored moment pictures up to this one

// A file that can't be opened and a read that fails partway both come back as nullopt, so callers
// can fall through to another source of the picture.
std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

// The lock covers just the pointer swap. A render already running holds its own reference from
// renderer(), so replacing the engine doesn't pull it away in mid-use.
void Index::set_renderer(std::shared_ptr<PreviewRenderer> renderer) {
  std::lock_guard lock(renderer_mu_);
  renderer_ = std::move(renderer);
}

// Returns a copy of the shared pointer taken under the lock, so callers can run a slow render
// without holding renderer_mu_.
std::shared_ptr<PreviewRenderer> Index::renderer() const {
  std::lock_guard lock(renderer_mu_);
  return renderer_;
}

// Gives a path only when the preview stage is done and a regular file is there. The flag is tested
// first, which spares the database read, and a failed drive lookup counts as having no thumbnail.
std::optional<fs::path> Index::thumb_file(int64_t file_id, bool preview_done) {
  if (!preview_done) return std::nullopt;
  auto drive_id = read([&](db::Connection& conn) { return browse::drive_id_of(conn, file_id); });
  if (!drive_id.ok()) return std::nullopt;
  fs::path p = thumbs::thumb_path(root(), *drive_id, file_id);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Tries the stored thumbnail, then the render cache, then a fresh render, and goes back to the
// stored thumbnail if rendering isn't possible or fails. An unknown path is an error, while an
// empty optional means the file is known but has no picture.
Result<std::optional<Preview>> Index::preview_jpeg(std::string_view drive_key, std::string_view path, uint32_t size) {
  KV_TRY(auto rec, file(drive_key, path));
  if (!rec) return Error(std::string(path) + " isn't in the index", ErrorKind::NotFound);
  auto stored = [&]() -> std::optional<Preview> {
    auto p = thumb_file(rec->hit.id, rec->preview == StageStatus::Done);
    if (!p) return std::nullopt;
    auto bytes = read_whole(*p);
    if (!bytes || !rec->thumb_width || !rec->thumb_height) return std::nullopt;
    return Preview{std::move(*bytes), *rec->thumb_width, *rec->thumb_height};
  };
  // A thumbnail whose longer side is under 512 answers requests of whatever size: one of 300 by
  // 200 is served even when 2000 is asked for.
  bool small_picture =
      rec->thumb_width && rec->thumb_height && std::max(*rec->thumb_width, *rec->thumb_height) < kThumbServe;
  if (size <= kThumbServe || small_picture) {
    if (auto s = stored()) return std::optional<Preview>(std::move(*s));
  }
  {
    // The cache lock ends with this block and is taken again to store the result, so it isn't held
    // during the render. Two requests for the same key can therefore both render.
    std::lock_guard lock(renders_mutex());
    if (auto hit = renders().get(RenderKey{rec->hit.id, size, std::nullopt})) return std::optional<Preview>(*hit);
  }
  KV_TRY(auto where, original(*rec));
  auto engine = renderer();
  // From here the stored thumbnail may be smaller than the size asked for, which is preferred to
  // returning nothing.
  if (!where || !engine || !preview::can_render(where->string())) return stored();
  auto rendered = engine->render(*where, size);
  if (!rendered.ok()) return stored();
  {
    std::lock_guard lock(renders_mutex());
    renders().put(RenderKey{rec->hit.id, size, std::nullopt}, *rendered);
  }
  return std::optional<Preview>(std::move(*rendered));
}

Result<std::optional<Preview>> Index::frame_jpeg(std::string_view drive_key, std::string_view path, uint64_t t_ms,
                                                 uint32_t size) {
  KV_TRY(auto rec, file(drive_key, path));
  if (!rec) return Error(std::string(path) + " isn't in the index", ErrorKind::NotFound);
  struct Frame {
    uint64_t t_ms;
    uint32_t width, height;
  };
  int64_t drive_id = 0;
  std::optional<Frame> frame;
  KV_CHECK(read([&](db::Connection& conn) -> Status {
    KV_TRY(drive_id, browse::drive_id_of(conn, rec->hit.id));
    // Picks the stored moment nearest to the one asked for, and the earlier one on a tie: with
    // frames at 1000 and 3000, a request for 2000 gets 1000.
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                          "SELECT t_ms, width, height FROM frames WHERE file_id = ?1 "
                                          "ORDER BY abs(t_ms - ?2), t_ms LIMIT 1"));
    // The time is capped before the cast because a larger unsigned value would turn negative as a
    // signed SQL integer.
    st.bind(1, rec->hit.id).bind(2, static_cast<int64_t>(std::min<uint64_t>(t_ms, INT64_MAX)));
    KV_TRY(bool row, st.step());
    if (row) {
      auto dim = [&](int col) {
        int64_t v = st.i64(col);
        return v < 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX));
      };
      frame = Frame{st.i64(0) < 0 ? 0 : static_cast<uint64_t>(st.i64(0)), dim(1), dim(2)};
    }
    return ok();
  }));
  auto stored = [&]() -> std::optional<Preview> {
    if (!frame) return std::nullopt;
    auto bytes = read_whole(thumbs::frame_thumb_path(root(), drive_id, rec->hit.id, frame->t_ms));
    if (!bytes) return std::nullopt;
    return Preview{std::move(*bytes), frame->width, frame->height};
  };
  // A small request takes the nearest stored moment instead of a render at exactly t_ms. The
  // second test lets a small stored picture answer larger requests too.
  if (frame && (size <= kFrameServe || std::max(frame->width, frame->height) < kFrameServe)) {
    if (auto s = stored()) return std::optional<Preview>(std::move(*s));
  }
  {
    std::lock_guard lock(renders_mutex());
    // The key holds the requested time, not that of the nearest stored frame, so requests for 2000
    // and 2001 are cached apart. Whole-file previews use nullopt in that place.
    if (auto hit = renders().get(RenderKey{rec->hit.id, size, t_ms})) return std::optional<Preview>(*hit);
  }
  if (rec->hit.kind == media::MediaKind::Video) {
    KV_TRY(auto where, original(*rec));
    auto engine = renderer();
    if (where && engine) {
      auto rendered = engine->render_frame(*where, t_ms, size);
      if (rendered.ok()) {
        {
          std::lock_guard lock(renders_mutex());
          renders().put(RenderKey{rec->hit.id, size, t_ms}, *rendered);
        }
        return std::optional<Preview>(std::move(*rendered));
      }
    }
  }
  // Reached for files that aren't videos, and for videos with no original at hand, no renderer or
  // a failed render. The nearest stored frame is returned whatever its size, or nothing if there
  // is none.
  return stored();
}

}  // namespace kv::index

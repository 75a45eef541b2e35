// The thumbnailer for documents and every other file: the first page of a PDF, the
// picture that office and iWork files keep inside their package or beside their content,
// SVG drawings, a sample of a font, any picture this build decodes; otherwise "the preview
// has no thumbnail for this file" (RTF files among them: nothing here draws their text).

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

constexpr std::string_view kStep = "the preview";
// Tested against a ZIP entry's declared size before its buffer is allocated, and also the limit
// for pictures read from a package folder.
constexpr size_t kMaxEntry = 64u << 20;
constexpr uint64_t kMaxDocument = 128u << 20;

Error no_thumbnail() { return Error("the preview has no thumbnail for this file"); }

// Poppler's error function is one setting for the whole process, so it is set once, even with
// several threads drawing. The empty function drops the messages.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

bool starts_with(std::span<const uint8_t> b, std::string_view m) {
  return b.size() >= m.size() && std::memcmp(b.data(), m.data(), m.size()) == 0;
}

Result<Rgb> pdf_first_page(const std::string& path, uint32_t max_px) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return Error("the preview: the PDF can't be opened");
  if (doc->is_locked()) return Error("the preview: the PDF is protected by a password");
  if (doc->pages() < 1) return Error("the preview: the PDF has no pages");
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return Error("the preview: the PDF's first page can't be read");
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double w = box.width(), h = box.height();
  // Written as a negated test so that a NaN size is refused too.
  if (!(w > 0 && h > 0)) return Error("the preview: the PDF's first page is empty");
  // PDF sizes are in 1/72 inch, so this makes the longer side max_px pixels: 842 points at 512
  // pixels gives about 43.8 dpi. A 1-point page would need 36864 dpi; the clamp draws it at 2400,
  // about 33 pixels.
  double dpi = std::clamp(double(max_px) * 72.0 / std::max(w, h), 1.0, 2400.0);
  // Checked before drawing, since the renderer allocates the whole picture. The 1 added covers the
  // fraction the cast drops.
  KV_CHECK(check_pixels(uint64_t(w * dpi / 72 + 1), uint64_t(h * dpi / 72 + 1), max_raster_pixels()));
  poppler::page_renderer r;
  r.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  r.set_paper_color(0xFFFFFFFF);
  r.set_image_format(poppler::image::format_argb32);
  poppler::image img = r.render_page(page.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0)
    return Error("the preview: the PDF's first page can't be drawn");
  Rgb rgb = from_argb32(reinterpret_cast<const uint8_t*>(img.const_data()), uint32_t(img.width()),
                       uint32_t(img.height()), size_t(img.bytes_per_row()));
  // The 1 dpi floor can leave a huge page larger than max_px: 72000 points still come out 1000
  // pixels long.
  return downscale(rgb, max_px);
}

// The picture a package (a ZIP file) keeps as its own preview.
Result<Rgb> package_picture(const std::string& path, uint32_t max_px) {
  // The position in this list is the rank, and a lower one wins wherever the entry sits in the
  // archive.
  static constexpr std::string_view kNames[] = {"QuickLook/Thumbnail.jpg", "preview.jpg", "docProps/thumbnail.jpeg",
                                                "docProps/thumbnail.jpg", "docProps/thumbnail.png",
                                                "QuickLook/Thumbnail.png"};
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Error("couldn't allocate");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return no_thumbnail();
  size_t best_rank = std::size(kNames);
  std::vector<uint8_t> best;
  archive_entry* e = nullptr;
  // The bound on the count keeps an archive with a huge number of entries from holding the
  // thumbnailer up.
  for (int i = 0; i < 100000 && archive_read_next_header(a.get(), &e) == ARCHIVE_OK; ++i) {
    const char* name = archive_entry_pathname(e);
    if (!name) continue;
    size_t rank = std::find(std::begin(kNames), std::end(kNames), std::string_view(name)) - std::begin(kNames);
    // A name not in the list gets the list's size as its rank, which is where best_rank starts, so
    // this one test drops both unknown names and less preferred ones.
    if (rank >= best_rank) continue;
    int64_t size = archive_entry_size(e);
    if (size <= 0 || uint64_t(size) > kMaxEntry) continue;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    la_ssize_t got = archive_read_data(a.get(), bytes.data(), bytes.size());
    // A short read or an error, which is negative, leaves the earlier find in place.
    if (got != la_ssize_t(size)) continue;
    best = std::move(bytes);
    best_rank = rank;
    // Nothing can beat rank 0, so the remaining entries needn't be read.
    if (rank == 0) break;
  }
  if (best.empty()) return no_thumbnail();
  auto rgb = decode_picture(best, max_px);
  if (!rgb.ok()) return no_thumbnail();
  return rgb;
}

// A package kept as a folder (older iWork documents).
Result<Rgb> folder_picture(const std::string& path, uint32_t max_px) {
  // Unlike package_picture, which decodes only its best find, this goes on to the second name when
  // the first can't be read or decoded.
  for (std::string_view name : {"QuickLook/Thumbnail.jpg", "preview.jpg"}) {
    auto bytes = read_file(path + "/" + std::string(name), kMaxEntry);
    if (!bytes.ok()) continue;
    auto rgb = decode_picture(*bytes, max_px);
    if (rgb.ok()) return rgb;
  }
  return no_thumbnail();
}

// Drawings, fonts and EPS files, read whole.
Result<Rgb> read_document(const std::string& path, uint32_t max_px) {
  KV_TRY(std::vector<uint8_t> bytes, read_file(path, kMaxDocument));
  auto rgb = decode_document(bytes, max_px);
  // No value means the bytes are of no kind decode_document knows. A kind it knows but can't draw
  // comes back as an error inside the value and is passed on.
  if (!rgb) return no_thumbnail();
  return std::move(*rgb);
}

}  // namespace

// Chooses the reader by the file's first bytes, not its extension. The branches leave a raster or
// an error in rgb, and the raster becomes a JPEG at the end.
Result<Preview> thumbnail(const std::string& path, uint32_t max_px, const Watch& w) {
  (void)start_step(w, kStep);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error("not a file path");
  Result<Rgb> rgb = no_thumbnail();
  if (S_ISDIR(st.st_mode)) {
    rgb = folder_picture(path, max_px);
  } else {
    uint8_t head[4096] = {};
    FILE* f = std::fopen(path.c_str(), "rbe");
    // A file that can't be opened leaves n at 0, so the tests below see an empty span.
    size_t n = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    std::span<const uint8_t> h(head, n);
    if (starts_with(h, "%PDF-")) {
      rgb = pdf_first_page(path, max_px);
    } else if (starts_with(h, "PK\x03\x04")) {
      rgb = package_picture(path, max_px);
    } else if (is_ole(h)) {
      rgb = ole_thumbnail_file(path, max_px);
    } else if (is_document(h)) {
      rgb = read_document(path, max_px);
    } else {
      // image() returns a finished Preview, so success skips the JPEG step below. On failure its
      // own error is dropped and rgb still holds the "no thumbnail" error it started with.
      auto pic = image(path, max_px);
      if (pic.ok()) return pic;
    }
  }
  if (!rgb.ok()) return rgb.error();
  return encode_jpeg(*rgb, kQuality);
}

}  // namespace kv::preview::local

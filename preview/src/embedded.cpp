// Pictures that older document formats keep beside their content:
// - Office 97-2003 files (.doc, .xls, .ppt: OLE2 compound files) may store a thumbnail in
//   their "\005SummaryInformation" property set: a bitmap (CF_DIB), a metafile (WMF or EMF)
//   or PNG or JPEG data.
// - EPS files with a DOS binary header may carry a TIFF preview of the page; plain-text ones
//   may carry a grey bitmap in hex digits between "%%BeginPreview:" and "%%EndPreview".
// Documents without such a picture have no thumbnail.

#include <gsf/gsf-clip-data.h>
#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-docprop-vector.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "preview/src/bytes.h"
#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

constexpr std::string_view kOle = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr uint8_t kDosEps[4] = {0xC5, 0xD0, 0xD3, 0xC6};
// Largest thumbnail read from a property set.
constexpr size_t kMaxThumbnail = 16u << 20;

Error no_thumbnail() { return Error("the preview has no thumbnail for this file"); }

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// A device-independent bitmap (with a BITMAPINFOHEADER or a later one) as a BMP file: the
// 14-byte file header it lacks, with the offset of the pixels after the info header and the
// colour table.
std::vector<uint8_t> dib_to_bmp(std::span<const uint8_t> dib) {
  Cursor c{dib};
  uint32_t header = uint32_t(c.le(4));
  c.skip(10);
  uint32_t bpp = uint32_t(c.le(2)), compression = uint32_t(c.le(4));
  c.skip(12);
  uint32_t used = uint32_t(c.le(4));
  if (!c.ok || header < 40 || header > dib.size()) return {};
  uint64_t table = 0;
  if (bpp <= 8) table = uint64_t(used ? std::min<uint32_t>(used, 256) : 1u << bpp) * 4;
  if (header == 40 && (compression == 3 || compression == 6)) table += compression == 3 ? 12 : 16;
  uint64_t offset = 14 + uint64_t(header) + table;
  uint64_t size = 14 + dib.size();
  if (size > UINT32_MAX) return {};
  std::vector<uint8_t> bmp = {'B', 'M'};
  for (uint64_t v : {size, uint64_t(0), offset}) {
    for (int i = 0; i < 4; ++i) bmp.push_back(uint8_t(v >> (8 * i)));
  }
  bmp.insert(bmp.end(), dib.begin(), dib.end());
  return bmp;
}

Result<Rgb> clip_picture(GsfClipData* clip, uint32_t max_px) {
  GError* err = nullptr;
  if (gsf_clip_data_get_format(clip) != GSF_CLIP_FORMAT_WINDOWS_CLIPBOARD) return no_thumbnail();
  GsfClipFormatWindows format = gsf_clip_data_get_windows_clipboard_format(clip, &err);
  if (err) {
    g_error_free(err);
    return no_thumbnail();
  }
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(gsf_clip_data_peek_real_data(clip, &size, &err));
  if (err) g_error_free(err);
  if (!data || size == 0 || size > kMaxThumbnail) return no_thumbnail();
  std::span<const uint8_t> bytes(data, size);
  if (format == GSF_CLIP_FORMAT_WINDOWS_DIB) {
    std::vector<uint8_t> bmp = dib_to_bmp(bytes);
    if (bmp.empty()) return no_thumbnail();
    return decode_picture(bmp, max_px);
  }
  // libgsf has already stepped over the size record that comes before a WMF.
  if (format == GSF_CLIP_FORMAT_WINDOWS_METAFILE || format == GSF_CLIP_FORMAT_WINDOWS_ENHANCED_METAFILE) {
    return render_metafile(bytes, max_px);
  }
  // Some writers put a PNG or JPEG file under a format number of their own.
  auto pic = decode_picture(bytes, max_px);
  if (pic.ok()) return pic;
  return no_thumbnail();
}

Result<Rgb> ole_thumbnail(GsfInput* input, uint32_t max_px) {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
  GError* err = nullptr;
  GPtr<GsfInfile> ole(gsf_infile_msole_new(input, &err));
  if (err) g_error_free(err);
  if (!ole) return Error("the preview: the document can't be read", ErrorKind::InvalidData);
  GPtr<GsfInput> summary(gsf_infile_child_by_name(ole.get(), "\005SummaryInformation"));
  if (!summary) return no_thumbnail();
  GPtr<GsfDocMetaData> meta(gsf_doc_meta_data_new());
  if (GError* e = gsf_doc_meta_data_read_from_msole(meta.get(), summary.get())) {
    g_error_free(e);
    return no_thumbnail();
  }
  GsfDocProp* prop = gsf_doc_meta_data_lookup(meta.get(), GSF_META_NAME_THUMBNAIL);
  const GValue* value = prop ? gsf_doc_prop_get_val(prop) : nullptr;
  if (!value || !G_VALUE_HOLDS(value, GSF_TYPE_CLIP_DATA)) return no_thumbnail();
  auto* clip = static_cast<GsfClipData*>(g_value_get_object(value));
  if (!clip) return no_thumbnail();
  return clip_picture(clip, max_px);
}

// The TIFF preview of an EPS file with a DOS binary header, else its WMF preview.
Result<Rgb> eps_preview(std::span<const uint8_t> bytes, uint32_t max_px) {
  Cursor c{bytes};
  c.skip(12);
  uint64_t wmf_offset = c.le(4), wmf_length = c.le(4), offset = c.le(4), length = c.le(4);
  auto inside = [&](uint64_t at, uint64_t n) { return c.ok && n > 0 && at < bytes.size() && n <= bytes.size() - at; };
  if (inside(offset, length)) {
    auto pic = decode_picture(bytes.subspan(size_t(offset), size_t(length)), max_px);
    if (!pic.ok()) return pic.error().context("the preview: the EPS preview can't be read");
    return pic;
  }
  if (inside(wmf_offset, wmf_length)) return render_metafile(bytes.subspan(size_t(wmf_offset), size_t(wmf_length)), max_px);
  return no_thumbnail();
}

constexpr std::string_view kPostScript = "%!PS-Adobe";

Error bad_eps_preview() { return Error("the preview: the EPS preview can't be read", ErrorKind::InvalidData); }

int hex_value(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The bitmap of a plain-text EPS file: "%%BeginPreview: width height depth lines" and comment
// lines of hex digits, rows from the top, each row starting on a byte, 0 as white and the
// largest value as black.
Result<Rgb> epsi_preview(std::span<const uint8_t> bytes, uint32_t max_px) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t at = std::string_view::npos;
  for (size_t from = 0; (from = text.find("%%BeginPreview:", from)) != std::string_view::npos; from += 15) {
    if (from > 0 && (text[from - 1] == '\n' || text[from - 1] == '\r')) {
      at = from + 15;
      break;
    }
  }
  if (at == std::string_view::npos) return no_thumbnail();
  // The four numbers on the rest of that line.
  size_t eol = text.find_first_of("\r\n", at);
  if (eol == std::string_view::npos) return bad_eps_preview();
  uint64_t nums[4] = {};
  int got = 0;
  for (size_t i = at; i < eol && got <= 4;) {
    while (i < eol && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == eol) break;
    if (got == 4 || text[i] < '0' || text[i] > '9') return bad_eps_preview();
    uint64_t v = 0;
    for (; i < eol && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<uint64_t>(v * 10 + uint64_t(text[i] - '0'), 1u << 30);
    nums[got++] = v;
  }
  uint64_t w = nums[0], h = nums[1], depth = nums[2];
  if (got < 3 || w == 0 || h == 0 || (depth != 1 && depth != 2 && depth != 4 && depth != 8)) return bad_eps_preview();
  KV_CHECK(check_pixels(w, h, max_raster_pixels()));
  size_t row_bytes = size_t((w * depth + 7) / 8);
  // Two hex digits a byte: a preview larger than what follows can't be whole.
  if (row_bytes * h > (text.size() - eol) / 2) return bad_eps_preview();
  std::vector<uint8_t> packed;
  packed.reserve(row_bytes * h);
  // Hex digits of the comment lines that follow, up to the end of the preview.
  int high = -1;
  for (size_t i = eol; i < text.size() && packed.size() < row_bytes * h;) {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '%' || text.substr(i).starts_with("%%EndPreview")) break;
    size_t end = std::min(text.find_first_of("\r\n", i), text.size());
    for (++i; i < end; ++i) {
      int v = hex_value(uint8_t(text[i]));
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        packed.push_back(uint8_t(high << 4 | v));
        high = -1;
      }
    }
  }
  if (packed.size() < row_bytes * h) return bad_eps_preview();
  Rgb grey{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w) * h * 3)};
  uint32_t top = (1u << depth) - 1;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = &packed[y * row_bytes];
    for (size_t x = 0; x < w; ++x) {
      size_t bit = x * depth;
      uint32_t v = (row[bit / 8] >> (8 - depth - bit % 8)) & top;
      std::memset(&grey.px[(y * w + x) * 3], 255 - int(v * 255 / top), 3);
    }
  }
  return downscale(grey, max_px);
}

}  // namespace

bool is_ole(std::span<const uint8_t> b) {
  return b.size() >= kOle.size() && std::memcmp(b.data(), kOle.data(), kOle.size()) == 0;
}

bool is_dos_eps(std::span<const uint8_t> b) { return b.size() >= 4 && std::memcmp(b.data(), kDosEps, 4) == 0; }

Result<Rgb> ole_thumbnail_file(const std::string& path, uint32_t max_px) {
  GError* err = nullptr;
  GPtr<GsfInput> input(gsf_input_stdio_new(path.c_str(), &err));
  if (err) g_error_free(err);
  if (!input) return Error("the preview: the document can't be read", ErrorKind::InvalidData);
  return ole_thumbnail(input.get(), max_px);
}

namespace {
bool is_postscript(std::span<const uint8_t> b) {
  return b.size() >= kPostScript.size() && std::memcmp(b.data(), kPostScript.data(), kPostScript.size()) == 0;
}
bool is_rtf(std::span<const uint8_t> b) { return b.size() >= 5 && std::memcmp(b.data(), "{\\rtf", 5) == 0; }
}  // namespace

bool is_document(std::span<const uint8_t> head) {
  return is_ole(head) || is_dos_eps(head) || is_postscript(head) || is_font(head) || is_svg(head) || is_rtf(head);
}

std::optional<Result<Rgb>> decode_document(std::span<const uint8_t> bytes, uint32_t max_px) {
  if (is_ole(bytes)) {
    GPtr<GsfInput> input(gsf_input_memory_new(bytes.data(), gsf_off_t(bytes.size()), FALSE));
    if (!input) return Error("couldn't allocate");
    return ole_thumbnail(input.get(), max_px);
  }
  if (is_dos_eps(bytes)) return eps_preview(bytes, max_px);
  if (is_postscript(bytes)) return epsi_preview(bytes, max_px);
  if (is_font(bytes)) return render_font(bytes, max_px);
  if (is_svg(bytes)) return render_svg(bytes, max_px);
  if (is_rtf(bytes)) return no_thumbnail();
  return std::nullopt;
}

}  // namespace kv::preview::local

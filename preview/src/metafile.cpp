// Windows metafiles, the drawings Office 97-2003 files often keep as their thumbnail: WMF
// files are played by libwmf into a PNG held in memory, EMF files are turned into SVG by
// libemf2svg and drawn by librsvg. Both are drawn with their longer side at the requested size.

#include <emf2svg.h>
#include <libwmf/api.h>
#include <libwmf/gd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "preview/src/bytes.h"
#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

Error unreadable() { return Error("the preview: the metafile can't be read", ErrorKind::InvalidData); }
Error undrawable() { return Error("the preview: the metafile can't be drawn", ErrorKind::InvalidData); }

struct WmfApi {
  wmfAPI* api = nullptr;
  bool opened = false;
  ~WmfApi() {
    if (!api) return;
    if (opened) wmf_mem_close(api);
    wmf_api_destroy(api);
  }
};

bool is_placeable(std::span<const uint8_t> b) {
  Cursor c{b};
  return c.le(4) == 0x9AC6CDD7 && c.ok;
}

int collect_png(void* context, char* buffer, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  if (length > 0) out->insert(out->end(), buffer, buffer + length);
  return length;
}

Result<Rgb> render_wmf(std::span<const uint8_t> bytes, uint32_t max_px) {
  // libwmf reads through a pointer it doesn't promise to leave alone.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  // libwmf sizes its record buffer from the header's longest record (in 16-bit words), which a
  // damaged file can put at gigabytes; no record is longer than the file.
  size_t header = is_placeable(copy) ? 22 : 0;
  if (copy.size() < header + 18) return unreadable();
  uint8_t* longest = &copy[header + 12];
  uint32_t words = uint32_t(longest[0] | longest[1] << 8 | longest[2] << 16 | uint32_t(longest[3]) << 24);
  words = std::min<uint32_t>(words, uint32_t(std::min<size_t>(copy.size() / 2, UINT32_MAX)));
  for (int i = 0; i < 4; ++i) longest[i] = uint8_t(words >> (8 * i));
  wmfAPI_Options options{};
  options.function = wmf_gd_function;
  WmfApi w;
  if (wmf_api_create(&w.api, WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG,
                     &options) != wmf_E_None) {
    return Error("the preview: libwmf can't start", ErrorKind::Other);
  }
  // Without any of its fonts (fonts-urw-base35) libwmf reads no file at all.
  if (wmf_mem_open(w.api, copy.data(), long(copy.size())) != wmf_E_None) return unreadable();
  w.opened = true;
  wmfD_Rect box{};
  if (wmf_scan(w.api, 0, &box) != wmf_E_None) return unreadable();
  double bw = double(box.BR.x) - box.TL.x, bh = double(box.BR.y) - box.TL.y;
  auto size = fill(bw, bh, max_px);
  if (!size.ok()) return unreadable();
  KV_CHECK(check_pixels(size->width, size->height, max_raster_pixels()));
  std::vector<uint8_t> png;
  wmf_gd_t* gd = WMF_GD_GetData(w.api);
  gd->type = wmf_gd_png;
  gd->bbox = box;
  gd->width = size->width;
  gd->height = size->height;
  gd->flags |= WMF_GD_OUTPUT_MEMORY | WMF_GD_OWN_BUFFER;
  gd->sink.context = &png;
  gd->sink.function = collect_png;
  if (wmf_play(w.api, 0, &box) != wmf_E_None || png.empty()) return undrawable();
  auto rgb = decode_picture(png, max_px);
  if (!rgb.ok()) return undrawable();
  return rgb;
}

uint32_t le32(const std::vector<char>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void put_le32(std::vector<char>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

Result<Rgb> render_emf(std::span<const uint8_t> bytes, uint32_t max_px) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  // libemf2svg trusts the header: it reads the description at its offset, up to a NUL when
  // the length is zero, wherever that lands. A description outside the header record is
  // dropped (it is never drawn); a header that doesn't fit the file is not read at all.
  constexpr size_t kHeaderFixed = 88;
  if (copy.size() < kHeaderFixed) return unreadable();
  uint32_t header_size = le32(copy, 4);
  if (header_size < kHeaderFixed || header_size > copy.size() || header_size % 4 != 0) return unreadable();
  uint64_t chars = le32(copy, 60), at = le32(copy, 64);
  if (at != 0 && (chars == 0 || at < kHeaderFixed || at + 2 * chars > header_size)) {
    put_le32(copy, 60, 0);
    put_le32(copy, 64, 0);
  }
  char ns[] = "";
  generatorOptions options{};
  options.nameSpace = ns;
  options.svgDelimiter = true;
  options.emfplus = true;
  char* svg = nullptr;
  size_t len = 0;
  int ok = emf2svg(copy.data(), copy.size(), &svg, &len, &options);
  std::unique_ptr<char, void (*)(void*)> hold(svg, std::free);
  if (!ok || !svg || len == 0) return unreadable();
  auto rgb = render_svg({reinterpret_cast<const uint8_t*>(svg), len}, max_px);
  if (!rgb.ok()) {
    if (rgb.error().message().starts_with("the image is too large")) return rgb.error();
    return undrawable();
  }
  return rgb;
}

}  // namespace

bool is_wmf(std::span<const uint8_t> b) {
  if (is_placeable(b)) return true;
  Cursor c{b};
  uint64_t type = c.le(2), header = c.le(2), version = c.le(2);
  return c.ok && (type == 1 || type == 2) && header == 9 && (version == 0x0100 || version == 0x0300);
}

bool is_emf(std::span<const uint8_t> b) {
  Cursor c{b};
  uint64_t type = c.le(4);
  c.skip(36);
  return c.ok && type == 1 && c.le(4) == 0x464D4520;  // " EMF"
}

Result<Rgb> render_metafile(std::span<const uint8_t> bytes, uint32_t max_px) {
  if (is_emf(bytes)) return render_emf(bytes, max_px);
  if (is_wmf(bytes)) return render_wmf(bytes, max_px);
  return unreadable();
}

}  // namespace kv::preview::local

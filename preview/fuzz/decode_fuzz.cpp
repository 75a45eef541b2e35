// Decodes arbitrary bytes as a picture (JPEG, PNG, WebP, HEIF/AVIF, TIFF, icons, the ffmpeg
// stills), as a document (SVG, fonts, Office 97-2003 thumbnails, EPS previews) and as a
// Windows metafile, and reads them as the helper's answers. decode_fuzz.flags raises the
// allocation limit: the AV1 decoder sizes frames from the bitstream, which libheif gives us no
// way to cap; in the program the helper process's memory cap bounds it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "preview/src/engine.h"
#include "preview/src/raster.h"
#include "preview/src/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // Full-size rasters beyond a few megapixels would trip the fuzzer's allocation limit.
    kv::preview::set_pixel_budgets(16'000'000, 4'000'000);
    return true;
  }();
  (void)once;
  std::span<const uint8_t> bytes(data, size);
  auto rgb = kv::preview::local::decode_picture(bytes, 64);
  if (rgb.ok()) (void)kv::preview::encode_jpeg(*rgb, 0.8);
  if (kv::preview::local::is_wmf(bytes) || kv::preview::local::is_emf(bytes)) {
    (void)kv::preview::local::render_metafile(bytes, 64);
  }
  auto doc = kv::preview::local::decode_document(bytes, 64);
  if (doc && doc->ok()) (void)kv::preview::encode_jpeg(**doc, 0.8);
  (void)kv::preview::luma_signature(bytes);
  std::string buf(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 16; ++i) {
    auto m = kv::preview::wire::take(buf);
    if (!m.ok() || !*m) break;
  }
  return 0;
}

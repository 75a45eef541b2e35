// Pictures the model is shown are thumbnails the preview helper wrote from files on drives:
// any bytes through the JPEG and PNG decoding and the resizing behind it. Whatever decodes
// has the size it says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semantic/src/preprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pre = kv::semantic::preprocess;
  auto picture = pre::decode(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
  if (!picture.ok()) return 0;
  if (picture->width == 0 || picture->height == 0 || uint64_t(picture->width) * picture->height > (1u << 20) ||
      picture->bytes.size() != size_t(picture->width) * picture->height * picture->channels) {
    std::abort();
  }
  const pre::Picture rgb = picture->channels == 4 ? pre::to_rgb(*picture) : *picture;
  (void)pre::Pixels::prepare_rgb(pre::Pixels::siglip(16), rgb);
  return 0;
}

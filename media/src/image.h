#pragma once
// Helpers of the still-image readers shared with their tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/src/io.h"
#include "media/src/tiff.h"

namespace kv::media::image {

// Walks JPEG markers from `start`, reading EXIF into `exif`; the first frame's size.
Result<std::optional<Size>> jpeg_walk(io::Src& src, uint64_t start, Exif& exif);

struct TiffFormat {
  std::string name;
  bool raw = false;
};
TiffFormat tiff_format(std::string_view ext, const Exif& exif);

}  // namespace kv::media::image

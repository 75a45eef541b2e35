// Probes arbitrary bytes; the extension (which a few formats depend on) follows the length.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/src/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kExts[] = {"", "aac", "mp3", "flac", "braw", "bmp", "nef", "dng", "mov"};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kv::media::io::Src src = kv::media::io::Src::from_bytes(bytes);
  auto info = kv::media::probe_src(src, kExts[size % (sizeof kExts / sizeof kExts[0])]);
  if (info.ok()) (void)kv::media::MediaInfo::serialize(*info);
  return 0;
}

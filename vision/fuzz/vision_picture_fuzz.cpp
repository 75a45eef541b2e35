// Pictures analysed are thumbnails the preview helper wrote from files on drives: any bytes
// through the size check and the decoding before the text and face engines.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vision/src/vision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::vision::AnalyzeOptions decode_only;
  decode_only.labels = true;  // no classifier ships: only the decoding runs
  (void)kv::vision::analyze(std::span<const uint8_t>(data, size), decode_only);
  return 0;
}

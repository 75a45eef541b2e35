// The safetensors header reader on arbitrary bytes: every tensor it accepts lies inside the data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semantic/src/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = kv::semantic::safetensors::parse_header(bytes, size);
  if (header.ok())
    for (const auto& [name, info] : header->tensors)
      if (info.end > size - header->data_offset || info.begin > info.end) std::abort();
  return 0;
}

// The strict JSON reader takes bytes from peers, files and services.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kv::json::parse(text);
  if (r.ok()) {
    auto fields = kv::json::Fields::of(*r, "struct");
    if (fields.ok()) (void)fields->optional("a");
    (void)kv::json::compact(r->to_json());
  }
  return 0;
}

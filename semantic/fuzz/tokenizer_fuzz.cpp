// tokenizer.json files from outside, and texts through the tokenizers they describe.
#include <cstdint>
#include <string_view>

#include "semantic/src/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the tokenizer.json, the rest a text to encode.
  size_t nl = bytes.find('\n');
  auto tok = kv::semantic::Tokenizer::from_json(bytes.substr(0, nl));
  if (tok.ok() && nl != std::string_view::npos) (void)tok->encode(bytes.substr(nl + 1));
  return 0;
}

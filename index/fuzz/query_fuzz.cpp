// Search texts are typed by users and sent by peers. Parsing never fails, and no text
// may turn into a statement that SQLite or its full-text module refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index/fuzz/temp_index.h"
#include "index/src/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<kv::index::Index> index = kv::index::fuzz::open_temp_index("kvquery-fuzz");
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kv::index::query::parse_query(text);
  kv::index::SearchOptions options;
  options.query = text;
  options.mode = kv::index::SearchMode::Keyword;
  options.limit = 5;
  if (!index->search(options).ok()) __builtin_trap();
  return 0;
}

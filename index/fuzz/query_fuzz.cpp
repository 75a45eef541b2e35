// Search texts are typed by users and sent by peers. Parsing never fails, and no text
// may turn into a statement that SQLite or its full-text module refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index/src/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<kv::index::Index> index = [] {
    static std::string tmpl = (std::filesystem::temp_directory_path() / "kvquery-fuzz-XXXXXX").string();
    char* dir = ::mkdtemp(tmpl.data());
    if (!dir) __builtin_trap();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
    auto opened = kv::index::Index::open(dir, {});
    if (!opened.ok()) __builtin_trap();
    return *opened;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kv::index::query::parse_query(text);
  kv::index::SearchOptions options;
  options.query = text;
  options.mode = kv::index::SearchMode::Keyword;
  options.limit = 5;
  if (!index->search(options).ok()) __builtin_trap();
  return 0;
}

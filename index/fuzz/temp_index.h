#pragma once
// An empty index in a temporary folder for a fuzz target, removed when the target exits.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "index/src/index.h"

namespace kv::index::fuzz {

inline std::shared_ptr<Index> open_temp_index(const char* prefix) {
  static std::string tmpl;
  tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  char* dir = ::mkdtemp(tmpl.data());
  if (!dir) __builtin_trap();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  });
  auto opened = Index::open(dir, {});
  if (!opened.ok()) __builtin_trap();
  return *opened;
}

}  // namespace kv::index::fuzz

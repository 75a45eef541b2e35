#pragma once
// Browsing helpers: caller paths made canonical, and a file's drive.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "index/src/db.h"

namespace kv::index::browse {

// Splits at "/" and "\", drops empty and "." pieces, refuses "..", joins with "/".
Result<std::string> normalize(std::string_view path);
Result<int64_t> drive_id_of(db::Connection& conn, int64_t file_id);

}  // namespace kv::index::browse

#include "core/src/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace kv::fs {

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  for (int n = 1;; ++n) {
    auto aside = path;
    aside += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Error::from_errno(errno, "keeping " + path.string() + " aside");
  }
}

}  // namespace kv::fs

#pragma once
// File helpers: whole-file reads and the atomic writer every state file goes through.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/src/error.h"

namespace kv::fs {

// Reads the whole file. Errors carry the operating system's text. It is opened without
// blocking and must be a plain file: a named pipe, a socket, a device or a folder in its
// place is an error saying what is there, and so is a link whose target is missing (not
// "not found": something is there, and it may lead to a drive that is away).
Result<std::string> read_file(const std::filesystem::path& path);

struct WriteOptions {
  mode_t mode = 0666;        // permission bits of the file, masked by the umask as a plain create is;
                             // 0600 for private files
  bool create_parents = true;
  mode_t parent_mode = 0777; // for folders created on the way (masked by umask)
  bool no_replace = false;   // fail with EEXIST rather than replace a file already at `path`
};

// Writes `bytes` under a temporary name in the same folder, flushes it to disk,
// then renames it over `path` and flushes the folder, so that readers see either
// the old content or the new, never a half-written file. A link at `path` is written
// through: the file it leads to is replaced, the link stays. Whatever is not a plain
// file (a named pipe, a socket, a device, a folder, a link whose target is missing) is
// never replaced: the error names the file and says what is there.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {});

// Creates `path` and every missing ancestor with `mode` (masked by umask).
Status create_dirs(const std::filesystem::path& path, mode_t mode = 0777);

}  // namespace kv::fs

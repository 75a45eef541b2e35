#pragma once
// File helpers: whole-file reads and the atomic writer every state file goes through.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/src/error.h"

namespace kv::fs {

// Reads the whole file. Errors carry the operating system's text.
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
// the old content or the new, never a half-written file. Refused for a held file.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {});

// State files that couldn't be read (permissions, I/O) are held: what they hold may still
// be whole, so neither `write_atomic` nor `remove_state_file` reaches one until a read of
// it succeeds, or it is gone. Readers of state files hold and release them
// (core/src/keep_aside.h).
// Holds `path`; whether it wasn't held before.
bool hold_unread(const std::filesystem::path& path);
void release_read(const std::filesystem::path& path);
// An error naming the file when `path` is held.
Status not_held(const std::filesystem::path& path);

// Removes the state file `path`; a missing one is no error, a held one is refused.
Status remove_state_file(const std::filesystem::path& path);

// Creates `path` and every missing ancestor with `mode` (masked by umask).
Status create_dirs(const std::filesystem::path& path, mode_t mode = 0777);

}  // namespace kv::fs

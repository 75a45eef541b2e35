#pragma once
// Paths that peers send: '/'-separated, relative to a drive's root. They are resolved
// strictly beneath the root: no "..", no symbolic link that leads out of the drive,
// and no crossing into another file system mounted inside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace kv::remote::paths {

// Drops empty and "." components; ".." or a component with a NUL byte fails
// "invalid path". The rest joined by '/' ("" for the drive's top folder).
Result<std::string> normalize(std::string_view path);

// The canonical absolute path of `path` inside `root`. Fails "drive isn't available"
// (cause: the system's error) when the root can't be resolved, "no such file or folder"
// (cause: the system's error) when the path can't, and "invalid path" when it resolves
// outside the root or onto another file system than the root's.
Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path);

// Whether `path` equals `base` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace kv::remote::paths

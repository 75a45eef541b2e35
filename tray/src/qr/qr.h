#pragma once
// The QR code of a text as an 8-bit grey PNG: 10 × 10 pixels per module and a white
// margin of 4 modules on every side.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace kv::shell::qr {

// The PNG file's bytes.
Result<std::string> png(std::string_view text);
// Writes the PNG to `path` through the atomic writer, readable by its owner only (the
// picture holds a live pairing code).
Status write_png(std::string_view text, const std::filesystem::path& path);

}  // namespace kv::shell::qr

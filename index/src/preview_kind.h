#pragma once
// Which renderer draws a file, decided from its extension alone.

#include <optional>
#include <string_view>

namespace kv::preview {

enum class PreviewKind { Image, Video, Document, Braw };

// The kind by the extension of the path's last component (ASCII case ignored); none
// without an extension, for an extension that is not UTF-8, or one no list names.
std::optional<PreviewKind> kind(std::string_view path);
// Whether a preview can be made of the file (never touches it).
bool can_render(std::string_view path);

}  // namespace kv::preview

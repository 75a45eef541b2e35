#pragma once
// The coarse kind of a file, decided from its name's extension alone.

#include <string>
#include <string_view>

namespace kv::media {

enum class MediaKind { Image, RawImage, Video, Audio, Document, Other };

// "image", "raw_image", "video", "audio", "document", "other".
std::string_view kind_text(MediaKind kind);

// The kind of the extension of the path's last component (never opens the file).
MediaKind kind_of(std::string_view path);

// The extension of the path's last component with ASCII letters lower-cased;
// empty when the name has none, ends in a dot, or the extension is not UTF-8.
std::string extension_of(std::string_view path);

}  // namespace kv::media

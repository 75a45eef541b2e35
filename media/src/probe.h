#pragma once
// The single entry of media probing: a file's facts from its own bytes.

#include <string>
#include <string_view>

#include "core/src/error.h"
#include "media/src/info.h"
#include "media/src/io.h"

namespace kv::media {

// Opens the file, picks one reader by its first bytes (and for a few formats its
// extension) and returns what could be read. A damaged or unknown file gives a
// partial or empty record; only a file that can't be opened or read is an error.
Result<MediaInfo> probe(const std::string& path);

// The same over a reader that is already set up (tests, fuzzing, measurements);
// `ext` is the lower-cased extension or empty.
Result<MediaInfo> probe_src(io::Src& src, std::string_view ext);

// True when the head begins like an ISO base media or QuickTime file.
bool is_bmff(io::Bytes head);

}  // namespace kv::media

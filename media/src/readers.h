#pragma once
// The format readers the probe chooses from. Each fills the record from the
// bounded reader and returns success or an input/output error; the probe keeps
// what was written before an invalid-data or unexpected-end error.

#include <string_view>

#include "core/src/error.h"
#include "media/src/info.h"
#include "media/src/io.h"

namespace kv::media {

namespace image {
Status jpeg(io::Src& src, MediaInfo& info);
Status png(io::Src& src, MediaInfo& info);
Status gif(io::Src& src, MediaInfo& info);
Status bmp(io::Src& src, MediaInfo& info);
Status webp(io::Src& src, MediaInfo& info);
Status psd(io::Src& src, MediaInfo& info);
Status raf(io::Src& src, MediaInfo& info);
Status tiff_file(io::Src& src, std::string_view ext, MediaInfo& info);
}  // namespace image

namespace audio {
Status wav(io::Src& src, MediaInfo& info);
Status aiff(io::Src& src, MediaInfo& info);
Status caf(io::Src& src, MediaInfo& info);
Status flac(io::Src& src, MediaInfo& info);
Status ogg(io::Src& src, MediaInfo& info);
Status mp3(io::Src& src, MediaInfo& info);
Status adts(io::Src& src, MediaInfo& info);
}  // namespace audio

namespace other {
Status avi(io::Src& src, MediaInfo& info);
Status matroska(io::Src& src, MediaInfo& info);
}  // namespace other

namespace bmff {
Status probe(io::Src& src, std::string_view ext, MediaInfo& info);
}  // namespace bmff

}  // namespace kv::media

#pragma once
// Audio tags (ID3v2, Vorbis comments), PCM codec names and helpers shared by
// the audio and video container readers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/src/info.h"
#include "media/src/io.h"

namespace kv::media::audio {

// "PCM {}-bit" or "PCM {}-bit float".
std::string pcm(uint32_t bits, bool is_float);
// "WAV format 0x" and the tag as four lower-case hexadecimal digits.
std::string wav_format_name(uint16_t tag);

// Reads an ID3v2 tag at `offset` into `extra`; its total size, 0 when none starts there.
Result<uint64_t> id3(io::Src& src, uint64_t offset, MediaInfo& info);
std::optional<std::string> id3_text(io::Bytes content);
void vorbis_comments(io::Bytes block, MediaInfo& info);

struct MpegHeader {
  uint32_t bitrate_kbps = 0;
  uint32_t sample_rate = 0;
  uint32_t padding = 0;
  int version = 1;  // 1, 2, or 25 for MPEG-2.5
  int layer = 3;
  bool mono = false;
};
std::optional<MpegHeader> mpeg_header(io::Bytes bytes);

// The texts of every element `name` (plain opening tags only), entities decoded.
std::vector<std::string> xml_all(std::string_view text, std::string_view name);

}  // namespace kv::media::audio

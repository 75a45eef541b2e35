/*
 * Declares position records for RIFF chunks and Matroska elements, functions that list those found
 * between two offsets of a source, and functions that turn a container's codec code into text.
 */
#pragma once
// AVI and Matroska/WebM: header structures only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/src/io.h"

namespace kv::media::other {

struct RiffChunk {
  uint64_t data = 0;
  uint32_t id = 0;
  uint32_t size = 0;
};
Result<std::vector<RiffChunk>> riff_chunks(io::Src& src, uint64_t start, uint64_t end);

struct Element {
  uint64_t data_start = 0;
  uint32_t id = 0;
  uint64_t data_end = 0;
};
Result<std::vector<Element>> children(io::Src& src, uint64_t start, uint64_t end);

std::string avi_codec(uint32_t code);
std::string mkv_codec(std::string_view id, uint64_t bit_depth);

}  // namespace kv::media::other

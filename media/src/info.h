#pragma once
// The facts read from a media file's own bytes, and their JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/error.h"
#include "core/src/json.h"

namespace kv::media {

struct MediaInfo {
  std::optional<std::string> format;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> duration_secs;
  std::optional<double> frame_rate;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<uint32_t> audio_channels;
  std::optional<uint32_t> sample_rate;
  std::optional<int64_t> captured_at;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens;
  std::optional<uint32_t> iso;
  std::optional<std::pair<double, double>> gps;  // latitude, longitude
  std::map<std::string, std::string> extra;

  bool operator==(const MediaInfo&) const = default;

  // All sixteen keys in alphabetical order; none is written as null.
  static json::Json serialize(const MediaInfo& info);
  // The object form (unknown keys skipped, duplicates refused) or the
  // sixteen-element array form in declared order.
  static Result<MediaInfo> deserialize(std::string_view text);
};

}  // namespace kv::media

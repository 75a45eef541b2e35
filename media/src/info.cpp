/*
 * Converts MediaInfo to JSON and back. serialize writes all 16 fields, with null for those without
 * a value. deserialize accepts an object with named fields or an array with the values in declared
 * order, and both forms go through read_field, which picks the target by index. The order of
 * kFields ties names, array positions and the cases of read_field together.
 */
#include "media/src/info.h"

#include <cmath>

namespace kv::media {
namespace {

using json::Json;
using json::Node;

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// JSON has no form for NaN or infinity, so they are written as null, like a missing value.
Json num(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

// A null pointer means the field is absent. That and a JSON null both give an empty value, while a
// wrong type is an error; the number readers below follow the same rule.
Result<std::optional<std::string>> read_text(const Node* n) {
  if (!n || n->is_null()) return std::optional<std::string>();
  KV_TRY(std::string s, json::get_string(*n));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<uint32_t>> read_u32(const Node* n) {
  if (!n || n->is_null()) return std::optional<uint32_t>();
  KV_TRY(uint32_t v, json::get_u32(*n));
  return std::optional<uint32_t>(v);
}

Result<std::optional<int64_t>> read_i64(const Node* n) {
  if (!n || n->is_null()) return std::optional<int64_t>();
  KV_TRY(int64_t v, json::get_i64(*n));
  return std::optional<int64_t>(v);
}

Result<std::optional<double>> read_f64(const Node* n) {
  if (!n || n->is_null()) return std::optional<double>();
  KV_TRY(double v, json::get_f64(*n));
  return std::optional<double>(v);
}

Result<std::optional<std::pair<double, double>>> read_gps(const Node* n) {
  using R = std::optional<std::pair<double, double>>;
  if (!n || n->is_null()) return R();
  if (!n->is_array()) return json::invalid_type(*n, "a tuple of size 2");
  // The pair must have exactly two elements, latitude first, in the same order as serialize writes
  // them.
  if (n->items.size() != 2) return json::invalid_length(n->items.size(), "a tuple of size 2", n->end);
  KV_TRY(double lat, json::get_f64(n->items[0]));
  KV_TRY(double lon, json::get_f64(n->items[1]));
  return R(std::make_pair(lat, lon));
}

Result<std::map<std::string, std::string>> read_extra(const Node* n) {
  std::map<std::string, std::string> out;
  // An absent field gives an empty map, but unlike the optional fields a JSON null is refused,
  // since it is not an object.
  if (!n) return out;
  if (!n->is_object()) return json::invalid_type(*n, "a map");
  for (const auto& m : n->members) {
    KV_TRY(std::string v, json::get_string(m.value));
    // Assignment lets the last value win if the members repeat a key.
    out[m.key] = std::move(v);
  }
  return out;
}

// Each position must match the case number in read_field: "gps" is at 14 and is read by case 14.
// Moving a name alone would send values to the wrong field, and moving both would change the
// meaning of the array form.
constexpr std::string_view kFields[16] = {
    "format",       "width",       "height",     "duration_secs", "frame_rate", "video_codec",
    "audio_codec",  "audio_channels", "sample_rate", "captured_at", "camera_make", "camera_model",
    "lens",         "iso",         "gps",        "extra"};

// Reads field `i` (declared order) from `n` (null pointer: absent).
Status read_field(MediaInfo& r, size_t i, const Node* n) {
  switch (i) {
    case 0: { KV_TRY(r.format, read_text(n)); break; }
    case 1: { KV_TRY(r.width, read_u32(n)); break; }
    case 2: { KV_TRY(r.height, read_u32(n)); break; }
    case 3: { KV_TRY(r.duration_secs, read_f64(n)); break; }
    case 4: { KV_TRY(r.frame_rate, read_f64(n)); break; }
    case 5: { KV_TRY(r.video_codec, read_text(n)); break; }
    case 6: { KV_TRY(r.audio_codec, read_text(n)); break; }
    case 7: { KV_TRY(r.audio_channels, read_u32(n)); break; }
    case 8: { KV_TRY(r.sample_rate, read_u32(n)); break; }
    case 9: { KV_TRY(r.captured_at, read_i64(n)); break; }
    case 10: { KV_TRY(r.camera_make, read_text(n)); break; }
    case 11: { KV_TRY(r.camera_model, read_text(n)); break; }
    case 12: { KV_TRY(r.lens, read_text(n)); break; }
    case 13: { KV_TRY(r.iso, read_u32(n)); break; }
    case 14: { KV_TRY(r.gps, read_gps(n)); break; }
    case 15: { KV_TRY(r.extra, read_extra(n)); break; }
  }
  return ok();
}

}  // namespace

Json MediaInfo::serialize(const MediaInfo& r) {
  Json o = Json::object();
  Json extra = Json::object();
  for (const auto& [k, v] : r.extra) extra[k] = v;
  // Stays null without a position; otherwise it becomes an array of two numbers.
  Json gps = nullptr;
  if (r.gps) {
    gps = Json::array();
    gps.push_back(num(r.gps->first));
    gps.push_back(num(r.gps->second));
  }
  // Alphabetical order.
  o["audio_channels"] = opt(r.audio_channels);
  o["audio_codec"] = opt(r.audio_codec);
  o["camera_make"] = opt(r.camera_make);
  o["camera_model"] = opt(r.camera_model);
  o["captured_at"] = opt(r.captured_at);
  o["duration_secs"] = num(r.duration_secs);
  o["extra"] = std::move(extra);
  o["format"] = opt(r.format);
  o["frame_rate"] = num(r.frame_rate);
  o["gps"] = std::move(gps);
  o["height"] = opt(r.height);
  o["iso"] = opt(r.iso);
  o["lens"] = opt(r.lens);
  o["sample_rate"] = opt(r.sample_rate);
  o["video_codec"] = opt(r.video_codec);
  o["width"] = opt(r.width);
  return o;
}

Result<MediaInfo> MediaInfo::deserialize(std::string_view text) {
  KV_TRY(Node root, json::parse(text));
  MediaInfo r;
  if (root.is_array()) {
    constexpr std::string_view expected = "struct MediaInfo with 16 elements";
    for (size_t i = 0; i < 16; ++i) {
      // The array form has no optional tail: a missing value must be given as null, and an array
      // of 15 elements fails here after its 15 fields were read.
      if (i >= root.items.size()) return json::invalid_length(root.items.size(), expected, root.end);
      KV_CHECK(read_field(r, i, &root.items[i]));
    }
    // Checked after the fields, so an invalid value among the first 16 is reported before the
    // excess length.
    if (root.items.size() > 16) {
      return json::invalid_length(root.items.size(), "fewer elements in array", root.end);
    }
    return r;
  }
  KV_TRY(json::Fields fields, json::Fields::of(root, "struct MediaInfo"));
  for (size_t i = 0; i < 16; ++i) {
    // A missing name gives a null pointer, which read_field turns into an empty value. Fields are
    // read in declared order, not in the order of the text, and this decides which of several
    // errors is reported.
    KV_TRY(const Node* n, fields.optional(kFields[i]));
    KV_CHECK(read_field(r, i, n));
  }
  return r;
}

}  // namespace kv::media

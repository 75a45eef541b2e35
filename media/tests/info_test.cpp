/*
 * Pins the JSON form of MediaInfo in both directions. Writing gives an object with sorted keys and
 * a null for each unset field. Reading accepts an object or a positional array and refuses wrong
 * types, ranges and lengths with a specific message. The exact text matters, so a change to field
 * names or order shows up here.
 */
#include "media/src/info.h"

#include <gtest/gtest.h>

namespace kv::media {
namespace KV_UNITY_ID {

TEST(MediaInfoJson, WritesAllKeysSortedWithNulls) {
  MediaInfo r;
  r.format = "PDF";
  r.extra["pdf_version"] = "1.7";
  json::Json v = MediaInfo::serialize(r);
  EXPECT_EQ(json::compact(v),
            R"({"audio_channels":null,"audio_codec":null,"camera_make":null,"camera_model":null,)"
            R"("captured_at":null,"duration_secs":null,"extra":{"pdf_version":"1.7"},"format":"PDF",)"
            R"("frame_rate":null,"gps":null,"height":null,"iso":null,"lens":null,"sample_rate":null,)"
            R"("video_codec":null,"width":null})");
  // JSON has no way to write infinity, so such a duration becomes null.
  r.duration_secs = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(MediaInfo::serialize(r)["duration_secs"].is_null());
}

// The values sit at awkward points: a time before 1970, the largest 32-bit ISO, quotes that need
// escaping and fractions that must survive as text.
TEST(MediaInfoJson, RoundTrips) {
  MediaInfo r;
  r.format = "QuickTime";
  r.width = 1920;
  r.height = 1080;
  r.duration_secs = 10.5;
  r.frame_rate = 29.97;
  r.video_codec = "H.264";
  r.audio_codec = "AAC";
  r.audio_channels = 2;
  r.sample_rate = 48000;
  r.captured_at = -86400;
  r.camera_make = "Maker";
  r.camera_model = "Model \"X\"";
  r.lens = "24mm";
  r.iso = 4294967295u;
  r.gps = {48.85, 2.35};
  r.extra = {{"rotation", "90"}, {"timecode", "01:00:00:00"}};
  std::string text = json::compact(MediaInfo::serialize(r));
  auto back = MediaInfo::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_NE(text.find(R"("gps":[48.85,2.35])"), std::string::npos);
  auto empty = MediaInfo::deserialize(json::compact(MediaInfo::serialize(MediaInfo{})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, MediaInfo{});
}

TEST(MediaInfoJson, ReadsObjectsAndArrays) {
  // Unknown keys are skipped, even when their value is nested.
  auto r = MediaInfo::deserialize(R"( {"format":"MP4","width":1920,"height":1080,"bitrate_kbps":5000,"x":{"y":[1]}} )");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  MediaInfo want;
  want.format = "MP4";
  want.width = 1920;
  want.height = 1080;
  EXPECT_EQ(*r, want);

  // Array elements follow the field order used in the round trip above: captured_at is the tenth,
  // gps the fifteenth and extra the last. The integer 2 is accepted for the floating-point
  // duration.
  auto a = MediaInfo::deserialize(
      R"(["MP4",640,480,2,25.0,null,null,null,null,1700000000,null,null,null,null,[1,2],{"k":"v"}])");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->width, 640u);
  EXPECT_EQ(a->duration_secs, 2.0);
  EXPECT_EQ(a->captured_at, 1700000000);
  EXPECT_EQ(a->gps, std::make_pair(1.0, 2.0));
  EXPECT_EQ(a->extra.at("k"), "v");
}

TEST(MediaInfoJson, RefusesBadInput) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message
  };
  // The cases cover duplicate keys, negative, fractional and oversized numbers, wrong types, wrong
  // lengths, trailing text and cut input. 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {R"({"format":"A","format":"B"})", "duplicate field `format`"},
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"width":1.5})", "expected u32"},
      {R"({"width":4294967296})", "expected u32"},
      {R"({"width":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"gps":[1,2,3]})", "invalid length 3"},
      {R"({"extra":{"a":1}})", "expected a string"},
      {R"({} x)", "trailing characters"},
      {R"(["MP4",1,2])", "invalid length 3, expected struct MediaInfo with 16 elements"},
      {R"("MP4")", "expected struct MediaInfo"},
      {R"({"format":)", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto r = MediaInfo::deserialize(c.text);
    // This must be an ASSERT, since the next line reads the error, which a successful result
    // lacks.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << r.error().to_string();
  }
}

}  // namespace
}  // namespace kv::media

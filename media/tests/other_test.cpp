/*
 * Builds AVI and Matroska files from nested chunks and elements and checks the facts the probe
 * draws from their headers. The AVI helpers put stream lists inside hdrl, and the Matroska ones
 * put info and tracks inside a segment. The cases fix which field wins when a stream names its
 * codec twice, and where header reading stops.
 */
#include "media/src/other.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/tests/builders.h"
#include "media/tests/probe_util.h"

namespace kv::media {
namespace KV_UNITY_ID {

using namespace test;

std::string list(std::string_view type, const std::string& chunks) { return chunk("LIST", std::string(type) + chunks); }
std::string strh(std::string_view type, std::string handler, uint32_t scale, uint32_t rate, uint32_t length) {
  // The two gaps keep scale, rate and length at their fixed offsets in the stream header; rate
  // divided by scale is the frame rate.
  return chunk("strh", std::string(type) + handler + zeros(12) + le(scale, 4) + le(rate, 4) + zeros(4) + le(length, 4));
}
std::string vids_strf(std::string compression) { return chunk("strf", zeros(16) + compression + zeros(20)); }
std::string auds_strf(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  return chunk("strf", le(tag, 2) + le(ch, 2) + le(rate, 4) + zeros(6) + le(bits, 2));
}
std::string avi(const std::string& streams) {
  std::string avih = chunk("avih", zeros(32) + le(640, 4) + le(480, 4));
  // The JUNK chunk comes first so that the reader has to step over a chunk it doesn't need.
  std::string body = "AVI " + chunk("JUNK", "xx") + list("hdrl", avih + streams) + list("movi", "");
  return "RIFF" + le(body.size(), 4) + body;
}

TEST(Avi, Streams) {
  // The handler XVID wins over DX50 in the format block. 30000 / 1001 is rounded to 29.97, while
  // the duration 1800 * 1001 / 30000 gives 60.06 seconds.
  MediaInfo a = probe_bytes(avi(list("strl", strh("vids", "XVID", 1001, 30000, 1800) + vids_strf("DX50")) +
                                list("strl", strh("auds", zeros(4), 1, 48000, 0) + auds_strf(0x161, 2, 48000, 16))));
  EXPECT_EQ(a.format, "AVI");
  EXPECT_EQ(a.width, 640u);
  EXPECT_EQ(a.video_codec, "Xvid");
  EXPECT_EQ(a.frame_rate, 29.97);
  EXPECT_NEAR(*a.duration_secs, 60.06, 1e-9);
  EXPECT_EQ(a.audio_codec, "WAV format 0x0161");
  EXPECT_EQ(a.audio_channels, 2u);
  EXPECT_EQ(probe_bytes(avi(list("strl", strh("vids", zeros(4), 1, 25, 0) + vids_strf("DX50")))).video_codec,
            "Uncompressed RGB");
  // A blank handler falls back to the format block's DX50, but a zero handler, as above, means
  // uncompressed.
  EXPECT_EQ(probe_bytes(avi(list("strl", strh("vids", "    ", 1, 25, 0) + vids_strf("DX50")))).video_codec, "DivX");
  EXPECT_EQ(probe_bytes(avi(list("strl", strh("auds", zeros(4), 1, 1, 0) + auds_strf(2, 1, 8000, 4)))).audio_codec,
            "WAV format 0x0002");
  EXPECT_EQ(other::avi_codec(io::fourcc("h264")), "H.264");
  EXPECT_EQ(other::avi_codec(io::fourcc("abcd")), "abcd");
}

// Matroska stores floats big-endian, so the double's bits are copied into an integer and written
// from the top byte.
std::string f64(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return be(b, 8);
}

std::string mkv(std::string_view doctype, const std::string& info, const std::string& tracks, bool unknown_segment) {
  std::string header = ebml(0x1A45DFA3, ebml(0x4282, std::string(doctype)));
  // A second info element with a title follows the cluster, to show that reading stops at the
  // first cluster.
  std::string segment_body = ebml(0x1549A966, info) + ebml(0x1654AE6B, tracks) + ebml(0x1F43B675, zeros(64)) +
                             ebml(0x1549A966, ebml(0x7BA9, "After the cluster"));
  // A size byte of 01 followed by seven FF bytes is EBML's unknown size, as live recordings use.
  std::string segment = unknown_segment ? std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) + segment_body
                                        : ebml(0x18538067, segment_body);
  return header + segment;
}

std::string track(uint64_t type, std::string codec, const std::string& more) {
  return ebml(0xAE, ebml(0x83, be(type, 1)) + ebml(0x86, codec) + more);
}

TEST(Matroska, HeaderElements) {
  // No timestamp scale is given, so the default of one millisecond makes 60000 equal 60 seconds.
  // Dates count from 2001-01-01, which is why 0 becomes 978307200.
  std::string info = ebml(0x4489, f64(60000.0)) + ebml(0x4461, be(0, 8)) + ebml(0x5741, "Writer 1.0");
  // A frame duration of 40000000 ns gives 25 frames per second. The second audio track must not
  // replace the first one's AAC, 2 channels and 48000 Hz.
  std::string tracks =
      track(1, "V_MPEG4/ISO/AVC", ebml(0x23E383, be(40000000, 4)) + ebml(0xE0, ebml(0xB0, be(1920, 2)) + ebml(0xBA, be(1080, 2)))) +
      track(2, "A_AAC/MPEG4/LC", ebml(0xE1, ebml(0x9F, be(2, 1)) + ebml(0xB5, f64(48000.0)))) +
      track(2, "A_OPUS", ebml(0xE1, ebml(0x9F, be(6, 1)) + ebml(0xB5, f64(44100.0))));
  for (bool unknown : {false, true}) {
    MediaInfo m = probe_bytes(mkv("webm", info, tracks, unknown));
    EXPECT_EQ(m.format, "WebM");
    EXPECT_EQ(m.duration_secs, 60.0);
    EXPECT_EQ(m.captured_at, 978307200);
    EXPECT_EQ(m.extra["software"], "Writer 1.0");
    EXPECT_FALSE(m.extra.count("title"));  // after the first cluster
    EXPECT_EQ(m.video_codec, "H.264");
    EXPECT_EQ(m.width, 1920u);
    EXPECT_EQ(m.frame_rate, 25.0);
    EXPECT_EQ(m.audio_codec, "AAC");
    EXPECT_EQ(m.audio_channels, 2u);
    EXPECT_EQ(m.sample_rate, 48000u);
  }
  MediaInfo theora = probe_bytes(mkv("matroska", "", track(1, "V_THEORA", ""), false));
  EXPECT_EQ(theora.format, "Matroska");
  // A codec id without a friendly name is passed through unchanged.
  EXPECT_EQ(theora.video_codec, "V_THEORA");
  EXPECT_EQ(other::mkv_codec("A_PCM/FLOAT/IEEE", 32), "PCM 32-bit float");
  EXPECT_EQ(other::mkv_codec("", 0), "");
  // A cut header keeps the format.
  std::string cut = mkv("webm", info, tracks, false).substr(0, 40);
  EXPECT_EQ(probe_bytes(cut).format, "WebM");
}

}  // namespace
}  // namespace kv::media

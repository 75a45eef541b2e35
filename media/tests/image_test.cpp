/*
 * Builds tiny still-image files as byte strings and checks what the probe reports for them. The
 * helpers nest: a TIFF block goes into an EXIF segment, which goes into a JPEG, PNG, WebP or RAF
 * wrapper, so one "Cam" make can be followed through several containers. The tests then compare
 * format, size and camera facts, including which source wins when two disagree. Since probe_bytes
 * turns an error into an empty MediaInfo, a refused file and a file without facts look the same
 * here.
 */
#include "media/src/image.h"

#include <gtest/gtest.h>

#include "media/tests/builders.h"
#include "media/tests/probe_util.h"

namespace kv::media {
namespace KV_UNITY_ID {

using namespace test;

// The segment length counts its own two bytes but not the FF E1 marker, hence size + 2. The
// explicit 6 keeps the two NULs that a plain C string would drop.
std::string exif_app1(const std::string& tiff) {
  std::string body = std::string("Exif\0\0", 6) + tiff;
  return "\xFF\xE1" + be(body.size() + 2, 2) + body;
}
// Height comes before width in a JPEG frame header. The length 17 is 2 for itself, 1 for
// precision, 2 + 2 for the size and 10 filler bytes.
std::string sof(uint16_t w, uint16_t h) { return "\xFF\xC0" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + zeros(10); }

// Leaving w at 0 omits both size tags, so the size must then come from the surrounding file.
std::string orientation_tiff(uint16_t o, uint32_t w = 0, uint32_t h = 0) {
  Tiff t(false);
  int d = t.dir();
  t.ascii(d, 271, "Cam");
  t.shorts(d, 274, {o});
  if (w) {
    t.longs(d, 256, {w});
    t.longs(d, 257, {h});
  }
  return t.bytes();
}

TEST(StillImages, Jpeg) {
  // Orientation 6 is a quarter turn, so the stored 4000x3000 is reported as 3000x4000. Orientation
  // 1 below leaves the sides alone.
  std::string turned = "\xFF\xD8" + exif_app1(orientation_tiff(6)) + sof(4000, 3000) + "\xFF\xDA";
  MediaInfo a = probe_bytes(turned);
  EXPECT_EQ(a.format, "JPEG");
  EXPECT_EQ(a.width, 3000u);
  EXPECT_EQ(a.height, 4000u);
  EXPECT_EQ(a.camera_make, "Cam");
  MediaInfo b = probe_bytes("\xFF\xD8" + exif_app1(orientation_tiff(1)) + sof(4000, 3000));
  EXPECT_EQ(b.width, 4000u);
  // No SOF: IFD0's size; a broken marker after the EXIF keeps its facts.
  MediaInfo c = probe_bytes("\xFF\xD8" + exif_app1(orientation_tiff(1, 640, 480)) + "\x00\x00\x00\x00");
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.camera_make, "Cam");
  // Three bytes are enough to name the format, and a missing size is not an error.
  MediaInfo d = probe_bytes(std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ(d.format, "JPEG");
  EXPECT_FALSE(d.width);
}

// The length covers the data alone, not the type or the checksum. The four zero bytes stand where
// the CRC goes, so these tests need a reader that accepts a wrong CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  return be(data.size(), 4) + std::string(type) + std::string(data) + zeros(4);
}
// The before and after chunks go on either side of IDAT, which lets a test check that position
// matters.
std::string png(uint32_t w, uint32_t h, std::string before, std::string after = "") {
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", be(w, 4) + be(h, 4) + zeros(5)) + before + png_chunk("IDAT", "x") + after +
         png_chunk("IEND", "");
}

TEST(StillImages, Png) {
  MediaInfo a = probe_bytes(png(640, 480, png_chunk("acTL", zeros(8))));
  EXPECT_EQ(a.format, "PNG");
  EXPECT_EQ(a.width, 640u);
  EXPECT_EQ(a.extra.at("animated"), "true");
  // The same acTL chunk marks an animation before IDAT but not after it.
  MediaInfo b = probe_bytes(png(640, 480, "", png_chunk("acTL", zeros(8))));
  EXPECT_FALSE(b.extra.count("animated"));
  // A zero width in IHDR leaves the width unset. The 9x9 in the EXIF block must not replace it,
  // though the camera make is still taken.
  MediaInfo c = probe_bytes(png(0, 480, png_chunk("eXIf", orientation_tiff(6, 9, 9))));
  EXPECT_FALSE(c.width);
  EXPECT_EQ(c.camera_make, "Cam");
}

TEST(StillImages, GifBmpPsd) {
  MediaInfo g = probe_bytes("GIF89a" + le(320, 2) + le(200, 2));
  EXPECT_EQ(g.format, "GIF");
  EXPECT_EQ(g.width, 320u);
  // A negative BMP height means rows stored top down, so -600 is reported as 600. The 12 zero
  // bytes complete the 14-byte file header.
  MediaInfo b = probe_bytes("BM" + zeros(12) + le(40, 4) + le(800, 4) + le(uint32_t(-600), 4), "bmp");
  EXPECT_EQ(b.format, "BMP");
  EXPECT_EQ(b.height, 600u);
  // A header size of 12 marks the old core header, whose width and height are 16-bit instead of
  // 32-bit.
  MediaInfo core = probe_bytes("BM" + zeros(12) + le(12, 4) + le(64, 2) + le(32, 2) + zeros(4), "dib");
  EXPECT_EQ(core.width, 64u);
  EXPECT_EQ(probe_bytes("BM" + zeros(30), "bin"), MediaInfo{});
  // Version 2 selects the PSB name, and height precedes width. Version 0 in the last check yields
  // nothing.
  MediaInfo p = probe_bytes("8BPS" + be(2, 2) + zeros(8) + be(1000, 4) + be(2000, 4) + zeros(4));
  EXPECT_EQ(p.format, "Photoshop (PSB)");
  EXPECT_EQ(p.width, 2000u);
  EXPECT_EQ(p.height, 1000u);
  EXPECT_EQ(probe_bytes("8BPS" + zeros(4)), MediaInfo{});
}

TEST(StillImages, WebP) {
  // VP8X stores each side minus one in 24 bits, so 1919 and 1079 mean 1920x1080.
  std::string vp8x = chunk("VP8X", zeros(4) + le(1919, 3) + le(1079, 3));
  std::string body = "WEBP" + vp8x + chunk("EXIF", std::string("Exif\0\0", 6) + orientation_tiff(1));
  MediaInfo a = probe_bytes("RIFF" + le(body.size(), 4) + body);
  EXPECT_EQ(a.format, "WebP");
  EXPECT_EQ(a.width, 1920u);
  EXPECT_EQ(a.height, 1080u);
  EXPECT_EQ(a.camera_make, "Cam");
  // VP8L packs both sides minus one into 14-bit fields, width lowest: 99 and 49 give 100x50.
  uint32_t bits = (99 & 0x3FFF) | (49u << 14);
  std::string lossless = "WEBP" + chunk("VP8L", "\x2F" + le(bits, 4));
  MediaInfo b = probe_bytes("RIFF" + le(lossless.size(), 4) + lossless);
  EXPECT_EQ(b.width, 100u);
  EXPECT_EQ(b.height, 50u);
  // A lossy frame has a 3-byte tag and a 3-byte start code before its 16-bit sides.
  std::string lossy = "WEBP" + chunk("VP8 ", zeros(3) + "\x9D\x01\x2A" + le(320, 2) + le(240, 2));
  MediaInfo c = probe_bytes("RIFF" + le(lossy.size(), 4) + lossy);
  EXPECT_EQ(c.width, 320u);
}

// The count is passed apart from the records so that it can disagree with them. The header is 84
// bytes plus four 4-byte offsets and lengths, which is why the JPEG starts at 100 and the sensor
// block right after it.
std::string raf(std::string records, uint32_t count) {
  std::string jpeg = "\xFF\xD8" + exif_app1(orientation_tiff(1)) + "\xFF\xD9";
  std::string head = "FUJIFILMCCD-RAW 0201" + zeros(64);
  head.resize(84);
  std::string sensor = be(count, 4) + records;
  head += be(100, 4) + be(jpeg.size(), 4) + be(100 + jpeg.size(), 4) + be(sensor.size(), 4);
  return head + jpeg + sensor;
}
std::string raf_record(uint16_t tag, uint16_t h, uint16_t w) { return be(tag, 2) + be(4, 2) + be(h, 2) + be(w, 2); }

TEST(StillImages, Raf) {
  // Tag 0x111 beats 0x100 in either order; the next case swaps the records to prove it.
  MediaInfo a = probe_bytes(raf(raf_record(0x111, 4000, 6000) + raf_record(0x100, 10, 10), 2));
  EXPECT_EQ(a.format, "Fujifilm RAF");
  EXPECT_EQ(a.camera_make, "Cam");
  EXPECT_EQ(a.width, 6000u);
  EXPECT_EQ(a.height, 4000u);
  MediaInfo b = probe_bytes(raf(raf_record(0x100, 10, 20) + raf_record(0x111, 4000, 6000), 2));
  EXPECT_EQ(b.width, 6000u);
  // The count claims far more records than exist, yet the one that is present must still be used.
  MediaInfo c = probe_bytes(raf(raf_record(0x100, 10, 20), 0xFFFFFFFF));
  EXPECT_EQ(c.width, 20u);
}

TEST(StillImages, TiffFiles) {
  // IFD0 is marked as a reduced image, so the size comes from the linked directory. Its 6000x4000
  // crop wins over the full 6080x4044.
  Tiff dng(true);
  int d0 = dng.dir(), sub = dng.dir();
  dng.longs(d0, 254, {1});
  dng.longs(d0, 256, {256});
  dng.longs(d0, 257, {171});
  dng.raw(d0, 50706, 1, 4, std::string("\1\4\0\0", 4));
  dng.ascii(d0, 50708, "Unique Cam");
  dng.link(d0, 330, sub);
  dng.longs(sub, 256, {6080});
  dng.longs(sub, 257, {4044});
  dng.shorts(sub, 50720, {6000, 4000});
  MediaInfo a = probe_bytes(dng.bytes(), "tif");
  EXPECT_EQ(a.format, "DNG");
  EXPECT_EQ(a.width, 6000u);
  EXPECT_EQ(a.camera_model, "Unique Cam");

  Tiff plain(false);
  int p0 = plain.dir();
  plain.longs(p0, 256, {640});
  plain.longs(p0, 257, {480});
  MediaInfo b = probe_bytes(plain.bytes(), "tiff");
  EXPECT_EQ(b.format, "TIFF");
  EXPECT_EQ(b.width, 640u);
  // The same bytes get a different format name because the extension decides between TIFF-based
  // formats.
  EXPECT_EQ(probe_bytes(plain.bytes(), "nef").format, "Nikon NEF");

  // A Panasonic-style raw whose directories hold nothing but an embedded JPEG.
  std::string jpeg = "\xFF\xD8" + exif_app1(orientation_tiff(1)) + sof(10, 10);
  Tiff rw2(true);
  int r0 = rw2.dir();
  rw2.longs(r0, 256, {5200});
  rw2.longs(r0, 257, {3900});
  rw2.raw(r0, 46, 7, jpeg.size(), jpeg);
  std::string bytes = rw2.bytes();
  // The replacement is also four bytes long, so the offsets inside the file stay valid.
  bytes.replace(0, 4, std::string("IIU\0", 4));
  MediaInfo c = probe_bytes(bytes, "rw2");
  EXPECT_EQ(c.format, "Panasonic RW2");
  EXPECT_EQ(c.camera_make, "Cam");
  // The make comes from the embedded JPEG, but the raw's own 5200 must win over the JPEG's 10.
  EXPECT_EQ(c.width, 5200u);
}

}  // namespace
}  // namespace kv::media

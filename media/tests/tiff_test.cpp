/*
 * Checks the TIFF and EXIF reader in two stages: tiff::read collects raw tags into an Exif, then
 * Exif::apply turns them into MediaInfo facts. The tests build directories with the Tiff helper,
 * in both byte orders and with damaged links, counts and offsets. Others fill an Exif by hand to
 * pin single rules. The last one covers choosing the full image's size over a thumbnail's.
 */
#include "media/src/tiff.h"

#include <gtest/gtest.h>

#include <functional>

#include "media/tests/builders.h"

namespace kv::media {
namespace KV_UNITY_ID {

using test::Tiff;

// A camera-like structure: IFD0 with make/model/orientation, an EXIF and a GPS directory.
std::string camera(bool little, uint16_t orientation = 1) {
  Tiff t(little);
  // The EXIF and GPS directories are reached through the link tags 34665 and 34853 in IFD0, so
  // without those links their facts would be lost.
  int d0 = t.dir(), ex = t.dir(), gps = t.dir();
  t.ascii(d0, 271, "Maker");
  t.ascii(d0, 272, "Model One");
  t.shorts(d0, 274, {orientation});
  t.longs(d0, 256, {6000});
  t.longs(d0, 257, {4000});
  t.link(d0, 34665, ex);
  t.link(d0, 34853, gps);
  t.rationals(ex, 33434, {{1, 250}});
  t.rationals(ex, 33437, {{28, 10}});
  t.shorts(ex, 34855, {400});
  t.ascii(ex, 36867, "2021:05:06 12:34:56");
  t.ascii(ex, 36881, "+02:00");
  t.rationals(ex, 37386, {{50, 1}});
  t.shorts(ex, 41989, {26});
  t.ascii(ex, 42036, "Lens 50mm");
  t.ascii(gps, 1, "N");
  // Degrees, minutes and seconds are separate fractions: 48 + 51/60 is 48.85, and 2 + 21/60 with
  // the reference W becomes -2.35.
  t.rationals(gps, 2, {{48, 1}, {51, 1}, {0, 1}});
  t.ascii(gps, 3, "W");
  t.rationals(gps, 4, {{2, 1}, {21, 1}, {0, 1}});
  return t.bytes();
}

// soft lets damaged or cut input pass, and whatever was gathered by then is still applied. The
// optional out hands back the raw tags for tests that look at them directly.
MediaInfo applied(const std::string& bytes, Exif* out = nullptr) {
  io::Src src = io::Src::from_bytes(bytes);
  Exif exif;
  EXPECT_TRUE(io::soft(tiff::read(src, 0, Ifd::Main, exif)).ok());
  MediaInfo info;
  Exif::apply(exif, info);
  if (out) *out = exif;
  return info;
}

TEST(Tiff, BothByteOrdersGiveTheSameFacts) {
  MediaInfo a = applied(camera(true)), b = applied(camera(false));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.camera_make, "Maker");
  EXPECT_EQ(a.camera_model, "Model One");
  EXPECT_EQ(a.lens, "Lens 50mm");
  EXPECT_EQ(a.iso, 400u);
  // 12:34:56 at +02:00 is 10:34:56 UTC, so this is 7200 less than the same clock time read as UTC.
  EXPECT_EQ(a.captured_at, 1620297296);
  EXPECT_EQ(a.extra.at("time_zone"), "+02:00");
  ASSERT_TRUE(a.gps);
  EXPECT_NEAR(a.gps->first, 48.85, 1e-9);
  EXPECT_NEAR(a.gps->second, -2.35, 1e-9);
  EXPECT_EQ(a.extra.at("exposure"), "1/250");
  EXPECT_EQ(a.extra.at("aperture"), "f/2.8");
  EXPECT_EQ(a.extra.at("focal_length"), "50 mm");
  EXPECT_EQ(a.extra.at("focal_length_35mm"), "26 mm");
}

TEST(Tiff, LoopsBadDirectoriesAndHeaders) {
  Tiff t(true);
  int d0 = t.dir();
  t.ascii(d0, 271, "Loop");
  // The first directory sits at offset 8, right after the header. The reader has to notice the
  // repeat or it would never finish.
  t.next_offset(d0, 8);  // links to itself
  Exif exif;
  MediaInfo info = applied(t.bytes(), &exif);
  EXPECT_EQ(info.camera_make, "Loop");

  // IFD0 with 1001 entries is skipped; the EXIF dir it can't reach is absent, no error.
  std::string bad = std::string("II*\0", 4) + test::le(8, 4) + test::le(1001, 2) + test::zeros(64);
  io::Src src = io::Src::from_bytes(bad);
  Exif e2;
  EXPECT_TRUE(tiff::read(src, 0, Ifd::Main, e2).ok());
  EXPECT_FALSE(e2.make);

  // XX names neither byte order, so this is malformed. The three-byte input below is instead too
  // short for a header and reports UnexpectedEof.
  std::string junk_bytes("XX*\0\0\0\0\0", 8);
  io::Src junk = io::Src::from_bytes(junk_bytes);
  auto r = tiff::read(junk, 0, Ifd::Main, e2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "malformed media header");
  io::Src shortsrc = io::Src::from_bytes("II*");
  EXPECT_EQ(tiff::read(shortsrc, 0, Ifd::Main, e2).error().kind(), ErrorKind::UnexpectedEof);

  // Hostile counts and offsets never wrap or over-read.
  Tiff h(true);
  int hd = h.dir();
  h.raw(hd, 271, 2, 0xFFFFFFFF, "");
  // Rationals take 8 bytes each, so this count asks for 2^33 bytes, which doesn't fit in 32 bits.
  h.raw(hd, 272, 5, 0x40000000, std::string("\xff\xff\xff\xff", 4));
  h.next_offset(hd, 0xFFFFFFFF);
  std::string hostile = h.bytes();
  io::Src hs = io::Src::from_bytes(hostile);
  Exif e3;
  // A base this close to the 64-bit limit would wrap once an offset is added. Failing softly is
  // allowed here, whereas with base 0 the read must succeed outright.
  EXPECT_TRUE(io::soft(tiff::read(hs, 0xFFFFFFFFFFFFFFF0ull, Ifd::Main, e3)).ok());
  EXPECT_TRUE(tiff::read(hs, 0, Ifd::Main, e3).ok());
}

TEST(Tiff, ApplyRules) {
  struct Case {
    const char* name;
    std::function<void(Exif&)> set;
    std::function<void(const MediaInfo&)> check;
  };
  // Values that carry no information are dropped: position 0,0, latitude 91, and ISO 0 or 65535.
  // Fallbacks step in when the preferred field is unusable, such as the digitized date after an
  // unreadable original. A lower-case s does not make the latitude negative.
  const Case cases[] = {
      {"exposure 25/10", [](Exif& e) { e.exposure_time = {25, 10}; },
       [](const MediaInfo& m) { EXPECT_EQ(m.extra.at("exposure"), "2.5 s"); }},
      {"exposure 30/1", [](Exif& e) { e.exposure_time = {30, 1}; },
       [](const MediaInfo& m) { EXPECT_EQ(m.extra.at("exposure"), "30 s"); }},
      {"gps zero", [](Exif& e) { e.gps_latitude = 0; e.gps_longitude = 0; },
       [](const MediaInfo& m) { EXPECT_FALSE(m.gps); }},
      {"gps 91", [](Exif& e) { e.gps_latitude = 91; e.gps_longitude = 1; },
       [](const MediaInfo& m) { EXPECT_FALSE(m.gps); }},
      {"gps lower s", [](Exif& e) { e.gps_latitude = 10; e.gps_longitude = 1; e.gps_latitude_ref = 's'; },
       [](const MediaInfo& m) { EXPECT_EQ(m.gps->first, 10); }},
      {"iso 0 then speed", [](Exif& e) { e.iso = 0; e.iso_speed = 400; },
       [](const MediaInfo& m) { EXPECT_EQ(m.iso, 400u); }},
      {"iso 65535", [](Exif& e) { e.iso = 65535; }, [](const MediaInfo& m) { EXPECT_FALSE(m.iso); }},
      {"model fallback", [](Exif& e) { e.unique_camera_model = "Unique"; },
       [](const MediaInfo& m) { EXPECT_EQ(m.camera_model, "Unique"); }},
      {"digitized date, no zone",
       [](Exif& e) { e.date_time_original = "garbage"; e.date_time_digitized = "2021:05:06 12:34:56"; e.offset_time = "Z"; },
       [](const MediaInfo& m) { EXPECT_EQ(m.captured_at, 1620304496); EXPECT_EQ(m.extra.at("time_zone"), "Z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh Exif, so its result can't depend on the one before.
    Exif e;
    c.set(e);
    MediaInfo m;
    Exif::apply(e, m);
    c.check(m);
  }
  EXPECT_EQ(tiff::trim_float(2.0), "2");
  // One decimal is kept and a trailing zero after the point removed: 2.04 rounds to 2.0 and prints
  // as 2, while 2.06 prints as 2.1. The zero in 10 must stay.
  EXPECT_EQ(tiff::trim_float(2.04), "2");
  EXPECT_EQ(tiff::trim_float(2.06), "2.1");
  EXPECT_EQ(tiff::trim_float(10.0), "10");
}

TEST(Tiff, RawDimensions) {
  // IFD0 a thumbnail, SubIFD the full image with a crop.
  Tiff t(true);
  int d0 = t.dir(), sub = t.dir();
  t.longs(d0, 254, {1});
  t.longs(d0, 256, {256});
  t.longs(d0, 257, {171});
  t.raw(d0, 50706, 1, 4, std::string("\1\4\0\0", 4));
  t.link(d0, 330, sub);
  t.longs(sub, 254, {0});
  t.longs(sub, 256, {6080});
  t.longs(sub, 257, {4044});
  t.rationals(sub, 50720, {{6000, 1}, {4000, 1}});
  Exif e;
  applied(t.bytes(), &e);
  EXPECT_TRUE(e.is_dng);
  // The flag chooses between the full raw image and IFD0's own size. With it set, the crop wins;
  // once the crop is cleared below, the sub-directory's 6080x4044 is used.
  EXPECT_EQ(Exif::dims(e, true), Size(6000, 4000));
  EXPECT_EQ(Exif::dims(e, false), Size(256, 171));
  e.default_crop.reset();
  EXPECT_EQ(Exif::dims(e, true), Size(6080, 4044));
  // The turn is applied by displayed, separately from dims, and swaps the two sides.
  e.orientation = 6;
  EXPECT_EQ(displayed(e, {6000, 4000}), Size(4000, 6000));
}

}  // namespace
}  // namespace kv::media

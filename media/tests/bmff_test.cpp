/*
 * Builds MP4-family files box by box and checks what the parser makes of them, both through
 * probe_bytes and by calling single bmff functions on hand-made input. The helpers nest as the
 * format does: sample entries go into stsd, that into a trak, and tracks into a moov. Boxes that
 * hold absolute file offsets are written with a placeholder of the final width, and the offset is
 * filled in once the layout before the data is known.
 */
#include "media/src/bmff.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/tests/builders.h"
#include "media/tests/probe_util.h"

namespace kv::media {
namespace KV_UNITY_ID {

using namespace test;

std::string ftyp(std::string_view major, std::string compat = "") {
  return box("ftyp", std::string(major) + be(0, 4) + compat);
}

std::string matrix(int32_t a, int32_t b, int32_t c, int32_t d) {
  return be(uint32_t(a), 4) + be(uint32_t(b), 4) + be(0, 4) + be(uint32_t(c), 4) + be(uint32_t(d), 4) + be(0, 4) +
         be(0, 4) + be(0, 4) + be(0x40000000, 4);
}
std::string tkhd(double w, double h, std::string m = matrix(0x10000, 0, 0, 0x10000)) {
  // version 0: matrix at 40, size at 76
  std::string body = zeros(40) + m + be(uint32_t(w * 65536), 4) + be(uint32_t(h * 65536), 4);
  return box("tkhd", body);
}
std::string mdhd(uint32_t timescale, uint32_t duration) {
  // Version 0 has 32-bit times: the 12 zero bytes are the version with its flags, and the two
  // dates.
  return box("mdhd", zeros(12) + be(timescale, 4) + be(duration, 4) + zeros(4));
}
std::string hdlr(std::string_view type) { return box("hdlr", zeros(8) + std::string(type) + zeros(12)); }
std::string stsd(const std::string& entry) { return box("stsd", zeros(4) + be(1, 4) + entry); }
std::string stts(std::vector<std::pair<uint32_t, uint32_t>> e) {
  // Each pair is a run: how many samples follow one another, and how long each lasts in timescale
  // units.
  std::string b = zeros(4) + be(e.size(), 4);
  for (auto [c, d] : e) b += be(c, 4) + be(d, 4);
  return box("stts", b);
}
std::string stco(uint32_t off) { return box("stco", zeros(4) + be(1, 4) + be(off, 4)); }
std::string trak(const std::string& tk, uint32_t ts, uint32_t dur, std::string_view handler, const std::string& stbl) {
  // The order matters little to the format, but the nesting does: the sample table is looked for
  // under mdia, minf and stbl.
  return box("trak", tk + box("mdia", mdhd(ts, dur) + hdlr(handler) + box("minf", box("stbl", stbl))));
}
std::string visual(std::string_view code, uint16_t w, uint16_t h, std::string children = "") {
  // The fixed part of a visual entry is 78 bytes, with the size at 24, and child boxes such as
  // colr start right after it.
  std::string body = zeros(6) + be(1, 2) + zeros(16) + be(w, 2) + be(h, 2) + zeros(50);
  return box(code, body + children);
}
std::string sound(std::string_view code, uint16_t channels, uint16_t bits, uint32_t rate, std::string children = "",
                  uint16_t version = 0) {
  // The fixed part is 28 bytes and the rate is 16.16 fixed point. Version 1 puts 16 more bytes
  // before the children, so a reader that ignores the version would look for child boxes in the
  // wrong place.
  std::string body = zeros(6) + be(1, 2) + be(version, 2) + zeros(6) + be(channels, 2) + be(bits, 2) + zeros(4) +
                     be(uint64_t(rate) << 16, 4);
  if (version == 1) body += zeros(16);
  return box(code, body + children);
}
std::string esds_box(uint8_t oti, std::string asc) {
  // Built from the inside out, since each descriptor's length covers the ones inside it. Lengths
  // are written as one byte, so each descriptor must stay under 128 bytes. The 13 is the object
  // type plus 12 zero bytes, and the 3 is the stream id plus a flag byte.
  std::string dsi = "\x05" + be(asc.size(), 1) + asc;
  std::string dcd = "\x04" + be(13 + dsi.size(), 1) + be(oti, 1) + zeros(12) + dsi;
  std::string es = "\x03" + be(3 + dcd.size(), 1) + be(1, 2) + be(0, 1) + dcd;
  return fullbox("esds", 0, 0, es);
}
std::string mvhd(uint32_t created, uint32_t ts, uint32_t dur) {
  return box("mvhd", zeros(4) + be(created, 4) + zeros(4) + be(ts, 4) + be(dur, 4) + zeros(80));
}

TEST(Bmff, Boxes) {
  // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
  // and leaves 8 of the 24 for the body. A size of 0 means the box runs to the end.
  std::string big = be(1, 4) + "free" + be(24, 8) + zeros(8) + be(0, 4) + "mdat" + zeros(20);
  io::Src src = io::Src::from_bytes(big);
  auto list = bmff::atoms(src, 0, src.len());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].body_start, 16u);
  EXPECT_EQ((*list)[0].body_end, 24u);
  EXPECT_EQ((*list)[1].body_end, big.size());
  // A 64-bit size near the top of the range saturates instead of wrapping.
  std::string hostile = be(1, 4) + "free" + be(UINT64_MAX - 4, 8) + zeros(16);
  io::Src h = io::Src::from_bytes(hostile);
  auto hl = bmff::atoms(h, 0, h.len());
  ASSERT_TRUE(hl.ok());
  EXPECT_EQ(hl->size(), 1u);
  EXPECT_EQ((*hl)[0].body_end, hostile.size());
  // A header cut by the end is an unexpected end.
  std::string cut = box("free", "") + "abc";
  io::Src c = io::Src::from_bytes(cut);
  // The range is given as 16 although the file has only 11 bytes. The second header at 8 therefore
  // seems to fit, and the failure comes from the read itself.
  auto cl = bmff::atoms(c, 0, 16);
  ASSERT_FALSE(cl.ok());
  EXPECT_EQ(cl.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(Bmff, Family) {
  // Each ftyp body is a major brand, four bytes of version and then the compatible brands. avif
  // among the compatible brands beats heic next to it, the braw extension beats the QuickTime
  // brand, and a body too short for a brand falls back to MP4.
  struct Case {
    std::string ftyp;
    const char* ext;
    bmff::Family family;
  };
  const Case cases[] = {
      {"M4A " + zeros(4), "", bmff::Family::Mp4Audio},
      {"mif1" + zeros(4) + "heicavif", "", bmff::Family::Avif},
      {"heic" + zeros(4) + "mif1", "", bmff::Family::Heif},
      {"crx " + zeros(4), "", bmff::Family::Cr3},
      {"qt  " + zeros(4), "", bmff::Family::QuickTime},
      {"3gp4" + zeros(4), "", bmff::Family::ThreeGp},
      {"isom" + zeros(4), "", bmff::Family::Mp4},
      {"qt  " + zeros(4), "braw", bmff::Family::Braw},
      {"ab", "", bmff::Family::Mp4},
  };
  for (const Case& c : cases) {
    io::Bytes b(reinterpret_cast<const uint8_t*>(c.ftyp.data()), c.ftyp.size());
    EXPECT_EQ(bmff::family(b, c.ext), c.family) << c.ftyp;
  }
  // With no ftyp at all, the file extension decides.
  EXPECT_EQ(bmff::family(std::nullopt, "mov"), bmff::Family::QuickTime);
  // Compares the whole struct, so a file without a moov may yield the format name and nothing
  // more.
  MediaInfo only = probe_bytes(ftyp("qt  ") + box("free", "x"));
  MediaInfo want;
  want.format = "QuickTime";
  EXPECT_EQ(only, want);
}

TEST(Bmff, FrameRate) {
  struct Case {
    uint32_t ts;
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    uint32_t samples;
    uint64_t duration;
    std::optional<double> rate;
  };
  // With three equal runs the middle duration of 1500 gives 48000 / 1500 = 32. With 1000 and 2000
  // the upper middle is taken, giving 24, where a mean would give 32 again. Without runs, samples
  // over duration serve: 250 x 25 / 250 = 25. A zero timescale, a zero duration and one frame in
  // 1000 seconds yield no rate.
  const Case cases[] = {
      {30000, {{300, 1001}}, 0, 0, 29.97},
      {48000, {{100, 1000}, {100, 1500}, {100, 2000}}, 0, 0, 32},
      {48000, {{100, 1000}, {100, 2000}}, 0, 0, 24},
      {25, {}, 250, 250, 25},
      {0, {{1, 1}}, 0, 0, std::nullopt},
      {1, {{10, 1000}}, 0, 0, std::nullopt},
      {90000, {{0, 0}}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    bmff::Track t;
    t.media_timescale = c.ts;
    t.stts = c.stts;
    t.sample_count = c.samples;
    t.media_duration = c.duration;
    EXPECT_EQ(bmff::frame_rate(t), c.rate) << c.ts;
  }
}

TEST(Bmff, Codecs) {
  using bmff::video_codec;
  EXPECT_EQ(video_codec(io::fourcc("avc1")), "H.264");
  EXPECT_EQ(video_codec(io::fourcc("hev1")), "HEVC");
  EXPECT_EQ(video_codec(io::fourcc("apch")), "Apple ProRes 422 HQ");
  EXPECT_EQ(video_codec(io::fourcc("xd5e")), "XDCAM (MPEG-2)");
  EXPECT_EQ(video_codec(io::fourcc("brst")), "Blackmagic RAW");
  EXPECT_EQ(video_codec(io::fourcc("dvc ")), "DV");
  EXPECT_EQ(video_codec(io::fourcc("abcd")), "abcd");

  // Turns a missing result into "none", so that refused entries can be compared like names.
  auto name_of = [](const std::string& entry, uint32_t ts = 48000) {
    bmff::Track t;
    t.sample_entry.assign(entry.begin(), entry.end());
    t.media_timescale = ts;
    auto a = bmff::audio(t);
    return a ? a->name : std::string("none");
  };
  struct Case {
    std::string asc;
    uint8_t oti;
    const char* name;
  };
  // AudioSpecificConfig: 5-bit object type, with 31 escaping to 32 + 6 bits.
  const Case cases[] = {
      {"\x12\x10", 0x40, "AAC"},
      {"\x2A\x10", 0x40, "HE-AAC"},
      {"\xF8\xE0", 0x40, "AAC-ELD"},   // 31, then 000111 -> 39
      {"\xF9\x40", 0x40, "xHE-AAC"},   // 31, then 001010 -> 42
      {"\x12\x10", 0x6B, "MP3"},
  };
  // The object type is the first five bits: 0x12 is 00010 010, type 2, and 0x2A is 00101 010, type
  // 5. The last case repeats the first config with another codec byte, 0x6B, which alone makes it
  // MP3.
  for (const Case& c : cases) {
    EXPECT_EQ(name_of(sound("mp4a", 2, 16, 48000, esds_box(c.oti, c.asc))), c.name) << c.name;
  }
  // QuickTime version-1 entry with the descriptor inside "wave".
  EXPECT_EQ(name_of(sound("mp4a", 2, 16, 48000, box("wave", box("frma", "mp4a") + esds_box(0x40, "\x2A\x10")), 1)),
            "HE-AAC");
  EXPECT_EQ(name_of(sound("twos", 2, 16, 48000)), "PCM 16-bit");
  // A descriptor box that holds nothing usable still leaves the entry's own code, so the name
  // falls back to plain AAC.
  EXPECT_EQ(name_of(sound("mp4a", 2, 16, 48000, box("esds", "\0\0\0\0\x07"))), "AAC");
  EXPECT_EQ(name_of(std::string(30, 'x')), "none");
  // Version 2: float rate, 32-bit channels, flags.
  double r = 44100.0;
  uint64_t bits;
  std::memcpy(&bits, &r, 8);
  // In this layout the rate is a 64-bit float at offset 40, followed by the channels at 48, the
  // bits per channel at 56 and the flags at 60, where 1 means float. The older fields further up
  // don't count.
  std::string v2 = zeros(4) + "lpcm" + zeros(6) + be(1, 2) + be(2, 2) + zeros(22) + be(bits, 8) + be(2, 4) +
                   be(0, 4) + be(24, 4) + be(1, 4) + zeros(8);
  bmff::Track t;
  t.sample_entry.assign(v2.begin(), v2.end());
  auto a = bmff::audio(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "PCM 24-bit float");
  EXPECT_EQ(a->rate, 44100u);
  EXPECT_EQ(a->channels, 2u);
  // 100 MHz is no believable rate, so the track's timescale must be used in its place. The
  // replacement at 40 overwrites just the 8 bytes of the rate.
  r = 1e8;
  std::memcpy(&bits, &r, 8);
  v2.replace(40, 8, be(bits, 8));
  t.sample_entry.assign(v2.begin(), v2.end());
  t.media_timescale = 44100;
  EXPECT_EQ(bmff::audio(t)->rate, 44100u);
}

// A phone-style movie: rotated video, AAC sound, timecode, keys/ilst and udta texts.
std::string movie() {
  // The second of the three colour codes is the transfer curve, and 18 stands for HLG, which is
  // where the "hdr" value comes from.
  std::string colr = box("colr", "nclx" + be(9, 2) + be(18, 2) + be(9, 2) + "\x80");
  // The matrix is a quarter turn, so the picture must be reported as 1080 x 1920. The track lasts
  // 10.01 seconds against 10 in the movie header, which shows which of them is reported.
  std::string video = trak(tkhd(1920, 1080, matrix(0, 0x10000, -0x10000, 0)), 30000, 300300, "vide",
                           stsd(visual("avc1", 1920, 1080, colr)) + stts({{300, 1001}}));
  std::string snd = trak(tkhd(0, 0), 48000, 480000, "soun",
                         stsd(sound("mp4a", 2, 16, 48000, esds_box(0x40, "\x12\x10"))) + stts({{469, 1024}}));
  std::string tmcd_entry = box("tmcd", zeros(12) + be(0, 4) + zeros(8) + be(25, 1) + zeros(3));
  std::string tc = trak(tkhd(0, 0), 25, 250, "tmcd", stsd(tmcd_entry) + stco(0));  // offset patched below
  // The entries are numbered from 1, and the ilst items refer to them by that number.
  std::string keys = fullbox("keys", 0, 0,
                             be(4, 4) + box("mdta", "com.apple.quicktime.make") + box("mdta", "com.apple.quicktime.model") +
                                 box("mdta", "com.apple.quicktime.software") +
                                 box("mdta", "com.apple.quicktime.location.ISO6709"));
  auto item = [](uint32_t index, const std::string& text) {
    // The size is made of the item's header, the data box's header, and the type and locale words,
    // 8 bytes each, plus the text. Type 1 is UTF-8.
    return be(8 + 8 + 8 + text.size(), 4) + be(index, 4) + box("data", be(1, 4) + be(0, 4) + text);
  };
  // Index 1 appears twice: the first value holds a control character and must be passed over, so
  // that the second can supply the make.
  std::string ilst = box("ilst", item(1, "Maker\x01") + item(1, "PhoneCo") + item(2, "Phone 15") +
                                     item(3, "17.1") + item(4, "+37.3349-122.0090+010.000/"));
  std::string meta = box("meta", hdlr("mdta") + keys + ilst);
  // The literal is split after the escape because the letters "da" would otherwise be read as
  // further hex digits. The text itself follows a 2-byte length, here 24, and a 2-byte language
  // code.
  std::string udta = box("udta", box("\xA9" "day", be(24, 2) + be(0, 2) + "2023-07-14T10:00:00+0200") +
                                     box("\xA9" "nam", be(5, 2) + be(0, 2) + "Title"));
  // Movie header dates count from 1904: less 2,082,844,800 this is the start of 2024, clearly
  // apart from the date in the day tag.
  std::string moov = box("moov", mvhd(3786912000u, 600, 6000) + video + snd + tc + meta + udta);
  std::string head = ftyp("qt  ") + moov;
  // The sample of a timecode track is a frame number. 90,000 frames at 25 a second are one hour.
  std::string mdat = box("mdat", be(90000, 4));
  std::string file = head + mdat;
  // Point the timecode track's stco at the sample in mdat.
  size_t stco_at = file.find("stco");
  std::string off = be(head.size() + 8, 4);
  file.replace(stco_at + 12, 4, off);
  return file;
}

TEST(Bmff, MovieFacts) {
  MediaInfo m = probe_bytes(movie(), "mov");
  EXPECT_EQ(m.format, "QuickTime");
  EXPECT_EQ(m.duration_secs, 10.0);
  EXPECT_EQ(m.width, 1080u);
  EXPECT_EQ(m.height, 1920u);
  EXPECT_EQ(m.extra["rotation"], "90");
  EXPECT_EQ(m.video_codec, "H.264");
  EXPECT_EQ(m.frame_rate, 29.97);
  EXPECT_EQ(m.extra["hdr"], "HLG");
  EXPECT_EQ(m.audio_codec, "AAC");
  EXPECT_EQ(m.audio_channels, 2u);
  EXPECT_EQ(m.sample_rate, 48000u);
  EXPECT_EQ(m.extra["timecode"], "01:00:00:00");
  EXPECT_EQ(m.camera_make, "PhoneCo");  // the first make holds a control character
  EXPECT_EQ(m.camera_model, "Phone 15");
  EXPECT_EQ(m.extra["software"], "17.1");
  EXPECT_EQ(m.extra["title"], "Title");
  ASSERT_TRUE(m.gps);
  EXPECT_DOUBLE_EQ(m.gps->first, 37.3349);
  EXPECT_DOUBLE_EQ(m.gps->second, -122.009);
  EXPECT_EQ(m.captured_at, 1689321600);  // the ©day tag wins over the movie header
}

TEST(Bmff, TracksAndFallbacks) {
  std::string traks;
  // The track at index 65 is the largest, so it would supply the width if it were read. 640
  // therefore shows that the walk stopped earlier.
  for (int i = 0; i < 70; ++i) {
    traks += trak(tkhd(i == 65 ? 3840 : 640, i == 65 ? 2160 : 480), 25, 25, "vide", stsd(visual("avc1", 1, 1)));
  }
  MediaInfo many = probe_bytes(ftyp("isom") + box("moov", mvhd(0, 600, 0) + traks));
  EXPECT_EQ(many.width, 640u);  // the 66th track is past the limit
  // The movie header says 0, so 25 / 25 from the tracks is used.
  EXPECT_EQ(many.duration_secs, 1.0);  // the tracks' media duration
  EXPECT_FALSE(many.captured_at);

  // The larger picture wins even when it comes first. With equal sizes, as in the next file, the
  // later track wins.
  std::string two = trak(tkhd(3840, 2160), 25, 25, "vide", stsd(visual("hvc1", 1, 1))) +
                    trak(tkhd(1920, 1080), 25, 25, "vide", stsd(visual("avc1", 1, 1)));
  EXPECT_EQ(probe_bytes(ftyp("isom") + box("moov", two)).video_codec, "HEVC");
  std::string same = trak(tkhd(1920, 1080), 25, 25, "vide", stsd(visual("hvc1", 1, 1))) +
                     trak(tkhd(1920, 1080), 25, 25, "vide", stsd(visual("avc1", 1, 1)));
  EXPECT_EQ(probe_bytes(ftyp("isom") + box("moov", same)).video_codec, "H.264");
  // The track header has no size here, so the one in the sample entry is used.
  MediaInfo entry_size =
      probe_bytes(ftyp("isom") + box("moov", trak(tkhd(0, 0), 25, 25, "vide", stsd(visual("mp4v", 720, 576)))));
  EXPECT_EQ(entry_size.width, 720u);
  EXPECT_EQ(entry_size.height, 576u);
  // A fragmented file may state 0 in the movie header, and its length then comes from mehd: 1200 /
  // 600 = 2 seconds.
  std::string frag = box("mvex", fullbox("mehd", 0, 0, be(1200, 4)));
  EXPECT_EQ(probe_bytes(ftyp("isom") + box("moov", mvhd(0, 600, 0) + frag)).duration_secs, 2.0);
  // All bits set stands for an unknown duration, so it must not turn into some 7 million seconds.
  EXPECT_FALSE(probe_bytes(ftyp("isom") + box("moov", mvhd(0, 600, 0xFFFFFFFF))).duration_secs);
  // A damaged track is dropped; the movie header before it stays.
  std::string broken = box("trak", box("tkhd", "") + be(100, 4) + "mdia");
  MediaInfo damaged = probe_bytes(ftyp("isom") + box("moov", mvhd(0, 600, 1200) + broken));
  EXPECT_EQ(damaged.duration_secs, 2.0);
}

TEST(Bmff, TagRules) {
  EXPECT_EQ(bmff::normalise("\xC2\xA9nam"), "nam");
  EXPECT_EQ(bmff::normalise("com.apple.quicktime.location.ISO6709"), "location_iso6709");
  EXPECT_EQ(bmff::normalise("com.apple.quicktime.camera.lens_model"), "camera_lens_model");
  EXPECT_EQ(bmff::normalise("creationDate"), "creation_date");
  EXPECT_EQ(bmff::normalise("com.apple.quicktime.make"), "make");
  // Zero for both values is taken as no location, since devices without a fix tend to write it.
  EXPECT_EQ(bmff::iso6709("+00.0000+000.0000/"), std::nullopt);
  EXPECT_EQ(bmff::iso6709("+48.85+002.35/"), std::make_pair(48.85, 2.35));
  EXPECT_EQ(bmff::iso6709("/+48.85+002.35"), std::nullopt);
  // Plain signed decimals only: no exponents, commas, spaces or second points.
  const std::pair<const char*, std::optional<std::pair<double, double>>> locations[] = {
      {"-33.8568+151.2153+005.000/", std::make_pair(-33.8568, 151.2153)},
      {"+48+002/", std::make_pair(48.0, 2.0)},
      {"+4.885e1+002.35/", std::nullopt},
      {"+48.85+2E0/", std::nullopt},
      {"+48,85+002.35/", std::nullopt},
      {"+48.85.1+002.35/", std::nullopt},
      {"+ 48.85+002.35/", std::nullopt},
      {"+48.85+0x2/", std::nullopt},
      {"+inf+002.35/", std::nullopt},
      {"+.+002.35/", std::nullopt},
  };
  for (const auto& [text, expected] : locations) EXPECT_EQ(bmff::iso6709(text), expected) << text;
  // Type 65 is a signed 8-bit integer, so FF has to be widened with its sign.
  auto v = bmff::value(65, io::Bytes(reinterpret_cast<const uint8_t*>("\xFF"), 1));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<int64_t>(v->v), -1);

  bmff::Moov moov;
  // The tags are given in file order, so the first make wins. A text of 200 characters is kept and
  // one of 300 is dropped whole, and the ISO number is read despite the spaces and the plus sign.
  moov.tags = {{"mystery", bmff::Val{std::string(300, 'a')}}, {"other_key", bmff::Val{std::string(200, 'b')}},
               {"make", bmff::Val{std::string("First")}},     {"make", bmff::Val{std::string("Second")}},
               {"iso", bmff::Val{std::string(" +400 ")}}};
  MediaInfo m;
  bmff::tags(moov, bmff::Family::Mp4, m, std::nullopt);
  EXPECT_FALSE(m.extra.count("mystery"));
  EXPECT_EQ(m.extra["other_key"].size(), 200u);
  EXPECT_EQ(m.camera_make, "First");
  EXPECT_EQ(m.iso, 400u);

  std::string xml = R"(<Device manufacturer="Sony" modelName="ILME-FX3"/><Lens modelName=" FE 24mm "/>)"
                    R"(<CreationDate value="2023-01-02T03:04:05+01:00"/><VideoFrame captureFps="25p"/>)";
  MediaInfo s;
  // A value set beforehand shows that the XML only fills gaps: the make stays, while the empty
  // model and lens are taken, the lens without its outer spaces.
  s.camera_make = "Tagged";
  bmff::sony_xml(xml, s);
  EXPECT_EQ(s.camera_make, "Tagged");
  EXPECT_EQ(s.camera_model, "ILME-FX3");
  EXPECT_EQ(s.lens, "FE 24mm");
  // 03:04:05 at +01:00 is 02:04:05 UTC.
  EXPECT_EQ(s.captured_at, 1672625045);
  EXPECT_EQ(s.extra["capture_fps"], "25p");
  EXPECT_EQ(bmff::xml_attr("<Device x=\"1\">", "Device", "y"), std::nullopt);
}

// Builds a picture whose primary item is 1, with its EXIF block as item 2. When associate is false
// the properties are tied to item 9, so the primary item has none. wide_ipma selects the version
// with 4-byte item numbers, and the matching 16-bit associations.
std::string heif(bool associate, bool wide_ipma) {
  std::string pitm = fullbox("pitm", 0, 0, be(1, 2));
  std::string infe = fullbox("infe", 2, 0, be(1, 2) + be(0, 2) + "hvc1" + "\0") +
                     fullbox("infe", 2, 0, be(2, 2) + be(0, 2) + "Exif" + "\0");
  std::string iinf = fullbox("iinf", 0, 0, be(2, 2) + infe);
  std::string ipco = box("ipco", fullbox("ispe", 0, 0, be(512, 4) + be(512, 4)) +
                                     fullbox("ispe", 0, 0, be(4032, 4) + be(3024, 4)) + box("irot", "\x01"));
  // The top bit only marks a property as essential, and the rest is its number counted from 1.
  // 0x82 is thus property 2, the 4032 x 3024 size, and 3 is the quarter turn. Both widths list the
  // same two.
  std::string assoc = wide_ipma ? be(0x8002, 2) + be(3, 2) : "\x82\x03";
  std::string ipma = fullbox("ipma", 0, wide_ipma ? 1 : 0, be(1, 4) + be(associate ? 1 : 9, 2) + "\x02" + assoc);
  Tiff t(true);
  int d = t.dir();
  t.ascii(d, 271, "HeifCam");
  // The EXIF item starts with a 4-byte offset to the TIFF header, zero here because the header
  // follows directly.
  std::string exif = be(0, 4) + t.bytes();
  std::string head_without_iloc = ftyp("heic", "mif1heic");
  // iloc version 1 with one item (the EXIF block), offset patched after layout.
  auto iloc = [&](uint64_t offset, uint16_t method) {
    // 0x44 sets the widths of offset and length to 4 bytes each, and the zero byte after it leaves
    // out the base offset and the index.
    return fullbox("iloc", 1, 0, std::string("\x44\x00", 2) + be(1, 2) + be(2, 2) + be(method, 2) + be(0, 2) + be(1, 2) +
                                     be(offset, 4) + be(exif.size(), 4));
  };
  std::string meta_body = hdlr("pict") + pitm + iinf + box("iprp", ipco + ipma);
  // The iloc box has the same length whatever offset it holds, so one built with zeros can be
  // measured first. The EXIF block then starts after ftyp, the meta box and the 8-byte header of
  // mdat.
  size_t meta_size = 8 + 4 + meta_body.size() + iloc(0, 0).size();
  uint64_t exif_at = head_without_iloc.size() + meta_size + 8;
  std::string meta = fullbox("meta", 0, 0, meta_body + iloc(exif_at, 0));
  return head_without_iloc + meta + box("mdat", exif);
}

TEST(Bmff, HeifItems) {
  MediaInfo a = probe_bytes(heif(true, false));
  EXPECT_EQ(a.format, "HEIF");
  // The stored picture is 4032 x 3024, and the quarter turn swaps the sides.
  EXPECT_EQ(a.width, 3024u);
  EXPECT_EQ(a.height, 4032u);
  EXPECT_EQ(a.camera_make, "HeifCam");
  MediaInfo b = probe_bytes(heif(false, false));
  EXPECT_EQ(b.width, 4032u);  // largest ispe, no turn
  MediaInfo c = probe_bytes(heif(true, true));
  EXPECT_EQ(c.width, 3024u);

  // Flag 1 makes the associations 16 bits wide even in version 0. 0x8003 without its top bit is
  // property 3.
  std::string ipma_wide = std::string("\0\0\0\x01", 4) + be(1, 4) + be(7, 2) + "\x01" + "\x80\x03";
  auto list = bmff::ipma_for(io::Bytes(reinterpret_cast<const uint8_t*>(ipma_wide.data()), ipma_wide.size()), 7);
  EXPECT_EQ(list, std::vector<uint16_t>{3});
  std::string iloc_m1 = std::string("\x01\0\0\0\x44\x00", 6) + be(1, 2) + be(2, 2) + be(1, 2) + be(0, 2) + be(1, 2) +
                        be(100, 4) + be(10, 4);
  auto bytes = io::Bytes(reinterpret_cast<const uint8_t*>(iloc_m1.data()), iloc_m1.size());
  EXPECT_EQ(bmff::iloc_find(bytes, 2), std::nullopt);
  // The method is the 2-byte value after the item number, so 11 is its low byte. With method 1 the
  // offset isn't a position in the file, so no place may be returned until this is cleared.
  iloc_m1[9 + 2] = 0;  // construction method 0
  EXPECT_EQ(bmff::iloc_find(bytes, 2), std::make_pair(uint64_t(100), uint64_t(10)));
  EXPECT_EQ(bmff::iloc_find(bytes, 3), std::nullopt);
  // Zero-sized fields and the largest counts: a bounded walk, not billions of steps.
  std::string hostile = std::string("\x02\0\0\0\x00\x00", 6) + be(0xFFFFFFFF, 4);
  // Each 10-byte entry claims 65,535 extents of no bytes at all, over 2.6 billion steps if each
  // were walked. Item 2 is absent, so the search has to get past the whole list.
  for (int i = 0; i < 40000; ++i) hostile += be(1, 4) + be(0, 2) + be(0, 2) + be(0xFFFF, 2);
  auto hb = io::Bytes(reinterpret_cast<const uint8_t*>(hostile.data()), hostile.size());
  EXPECT_EQ(bmff::iloc_find(hb, 2), std::nullopt);
  EXPECT_EQ(bmff::iloc_find(hb, 1), std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST(Bmff, CanonCr3) {
  Tiff t(true);
  int d = t.dir();
  t.ascii(d, 271, "Canon");
  t.ascii(d, 272, "Canon EOS R5");
  // Orientation 6 is a quarter turn, so the 6000 x 4000 picture must come out as 4000 x 6000.
  t.shorts(d, 274, {6});
  Tiff ex(true);
  int e = ex.dir();
  ex.shorts(e, 34855, {800});
  std::string cmt_uuid = std::string("\x85\xC0\xB6\x87\x82\x0F\x11\xE0\x81\x11\xF4\xCE\x46\x2B\x6A\x48", 16);
  // The camera tags are split over two TIFF blocks: CMT1 holds make, model and orientation, and
  // CMT2 the ISO value. Both must be read.
  std::string uuid = box("uuid", cmt_uuid + box("CMT1", t.bytes()) + box("CMT2", ex.bytes()));
  std::string v1 = trak(tkhd(0, 0), 1, 1, "vide", stsd(visual("CRAW", 6000, 4000)));
  // The small second picture must not replace the full-size one.
  std::string v2 = trak(tkhd(0, 0), 1, 1, "vide", stsd(visual("CRAW", 160, 120)));
  MediaInfo m = probe_bytes(ftyp("crx ") + box("moov", uuid + v1 + v2));
  EXPECT_EQ(m.format, "Canon CR3");
  EXPECT_EQ(m.camera_make, "Canon");
  EXPECT_EQ(m.camera_model, "Canon EOS R5");
  EXPECT_EQ(m.iso, 800u);
  EXPECT_EQ(m.width, 4000u);
  EXPECT_EQ(m.height, 6000u);
  // These tracks hold still pictures, so no video codec may be reported.
  EXPECT_FALSE(m.video_codec);
}

TEST(Bmff, BlackmagicRaw) {
  // Each item is a size that counts its own 8 header bytes, a 4-letter code and the value: 12 for
  // a 4-byte value and 10 for a 2-byte one. 0xFFF6 is read as signed, giving a tint of -10.
  std::string frame_items = be(12, 4) + "isoe" + be(800, 4) + be(12, 4) + "wkel" + be(5600, 4) + be(10, 4) + "wtin" +
                            be(0xFFF6, 2) + be(12, 4) + "aptr" + "f2.8";
  std::string frame = be(8 + frame_items.size(), 4) + "bmdf" + frame_items;
  std::string keys = fullbox("keys", 0, 0, be(3, 4) + box("mdta", "crop_size") + box("mdta", "braw_codec_bitrate") +
                                                box("mdta", "camera_id"));
  // Unlike the one in movie, this takes the type and locale words as part of the data, because the
  // value types differ here.
  auto item = [](uint32_t index, const std::string& data) {
    return be(8 + 8 + data.size(), 4) + be(index, 4) + box("data", data);
  };
  float fw = 3840, fh = 2160;
  uint32_t iw, ih;
  // The crop size is stored as floats, so their bits are copied into integers before being written
  // in big-endian order.
  std::memcpy(&iw, &fw, 4);
  std::memcpy(&ih, &fh, 4);
  // Type 70 is a pair of floats, 21 a signed integer and 1 text. The crop of 3840 x 2160 becomes
  // the reported size, and the track's 4096 x 2160 is kept as "encoded_size".
  std::string ilst = box("ilst", item(1, be(70, 4) + be(0, 4) + be(iw, 4) + be(ih, 4)) +
                                     item(2, be(21, 4) + be(0, 4) + be(uint32_t(-5), 4)) +
                                     item(3, be(1, 4) + be(0, 4) + "CAM-1"));
  std::string v = trak(tkhd(4096, 2160), 25, 25, "vide", stsd(visual("brst", 4096, 2160)) + stco(0));
  std::string moov = box("moov", v + box("meta", hdlr("mdta") + keys + ilst));
  std::string head = ftyp("qt  ") + moov;
  std::string file = head + box("mdat", frame);
  size_t at = file.find("stco");
  // As in movie, the offset points past the 8-byte header of mdat. The frame block there is where
  // the ISO, white balance and aperture values come from.
  file.replace(at + 12, 4, be(head.size() + 8, 4));
  MediaInfo m = probe_bytes(file, "braw");
  EXPECT_EQ(m.format, "Blackmagic RAW");
  EXPECT_EQ(m.video_codec, "Blackmagic RAW");
  EXPECT_EQ(m.extra["codec_fourcc"], "brst");
  EXPECT_EQ(m.width, 3840u);
  EXPECT_EQ(m.height, 2160u);
  EXPECT_EQ(m.extra["encoded_size"], "4096x2160");
  EXPECT_EQ(m.extra["bitrate"], "-5");
  // The camera's own id is present in the file and must be left out of the result.
  EXPECT_FALSE(m.extra.count("camera_id"));
  EXPECT_EQ(m.iso, 800u);
  EXPECT_EQ(m.extra["white_balance_kelvin"], "5600");
  EXPECT_EQ(m.extra["white_balance_tint"], "-10");
  EXPECT_EQ(m.extra["aperture"], "f2.8");
  // Named .mov, the sample entry's code still makes it Blackmagic RAW.
  EXPECT_EQ(probe_bytes(file, "mov").format, "Blackmagic RAW");
}

}  // namespace
}  // namespace kv::media

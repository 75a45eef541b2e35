/*
 * Builds small audio files as byte strings and checks the facts read back from them, either
 * through probe_bytes or by calling one parser directly. The local helpers write one layer each
 * and nest, as frames go into an ID3 tag and chunks into a RIFF file, so a test spells out only
 * the fields it is about. The tests share no state. Most expected durations are chosen so that a
 * wrong source, such as a byte count used in place of a stored frame count, would give a clearly
 * different number.
 */
#include "media/src/audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "media/tests/builders.h"
#include "media/tests/probe_util.h"
#include "media/tests/zone_guard.h"

namespace kv::media {
namespace KV_UNITY_ID {

using namespace test;

// Spreads the value over four bytes of 7 bits, so no size byte has its top bit set: 257 becomes 00
// 00 02 01. Only the low 28 bits survive.
std::string syncsafe(uint32_t v) {
  return std::string{char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}
// The size here is a plain big-endian number, while frame4 writes it syncsafe. The two differ from
// 128 upwards: 257 is 00 00 01 01 here and 00 00 02 01 there.
std::string frame3(std::string_view id, const std::string& content) { return std::string(id) + be(content.size(), 4) + zeros(2) + content; }
std::string frame4(std::string_view id, const std::string& content) { return std::string(id) + syncsafe(content.size()) + zeros(2) + content; }
// The size field counts the frames and padding but not the 10-byte header. Flags are only
// recorded: setting the footer bit doesn't add footer bytes to the result.
std::string id3(int version, const std::string& frames, uint8_t flags = 0, size_t pad = 0) {
  return "ID3" + std::string{char(version), 0, char(flags)} + syncsafe(frames.size() + pad) + frames + zeros(pad);
}

// Expects success even for bytes that hold no tag, and fills size only when the parser succeeded.
MediaInfo read_id3(const std::string& bytes, uint64_t* size = nullptr) {
  io::Src src = io::Src::from_bytes(bytes);
  MediaInfo info;
  auto r = audio::id3(src, 0, info);
  EXPECT_TRUE(r.ok());
  if (size && r.ok()) *size = *r;
  return info;
}

TEST(AudioTags, Id3) {
  // Encoding byte 1 means UTF-16 with a byte order mark, here little-endian. The explicit lengths
  // keep the embedded NULs, at which a plain literal would end.
  std::string utf16 = std::string("\x01\xFF\xFE", 3) + std::string("A\0r\0t\0", 6);
  // Encoding 0 is Latin-1, so the byte ED must come out as the two UTF-8 bytes C3 AD. TYER and
  // TDRC both feed "year", and the first one wins. The year literals are split after "\0" because
  // "\02020" would be read as the octal escape \020.
  MediaInfo a = read_id3(id3(3, frame3("TIT2", std::string("\0T\xEDtulo", 7)) + frame3("TPE1", utf16) +
                                    frame3("TYER", std::string("\0" "2020", 5)) + frame3("TDRC", std::string("\0" "2021", 5))));
  EXPECT_EQ(a.extra["title"], "T\xC3\xADtulo");
  EXPECT_EQ(a.extra["artist"], "Art");
  EXPECT_EQ(a.extra["year"], "2020");

  // The first byte is replaced by the encoding mark, which leaves 256 bytes of text, and those are
  // kept whole. The 2,000-byte album is left out altogether rather than cut. Flag 0x10 announces a
  // footer, whose 10 bytes count towards the returned size even though the input stops before
  // them.
  std::string long_title(257, 'x');
  long_title[0] = 3;  // UTF-8
  uint64_t size = 0;
  MediaInfo b = read_id3(id3(4, frame4("TIT2", long_title) + frame4("TALB", "\x03" + std::string(2000, 'y')), 0x10), &size);
  EXPECT_EQ(b.extra["title"].size(), 256u);
  EXPECT_FALSE(b.extra.count("album"));
  EXPECT_EQ(size, 10 + 10 + 257 + 10 + 2001 + 10u);  // header, frames, footer

  // Version 2 frames have a 3-letter name and a 3-byte size, with no flag bytes.
  MediaInfo v2 = read_id3(id3(2, "TT2" + be(6, 3) + std::string("\0Short", 6)));
  EXPECT_EQ(v2.extra["title"], "Short");
  // Starts at 1 so that a 0 afterwards shows it was written: bytes without a tag are a success of
  // length 0, not an error.
  uint64_t none = 1;
  read_id3("not a tag at all", &none);
  EXPECT_EQ(none, 0u);

  EXPECT_EQ(audio::pcm(16, false), "PCM 16-bit");
  EXPECT_EQ(audio::pcm(32, true), "PCM 32-bit float");
}

TEST(AudioTags, VorbisComments) {
  auto comment = [](const std::string& c) { return le(c.size(), 4) + c; };
  // The five entries cover a lower-case key, an empty key, an entry with no equals sign, a
  // repeated key and a key that is renamed. Keys match without regard to case, the first title
  // stays, and the two malformed entries are skipped without losing those after them.
  std::string block = le(6, 4) + "vendor" + le(5, 4) + comment("title=Lower") + comment("=nothing") + comment("TITLE") +
                      comment("TITLE=Second") + comment("Encoder=enc");
  MediaInfo m;
  audio::vorbis_comments(io::Bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size()), m);
  EXPECT_EQ(m.extra["title"], "Lower");
  EXPECT_EQ(m.extra["software"], "enc");
  // The vendor length claims almost 4 GiB with one byte behind it. Nothing is expected of the
  // result: the call only has to return without reading past the block.
  std::string hostile = le(0xFFFFFFFF, 4) + "x";
  audio::vorbis_comments(io::Bytes(reinterpret_cast<const uint8_t*>(hostile.data()), hostile.size()), m);
}

// An MPEG-1 Layer III frame of 128 kbit/s at 44.1 kHz (417 bytes, no padding), stereo.
std::string mp3_frame(const std::string& side_and_data = "") {
  std::string f = std::string("\xFF\xFB\x90\x00", 4) + side_and_data;
  // 144 x 128000 / 44100 is 417.96, cut to 417. The length must be exact, since a frame is
  // confirmed by finding the next one right behind it.
  f.resize(417, '\0');
  return f;
}

TEST(MpegAudio, FramesAndDurations) {
  // Stereo MPEG-1 frames carry 32 bytes of side information after the header, and the Xing mark
  // comes right after them. Flag 1 says that a frame count follows, here 1000.
  std::string xing = zeros(32) + "Xing" + be(1, 4) + be(1000, 4);
  // The header takes 10 bytes and the title frame 17, so this padding makes the tag exactly 4096
  // bytes and the first audio frame starts there.
  std::string tag = id3(3, frame3("TIT2", std::string("\0Tagged", 7)), 0, 4096 - 10 - 17);
  MediaInfo a = probe_bytes(tag + mp3_frame(xing) + mp3_frame() + mp3_frame());
  EXPECT_EQ(a.format, "MP3");
  EXPECT_EQ(a.audio_codec, "MP3");
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.audio_channels, 2u);
  // Only three frames are present, so about 26.12 seconds can come only from the stored count of
  // 1000.
  EXPECT_NEAR(*a.duration_secs, 1000 * 1152 / 44100.0, 1e-9);
  EXPECT_EQ(a.extra["vbr"], "true");
  EXPECT_EQ(a.extra["title"], "Tagged");
  // "Info" has the same layout as "Xing" but marks a constant bitrate, so the count is used and no
  // vbr flag is set.
  std::string info = zeros(32) + "Info" + be(1, 4) + be(1000, 4);
  MediaInfo b = probe_bytes(mp3_frame(info) + mp3_frame(), "mp3");
  EXPECT_NEAR(*b.duration_secs, 1000 * 1152 / 44100.0, 1e-9);
  EXPECT_FALSE(b.extra.count("vbr"));

  // Constant bitrate: from the size, less an ID3v1 tag at the end.
  std::string cbr;
  while (cbr.size() + 417 <= 1000000) cbr += mp3_frame();
  // 2,398 frames make 999,966 bytes, and zeros fill the rest. 1,000,000 x 8 / 128,000 is 62.5
  // seconds.
  cbr.resize(1000000, '\0');
  EXPECT_DOUBLE_EQ(*probe_bytes(cbr, "mp3").duration_secs, 62.5);
  std::string tagged = cbr;
  // Overwrites three bytes in place, so the file keeps its length and only the 128 bytes of the
  // tag drop out of the duration.
  tagged.replace(tagged.size() - 128, 3, "TAG");
  EXPECT_DOUBLE_EQ(*probe_bytes(tagged, "mp3").duration_secs, (1000000 - 128) * 8 / 128000.0);

  // A stray sync pattern whose successor is no frame is passed over.
  std::string stray = std::string("\xFF\xFB\x90\x00", 4) + zeros(500) + mp3_frame() + mp3_frame();
  MediaInfo c = probe_bytes(stray, "mp3");
  EXPECT_EQ(c.sample_rate, 44100u);
  // The 504 bytes are the false header and its zeros, so the duration has to count from the first
  // real frame, not from the start of the file.
  EXPECT_NEAR(*c.duration_secs, (stray.size() - 504) * 8 / 128000.0, 1e-9);

  // MPEG-2 Layer III, 22.05 kHz: 576 samples a frame.
  auto h = audio::mpeg_header(io::Bytes(reinterpret_cast<const uint8_t*>("\xFF\xF3\x80\xC0"), 4));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sample_rate, 22050u);
  EXPECT_TRUE(h->mono);
  // Mono MPEG-2 has only 9 bytes of side information, which puts the mark at offset 13 instead of
  // 36.
  std::string m2 = std::string("\xFF\xF3\x80\xC0", 4) + zeros(9) + "Xing" + be(1, 4) + be(100, 4);
  m2.resize(208, '\0');  // 72000 x 64 / 22050
  std::string next = std::string("\xFF\xF3\x80\xC0", 4) + zeros(204);
  MediaInfo mpeg2 = probe_bytes(m2 + next + next, "mp3");
  ASSERT_TRUE(mpeg2.duration_secs);
  EXPECT_NEAR(*mpeg2.duration_secs, 100 * 576 / 22050.0, 1e-9);
  EXPECT_EQ(mpeg2.audio_channels, 1u);
  // The high half of the third byte is bitrate index 15, which is not allowed, so the header must
  // be refused despite a good sync.
  EXPECT_FALSE(audio::mpeg_header(io::Bytes(reinterpret_cast<const uint8_t*>("\xFF\xFB\xF0\x00"), 4)));
}

TEST(MpegAudio, Adts) {
  // Sampling index 15 leaves the rate unset; channel configuration 2.
  MediaInfo a = probe_bytes(std::string("\xFF\xF1\x7C\x80\x00\x1F\xFC", 7), "aac");
  EXPECT_FALSE(a.sample_rate);
  EXPECT_EQ(a.audio_channels, 2u);
  // 0x50 is 01 0100 00 in bits: the middle four give sampling index 4, which is 44,100 Hz. In 0x7C
  // above, the same four bits are all set.
  MediaInfo b = probe_bytes(std::string("\xFF\xF1\x50\x80\x00\x1F\xFC", 7), "aac");
  EXPECT_EQ(b.sample_rate, 44100u);
}

// Writes the 16-byte form of the chunk body. Longer forms are made by appending to it.
std::string fmt(uint16_t tag, uint16_t ch, uint32_t rate, uint32_t byte_rate, uint16_t align, uint16_t bits) {
  return le(tag, 2) + le(ch, 2) + le(rate, 4) + le(byte_rate, 4) + le(align, 2) + le(bits, 2);
}
// The size counts the 4 bytes of "WAVE" as well as the chunks.
std::string riff(std::string_view magic, const std::string& chunks) { return std::string(magic) + le(4 + chunks.size(), 4) + "WAVE" + chunks; }
// The resizes pad the texts to their fixed widths, so the date lands at 320, the time at 330 and
// the sample count at 338, where wav reads them.
std::string bext(uint64_t time_ref) {
  std::string b = "Description";
  b.resize(256, '\0');
  std::string orig = "Recorder";
  orig.resize(32, '\0');
  b += orig + zeros(32) + "2024-03-10" + "12:00:00" + le(time_ref, 8);
  b.resize(602, '\0');
  return chunk("bext", b);
}

TEST(Wav, ChunksAndFacts) {
  MediaInfo pcm = probe_bytes(riff("RIFF", chunk("fmt ", fmt(1, 2, 48000, 192000, 4, 16)) + "data" + le(1920000, 4) +
                                               zeros(1920000)));
  EXPECT_EQ(pcm.format, "WAV");
  EXPECT_EQ(pcm.audio_codec, "PCM 16-bit");
  EXPECT_EQ(pcm.duration_secs, 10.0);

  // 16 + 2 + 2 + 4 = 24 bytes come before the subformat. It begins with 3, so float must be
  // reported although the outer tag is 0xFFFE.
  std::string ext = fmt(0xFFFE, 2, 48000, 384000, 8, 32) + le(22, 2) + le(32, 2) + le(3, 4) + "\x03\x00" + zeros(14);
  EXPECT_EQ(probe_bytes(riff("RIFF", chunk("fmt ", ext))).audio_codec, "PCM 32-bit float");

  // The second 64-bit field is the data size. 96,000 bytes at 96,000 a second give 1.0, whereas
  // the 200,000 bytes present would give about 2.08. The bext chunk must not change the RF64
  // format name.
  std::string ds64 = chunk("ds64", le(0, 8) + le(96000, 8) + le(0, 8) + le(0, 4));
  std::string rf = riff("RF64", ds64 + chunk("fmt ", fmt(1, 1, 48000, 96000, 2, 16)) + bext(0) + "data" +
                                    le(0xFFFFFFFF, 4) + zeros(200000));
  MediaInfo r = probe_bytes(rf);
  EXPECT_EQ(r.format, "RF64");
  EXPECT_EQ(r.duration_secs, 1.0);
  EXPECT_EQ(r.extra["description"], "Description");

  // 441,000 samples at 44,100 Hz are 10 seconds, while the 100 data bytes would give 0.00625. The
  // PCM case below turns this round: its fact count of 1 must be ignored.
  MediaInfo mp3 = probe_bytes(riff("RIFF", chunk("fmt ", fmt(0x55, 2, 44100, 16000, 1, 0)) + chunk("fact", le(441000, 4)) +
                                               chunk("data", zeros(100))));
  EXPECT_EQ(mp3.audio_codec, "MP3");
  EXPECT_EQ(mp3.duration_secs, 10.0);
  MediaInfo pcm_fact = probe_bytes(riff("RIFF", chunk("fmt ", fmt(1, 1, 8000, 16000, 2, 16)) + chunk("fact", le(1, 4)) +
                                                    chunk("data", zeros(16000))));
  EXPECT_EQ(pcm_fact.duration_secs, 1.0);
  EXPECT_EQ(probe_bytes(riff("RIFF", chunk("fmt ", fmt(0x161, 2, 44100, 0, 0, 16)))).audio_codec, "WAV format 0x0161");

  std::string info = chunk("LIST", "INFO" + chunk("INAM", "List title") + chunk("IART", "List artist"));
  MediaInfo listed = probe_bytes(riff("RIFF", info + chunk("fmt ", fmt(1, 1, 8000, 16000, 2, 16))));
  EXPECT_EQ(listed.extra["title"], "List title");
  EXPECT_EQ(listed.extra["artist"], "List artist");
}

TEST(Wav, APcmHeaderThatCantHoldWhatItClaimsDescribesNothing) {
  // Without a codec, the case expects the header to be refused, which must also drop the channels
  // and sample rate but leave the format name. The 128-bit float would fit the block size with its
  // 32 bytes, so it fails only on the limit per sample.
  struct Case {
    const char* what;
    std::string fmt;
    std::optional<std::string> codec;
    std::optional<uint32_t> channels;
  } cases[] = {
      {"65,535 channels of 65,535 bits", fmt(1, 65535, 48000, 0, 65535, 65535), std::nullopt, std::nullopt},
      {"65,535 channels of 16 bits", fmt(1, 65535, 48000, 0, 65535, 16), std::nullopt, std::nullopt},
      {"float of 128 bits", fmt(3, 2, 48000, 0, 32, 128), std::nullopt, std::nullopt},
      {"no bits", fmt(1, 2, 48000, 0, 4, 0), std::nullopt, std::nullopt},
      {"32,767 channels of 16 bits", fmt(1, 32767, 8000, 0, 65534, 16), "PCM 16-bit", 32767},
      {"64-bit float", fmt(3, 2, 48000, 768000, 16, 64), "PCM 64-bit float", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaInfo m = probe_bytes(riff("RIFF", chunk("fmt ", c.fmt) + chunk("data", zeros(64))));
    EXPECT_EQ(m.format, "WAV");
    EXPECT_EQ(m.audio_codec, c.codec);
    EXPECT_EQ(m.audio_channels, c.channels);
    if (!c.codec) {
      EXPECT_FALSE(m.sample_rate);
    }
  }
}

TEST(Wav, BroadcastTimecodes) {
  // The date and time in bext carry no zone, so the expected capture time holds only while the
  // local zone is fixed to UTC.
  ZoneGuard zone("UTC0");
  struct Case {
    std::string ixml;
    const char* timecode;
  };
  const Case cases[] = {
      {"", "01:00:00"},
      {"<BWFXML><TIMECODE_RATE>25/1</TIMECODE_RATE></BWFXML>", "01:00:00:00"},
      {"<BWFXML><TIMECODE_RATE>30000/1001</TIMECODE_RATE><TIMECODE_FLAG>DF</TIMECODE_FLAG></BWFXML>", "01:00:00;00"},
  };
  for (const Case& c : cases) {
    // 172,800,000 samples at 48,000 Hz are exactly one hour. At 30000/1001 that is 107,892 frames,
    // which drop-frame counting labels 01:00:00;00. The iXML chunk follows bext, so the timecode
    // can't be settled while the chunks are being walked.
    std::string chunks = chunk("fmt ", fmt(1, 2, 48000, 192000, 4, 16)) + bext(172800000);
    if (!c.ixml.empty()) chunks += chunk("iXML", c.ixml);
    MediaInfo m = probe_bytes(riff("RIFF", chunks));
    EXPECT_EQ(m.format, "Broadcast WAV");
    EXPECT_EQ(m.extra["timecode"], c.timecode) << c.ixml;
    EXPECT_EQ(m.captured_at, 1710072000);
    EXPECT_EQ(m.extra["originator"], "Recorder");
  }
  // Entities must be decoded exactly once: the scene's "&amp;lt;" becomes "&lt;" and must not go
  // on to become "<".
  std::string ixml = "<BWFXML><PROJECT>Film</PROJECT><NOTE>Take 2 &amp; 3</NOTE><TRACK><NAME>Boom</NAME></TRACK>"
                     "<TRACK><NAME>Lav</NAME></TRACK><SCENE>&amp;lt;</SCENE></BWFXML>";
  MediaInfo m = probe_bytes(riff("RIFF", chunk("iXML", ixml)));
  EXPECT_EQ(m.extra["project"], "Film");
  EXPECT_EQ(m.extra["note"], "Take 2 & 3");
  EXPECT_EQ(m.extra["scene"], "&lt;");
  EXPECT_EQ(m.extra["tracks"], "Boom, Lav");
}

std::string comm(uint16_t ch, uint32_t frames, uint16_t bits, std::string rate80, std::string compression = "") {
  return bchunk("COMM", be(ch, 2) + be(frames, 4) + be(bits, 2) + rate80 + compression);
}
// An 80-bit float: exponent 0x400E less the bias 16383 is 15, and the mantissa's top 16 bits,
// 0xAC44, are 44100. The explicit length keeps the trailing zeros.
const std::string k44100 = std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);

TEST(AudioFiles, Aiff) {
  std::string body = "AIFF" + comm(2, 441000, 16, k44100) + bchunk("NAME", "Aiff name");
  MediaInfo a = probe_bytes("FORM" + be(body.size(), 4) + body);
  EXPECT_EQ(a.format, "AIFF");
  EXPECT_EQ(a.audio_codec, "PCM 16-bit");
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.duration_secs, 10.0);
  EXPECT_EQ(a.extra["title"], "Aiff name");
  // "sowt" takes its sample size from the header, whereas "fl32" below means 32-bit float even
  // though its header says 16.
  std::string sowt = "AIFC" + comm(2, 100, 24, k44100, "sowt" + std::string("\0", 1));
  EXPECT_EQ(probe_bytes("FORM" + be(sowt.size(), 4) + sowt).audio_codec, "PCM 24-bit");
  std::string fl32 = "AIFC" + comm(2, 100, 16, k44100, "fl32");
  MediaInfo f = probe_bytes("FORM" + be(fl32.size(), 4) + fl32);
  EXPECT_EQ(f.format, "AIFF-C");
  EXPECT_EQ(f.audio_codec, "PCM 32-bit float");
}

// The size is given apart from the data so that a test can state one that doesn't match, such as
// -1 for data that runs to the end of the file.
std::string caf_chunk(std::string_view type, int64_t size, const std::string& data) {
  return std::string(type) + be(uint64_t(size), 8) + data;
}
std::string desc(double rate, std::string_view id, uint32_t flags, uint32_t bpp, uint32_t fpp, uint32_t ch, uint32_t bits) {
  uint64_t b;
  // Copies the bits of the double into an integer, so that be can write them in big-endian order.
  std::memcpy(&b, &rate, 8);
  return caf_chunk("desc", 32, be(b, 8) + std::string(id) + be(flags, 4) + be(bpp, 4) + be(fpp, 4) + be(ch, 4) + be(bits, 4));
}

TEST(AudioFiles, Caf) {
  std::string head = "caff" + be(1, 2) + be(0, 2);
  std::string d = desc(48000, "lpcm", 1, 8, 1, 2, 32);
  // The data chunk starts with a 4-byte field that isn't audio. The other 384,000 bytes at 8 per
  // frame are 48,000 frames, one second.
  MediaInfo a = probe_bytes(head + d + caf_chunk("data", 384004, zeros(384004)));
  EXPECT_EQ(a.format, "Core Audio");
  EXPECT_EQ(a.audio_codec, "PCM 32-bit float");
  EXPECT_EQ(a.duration_secs, 1.0);
  // The packet table counts 24,000 frames, and that beats the one second the data size suggests.
  MediaInfo b = probe_bytes(head + d + caf_chunk("pakt", 24, be(0, 8) + be(24000, 8) + zeros(8)) +
                            caf_chunk("data", 384004, zeros(384004)));
  EXPECT_EQ(b.duration_secs, 0.5);
  MediaInfo c = probe_bytes(head + d + caf_chunk("data", -1, zeros(4 + 48000 * 8)));
  EXPECT_EQ(c.duration_secs, 1.0);
  // The chunk promises 32 bytes and holds 10: the format must still be reported, with the codec
  // left unset.
  MediaInfo cut = probe_bytes(head + caf_chunk("desc", 32, zeros(10)));
  EXPECT_EQ(cut.format, "Core Audio");
  EXPECT_FALSE(cut.audio_codec);
}

TEST(AudioFiles, FlacBehindId3) {
  // Packs the 20-bit rate, channels less one in 3 bits, bits per sample less one in 5 and a 36-bit
  // sample count. 192,000 samples at 96,000 Hz are 2 seconds.
  uint64_t v = uint64_t(96000) << 44 | uint64_t(1) << 41 | uint64_t(23) << 36 | 192000;
  std::string streaminfo = zeros(10) + be(v, 8) + zeros(16);
  std::string flac = "fLaC" + std::string("\x80", 1) + be(34, 3) + streaminfo;
  std::string tag = id3(3, frame3("TIT2", std::string("\0Id3 title", 10)), 0, 2048 - 10 - 20);
  MediaInfo m = probe_bytes(tag + flac, "flac");
  EXPECT_EQ(m.format, "FLAC");
  EXPECT_EQ(m.sample_rate, 96000u);
  EXPECT_EQ(m.audio_channels, 2u);
  EXPECT_EQ(m.extra["bit_depth"], "24");
  EXPECT_EQ(m.duration_secs, 2.0);
  EXPECT_EQ(m.extra["title"], "Id3 title");
}

// Writes a page with a single segment, so the packet must be at most 255 bytes long. The serial,
// sequence and checksum fields stay zero.
std::string ogg_page(const std::string& packet, uint64_t granule) {
  return "OggS" + std::string("\0\x02", 2) + le(granule, 8) + zeros(12) + std::string(1, '\x01') +
         std::string(1, char(packet.size())) + packet;
}

TEST(AudioFiles, Ogg) {
  // The 312 samples to skip at the start come off the last granule: (480312 - 312) / 48000 = 10.
  // Opus granules count at 48 kHz whatever input rate the header states, and that stated rate is
  // what gets reported.
  std::string opus_head = "OpusHead" + std::string("\x01\x02", 2) + le(312, 2) + le(44100, 4) + zeros(3);
  MediaInfo a = probe_bytes(ogg_page(opus_head, 0) + ogg_page("data", 480312));
  EXPECT_EQ(a.format, "Opus");
  EXPECT_EQ(a.audio_channels, 2u);
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.duration_secs, 10.0);
  std::string vorbis = std::string("\x01vorbis", 7) + le(0, 4) + "\x02" + le(44100, 4) + zeros(16);
  // The filler holds no page mark, so there is no later granule to take a duration from, and it
  // must stay unset.
  std::string tail(70000, 'x');
  MediaInfo b = probe_bytes(ogg_page(vorbis, 0) + tail);
  EXPECT_EQ(b.audio_codec, "Vorbis");
  EXPECT_FALSE(b.duration_secs);
  MediaInfo t = probe_bytes(ogg_page(std::string("\x80theora", 7) + zeros(20), 0));
  EXPECT_EQ(t.video_codec, "Theora");
  EXPECT_FALSE(t.audio_codec);
  EXPECT_EQ(probe_bytes(ogg_page(std::string("\x7F" "FLAC", 5), 0)).audio_codec, "FLAC");
}

}  // namespace
}  // namespace kv::media

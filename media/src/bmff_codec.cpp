/*
 * Names the codecs of sample entries. video_codec() works from the four-character code alone,
 * while audio() also reads channels, rate and bit depth from the entry's fixed fields. For mp4a
 * the code does not settle the codec, so audio() finds the esds box with slice_boxes() and lets
 * esds() extract the object types. Everything here works on bytes already in memory, and positions
 * are tested against the slice before reading.
 */
#include <cmath>
#include <cstring>

#include "media/src/audio.h"
#include "media/src/bmff.h"

namespace kv::media::bmff {
namespace {

using io::fourcc;

bool alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Skips a descriptor's 1 to 4 size bytes.
size_t skip_size(io::Bytes b, size_t p) {
  // The high bit of a size byte says that another follows, so 80 80 80 22 takes four bytes. The
  // size itself is not used; the caller just needs the position behind it, which may be the end of
  // the slice.
  for (int i = 0; i < 4 && p < b.size(); ++i) {
    if (!(b[p++] & 0x80)) break;
  }
  return p;
}

}  // namespace

// Accepts "br" followed by two ASCII letters or digits, whichever they are.
bool is_braw_fourcc(uint32_t code) {
  return (code >> 24) == 'b' && ((code >> 16) & 0xFF) == 'r' && alnum((code >> 8) & 0xFF) && alnum(code & 0xFF);
}

// Tries exact codes first, then three-letter prefixes, then the Blackmagic pattern. A code that
// matches none is reported as its own four characters.
std::string video_codec(uint32_t code) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"avc1", "H.264"}, {"avc2", "H.264"}, {"avc3", "H.264"}, {"avc4", "H.264"},
      {"hvc1", "HEVC"}, {"hev1", "HEVC"}, {"av01", "AV1"}, {"vp08", "VP8"}, {"vp09", "VP9"},
      {"dva1", "H.264 (Dolby Vision)"}, {"dvav", "H.264 (Dolby Vision)"},
      {"dvh1", "HEVC (Dolby Vision)"}, {"dvhe", "HEVC (Dolby Vision)"},
      {"apco", "Apple ProRes 422 Proxy"}, {"apcs", "Apple ProRes 422 LT"}, {"apcn", "Apple ProRes 422"},
      {"apch", "Apple ProRes 422 HQ"}, {"ap4h", "Apple ProRes 4444"}, {"ap4x", "Apple ProRes 4444 XQ"},
      {"aprn", "Apple ProRes RAW"}, {"aprh", "Apple ProRes RAW HQ"},
      {"AVd1", "Avid DNxHD"}, {"AVdn", "Avid DNxHD"}, {"AVdh", "Avid DNxHR"},
      {"CFHD", "GoPro CineForm"}, {"CRAW", "Canon RAW"},
      {"jpeg", "Motion JPEG"}, {"mjpa", "Motion JPEG"}, {"mjpb", "Motion JPEG"}, {"AVDJ", "Motion JPEG"},
      {"dvc ", "DV"}, {"dvcp", "DV"}, {"dv5n", "DV"}, {"dv5p", "DV"}, {"dvpp", "DV"},
      {"dvh2", "DVCPRO HD"}, {"dvh3", "DVCPRO HD"}, {"dvh5", "DVCPRO HD"}, {"dvh6", "DVCPRO HD"},
      {"dvhp", "DVCPRO HD"}, {"dvhq", "DVCPRO HD"},
      {"mx3n", "IMX"}, {"mx3p", "IMX"}, {"mx4n", "IMX"}, {"mx4p", "IMX"}, {"mx5n", "IMX"}, {"mx5p", "IMX"},
      {"mp4v", "MPEG-4 Visual"}, {"h263", "H.263"}, {"s263", "H.263"}, {"SVQ3", "Sorenson Video 3"},
      {"cvid", "Cinepak"}, {"png ", "PNG"}, {"rle ", "Animation"},
      {"hap1", "HAP"}, {"hap5", "HAP"}, {"hapa", "HAP"}, {"hapm", "HAP"}, {"hapy", "HAP"},
      {"2vuy", "Uncompressed YUV"}, {"yuv2", "Uncompressed YUV"}, {"v210", "Uncompressed YUV"},
      {"v216", "Uncompressed YUV"}, {"v308", "Uncompressed YUV"}, {"v408", "Uncompressed YUV"},
      {"v410", "Uncompressed YUV"}, {"raw ", "Uncompressed RGB"},
      {"r210", "Uncompressed RGB 10-bit"}, {"R10g", "Uncompressed RGB 10-bit"}, {"R10k", "Uncompressed RGB 10-bit"},
      {"AVin", "AVC-Intra"}};
  for (const auto& [c, name] : kTable) {
    // The uint8_t casts stop a signed char from spreading its sign into the higher bytes.
    if ((uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint8_t(c[3])) == code) {
      return name;
    }
  }
  // Dropping the last byte lets one test cover a family: xd5b and xd5c both reduce to xd5.
  uint32_t prefix = code >> 8;
  auto p3 = [](const char* s) { return uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]); };
  if (prefix == p3("xd5") || prefix == p3("xdv")) return "XDCAM (MPEG-2)";
  if (prefix == p3("ai1") || prefix == p3("ai5")) return "AVC-Intra";
  if (is_braw_fourcc(code)) return "Blackmagic RAW";
  return io::fourcc_str(code);
}

// Offsets count from the start of s and sizes include the 8-byte header, so a payload is (p + 8,
// size - 8); the lower limit of 8 keeps that from going negative. Unlike in atoms(), sizes 0 and 1
// have no special meaning and end the list.
std::vector<std::tuple<size_t, size_t, uint32_t>> slice_boxes(io::Bytes s, size_t from, size_t max) {
  std::vector<std::tuple<size_t, size_t, uint32_t>> out;
  size_t p = from;
  while (out.size() < max && io::has(s, p, 8)) {
    uint32_t size = io::be32(s, p);
    if (size < 8 || !io::has(s, p, size)) break;
    out.emplace_back(p, size, io::be32(s, p + 4));
    p += size;
  }
  return out;
}

// Takes the box payload: 4 bytes of version and flags, then descriptor tag 3 wrapping tag 4, which
// wraps tag 5. Without tags 3 and 4 in place there is no result; without tag 5 the object type is
// still returned.
std::optional<Descriptor> esds(io::Bytes b) {
  if (b.size() <= 5 || b[4] != 3) return std::nullopt;
  size_t p = skip_size(b, 5);
  p += 2;  // ES id
  if (p >= b.size()) return std::nullopt;
  uint8_t f = b[p++];
  // The flag bits announce optional fields in this order: 2 bytes, a length-prefixed string, 2
  // bytes. Each one present must be stepped over to land on tag 4.
  if (f & 0x80) p += 2;
  if (f & 0x40) {
    if (p >= b.size()) return std::nullopt;
    p += 1 + size_t(b[p]);
  }
  if (f & 0x20) p += 2;
  if (p >= b.size() || b[p] != 4) return std::nullopt;
  p = skip_size(b, p + 1);
  if (p >= b.size()) return std::nullopt;
  Descriptor d;
  size_t config = p;
  d.object_type = b[p];
  // Tag 4 has 13 fixed bytes: object type, stream type, a 3-byte buffer size and two 4-byte bit
  // rates. The decoder configuration follows.
  size_t q = config + 13;
  if (q < b.size() && b[q] == 5) {
    q = skip_size(b, q + 1);
    if (q < b.size()) {
      // The type is the top 5 bits: 0x12 >> 3 gives 2.
      uint8_t aot = b[q] >> 3;
      // Object type 31 escapes to 32 plus the next 6 bits.
      if (aot == 31) {
        if (q + 1 < b.size()) {
          // F9 40 gives 31 in the top bits, then 001 and 010 joined as 10, so the type is 42.
          aot = uint8_t(32 + (((b[q] & 0x07) << 3) | (b[q + 1] >> 5)));
        } else {
          aot = 0;
        }
      }
      d.audio_object_type = aot;
    }
  }
  return d;
}

// Reads the fixed fields by entry version, then names the codec. An entry too short for its
// version gives no result, whatever its code.
std::optional<Audio> audio(const Track& t) {
  io::Bytes e = t.entry();
  if (e.size() < 36) return std::nullopt;
  uint16_t version = io::be16(e, 16);
  uint32_t channels, bits, rate;
  bool is_float = false;
  size_t children;
  // Version 2 has wider fields: a 64-bit floating-point rate at 40, channels at 48, bits at 56 and
  // flags ending at 63, which explains the 64-byte minimum.
  if (version == 2) {
    if (e.size() < 64) return std::nullopt;
    uint64_t raw = io::be64(e, 40);
    double r;
    std::memcpy(&r, &raw, 8);
    // NaN, infinities and out-of-range values become 0 before the cast, which leads to the
    // timescale fallback below.
    rate = std::isfinite(r) && r > 0 && r < 10000000 ? uint32_t(std::round(r)) : 0;
    channels = io::be32(e, 48);
    bits = io::be32(e, 56);
    is_float = e[63] & 1;
    children = 72;
  } else {
    channels = io::be16(e, 24);
    bits = io::be16(e, 26);
    // The rate is 16.16 fixed point, so 0xBB800000 >> 16 is 48000. Rates above 65535 do not fit
    // this field.
    rate = io::be32(e, 32) >> 16;
    // Version 1 adds 16 bytes before the child boxes, 36 + 16 = 52.
    children = version == 1 ? 52 : 36;
  }
  // Audio tracks commonly use the sample rate as their timescale, so it stands in for a missing
  // rate if it lies in a plausible range.
  if (rate == 0 && t.media_timescale >= 8000 && t.media_timescale <= 768000) rate = t.media_timescale;
  uint32_t code = t.code();
  // The array parameter accepts just four-character literals, checked when compiling.
  auto is = [&](const char (&s)[5]) { return code == fourcc(s); };
  std::string name;
  // The second form is "ms" followed by the number 0x0055; it holds a zero byte, so it is
  // assembled by hand.
  if (is(".mp3") || code == (uint32_t('m') << 24 | uint32_t('s') << 16 | 0x0055)) name = "MP3";
  else if (is("Opus")) name = "Opus";
  else if (is("ac-3") || is("sac3")) name = "AC-3";
  else if (is("ac-4")) name = "AC-4";
  else if (is("ec-3")) name = "E-AC-3";
  else if (is("alac")) name = "Apple Lossless";
  else if (is("alaw")) name = "A-law";
  else if (is("ulaw")) name = "\xC2\xB5-law";
  else if (is("dtsc") || is("dtse") || is("dtsh") || is("dtsl")) name = "DTS";
  else if (is("fLaC")) name = "FLAC";
  else if (is("mlpa")) name = "Dolby TrueHD";
  else if (is("samr")) name = "AMR";
  else if (is("sawb")) name = "AMR-WB";
  else if (is("ima4")) name = "IMA ADPCM";
  else if (is("in24")) name = audio::pcm(24, false);
  else if (is("in32")) name = audio::pcm(32, false);
  else if (is("ipcm")) name = audio::pcm(bits, false);
  else if (is("fl32")) name = audio::pcm(32, true);
  else if (is("fl64")) name = audio::pcm(64, true);
  else if (is("fpcm")) name = audio::pcm(bits, true);
  else if (is("lpcm") || is("NONE") || is("raw ") || is("sowt") || is("twos")) name = audio::pcm(bits, is_float);
  else if (is("mp4a")) {
    std::optional<Descriptor> found;
    // The esds box may be a direct child or lie inside a wave box; the first one that parses is
    // taken.
    for (auto [p, size, type] : slice_boxes(e, children, 64)) {
        if (found) break;
        if (type == fourcc("esds")) {
          found = esds(e.subspan(p + 8, size - 8));
        } else if (type == fourcc("wave") && size >= 12) {
          // The subspan keeps the wave box's own header, so its children start at 8 and their
          // offsets count from inner.
          io::Bytes inner = e.subspan(p, size);
          for (auto [ip, isize, itype] : slice_boxes(inner, 8, 64)) {
            if (itype == fourcc("esds")) {
              found = esds(inner.subspan(ip + 8, isize - 8));
              if (found) break;
            }
          }
        }
    }
    name = "AAC";
    if (found) {
      // These object types mean MP3 inside mp4a, so the AAC variants are not considered.
      if (found->object_type == 0x69 || found->object_type == 0x6B) {
        name = "MP3";
      } else {
        switch (found->audio_object_type) {
          case 5: name = "HE-AAC"; break;
          case 23: name = "AAC-LD"; break;
          case 29: name = "HE-AAC v2"; break;
          case 39: name = "AAC-ELD"; break;
          case 42: name = "xHE-AAC"; break;
          // Also covers 0, when no configuration was found.
          default: name = "AAC";
        }
      }
    }
  } else {
    name = io::fourcc_str(code);
  }
  // Values go out as read, so the rate may be 0 and the channel count implausible; fill() filters
  // both.
  return Audio{name, channels, rate};
}

}  // namespace kv::media::bmff

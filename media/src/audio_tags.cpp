/*
 * Turns ID3v2 tags, Vorbis comments and simple XML elements into text, and names PCM and WAV
 * codecs, for the container readers. The tag readers map the names they know to shared keys such
 * as "title" and "artist" and store the values in info.extra, passing over the rest. Sizes read
 * from the file are checked against the limits or the bytes at hand before they are used. id3
 * reads from the source and can fail, while vorbis_comments works on a block already in memory and
 * just stops where it is cut off.
 */
#include <cstdio>

#include "core/src/unicode.h"
#include "media/src/audio.h"

namespace kv::media::audio {
namespace {

// Joins four bytes of seven bits each, highest first: 00 00 02 01 gives 2 * 128 + 1 = 257. The
// caller must supply all four bytes.
uint32_t syncsafe(io::Bytes b, size_t at) {
  return uint32_t(b[at] & 0x7F) << 21 | uint32_t(b[at + 1] & 0x7F) << 14 | uint32_t(b[at + 2] & 0x7F) << 7 |
         uint32_t(b[at + 3] & 0x7F);
}

// Version 2.2 uses three-letter ids and later versions four, so both forms lead to the same key. A
// null result tells id3 to skip the frame.
const char* id3_key(std::string_view id) {
  if (id == "TIT2" || id == "TT2") return "title";
  if (id == "TPE1" || id == "TP1") return "artist";
  if (id == "TALB" || id == "TAL") return "album";
  if (id == "TYER" || id == "TDRC" || id == "TYE") return "year";
  if (id == "TENC" || id == "TSSE" || id == "TEN" || id == "TSS") return "software";
  return nullptr;
}

}  // namespace

std::string pcm(uint32_t bits, bool is_float) {
  return "PCM " + std::to_string(bits) + "-bit" + (is_float ? " float" : "");
}

std::string wav_format_name(uint16_t tag) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", tag);
  return std::string("WAV format 0x") + buf;
}

// The first byte names the encoding: 0 is Latin-1, 1 is UTF-16 with a byte order mark, 2 is
// big-endian UTF-16 without one, and the rest is read as plain text.
std::optional<std::string> id3_text(io::Bytes c) {
  if (c.empty()) return std::nullopt;
  io::Bytes t = c.subspan(1);
  switch (c[0]) {
    case 0: {
      std::string out;
      for (uint8_t b : t) {
        if (b == 0) break;
        // A Latin-1 byte equals its code point, so E9 is written as the two UTF-8 bytes C3 A9.
        unicode::append_utf8(out, b);
      }
      std::string trimmed(unicode::trim(out));
      if (trimmed.empty()) return std::nullopt;
      return trimmed;
    }
    case 1:
      if (t.size() >= 2 && t[0] == 0xFF && t[1] == 0xFE) return io::utf16(t.subspan(2), true);
      if (t.size() >= 2 && t[0] == 0xFE && t[1] == 0xFF) return io::utf16(t.subspan(2), false);
      // Without a mark the text is taken as little-endian.
      return io::utf16(t, true);
    case 2:
      return io::utf16(t, false);
    default:
      return io::text(t);
  }
}

Result<uint64_t> id3(io::Src& src, uint64_t offset, MediaInfo& info) {
  KV_TRY(std::vector<uint8_t> hv, src.vec(offset, 10));
  if (hv.size() < 10) return io::eof();
  io::Bytes h(hv.data(), hv.size());
  if (!io::eq(h, 0, "ID3")) return uint64_t(0);
  uint8_t version = h[3], flags = h[5];
  uint32_t size = syncsafe(h, 6);
  uint64_t frames = io::add_sat(offset, 10);
  uint64_t end = io::add_sat(frames, size);
  // The stored size leaves out the 10-byte header and the optional 10-byte footer, but callers
  // need the full length to step over the tag.
  uint64_t total = uint64_t(size) + 10 + ((flags & 0x10) ? 10 : 0);
  if ((flags & 0x40) && version > 2) {
    KV_TRY(io::Bytes x, src.read(frames, 4));
    if (x.size() < 4) {
      frames = io::add_sat(frames, 4);
    } else if (version == 4) {
      // Version 4 counts the size field within the extended header; version 3 doesn't, so 4 is
      // added below.
      frames = io::add_sat(frames, syncsafe(x, 0));
    } else {
      frames = io::add_sat(frames, io::add_sat(4, io::be32(x, 0)));
    }
  }
  size_t header = version == 2 ? 6 : 10;
  uint64_t p = frames;
  for (int i = 0; i < 256 && io::add_sat(p, header) <= end; ++i) {
    KV_TRY(std::vector<uint8_t> fv, src.vec(p, header));
    if (fv.size() < header) return io::eof();
    io::Bytes f(fv.data(), fv.size());
    // Frame ids never start with a zero byte, so this is the padding after the last frame.
    if (f[0] == 0) break;
    std::string id(reinterpret_cast<const char*>(f.data()), version == 2 ? 3 : 4);
    uint32_t fsize;
    if (version == 2) {
      fsize = uint32_t(f[3]) << 16 | uint32_t(f[4]) << 8 | f[5];
    } else if (version == 4) {
      fsize = syncsafe(f, 4);
    } else {
      fsize = io::be32(f, 4);
    }
    const char* key = id3_key(id);
    // A useful frame has the encoding byte and at least one byte of text. Others aren't read, but
    // p still moves past them.
    if (key && fsize >= 2 && fsize <= 1024) {
      KV_TRY(io::Bytes content, src.read(io::add_sat(p, header), fsize));
      io::put(info.extra, key, id3_text(content));
    }
    p = io::add_sat(p, io::add_sat(header, fsize));
  }
  return total;
}

void vorbis_comments(io::Bytes b, MediaInfo& info) {
  if (b.size() < 4) return;
  // Held in 64 bits so that adding 8 to a huge length can't wrap and slip past the check.
  uint64_t vendor = io::le32(b, 0);
  if (b.size() < vendor + 8) return;
  uint32_t count = io::le32(b, size_t(vendor) + 4);
  size_t p = size_t(vendor) + 8;
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 256); ++i) {
    if (!io::has(b, p, 4)) break;
    uint32_t len = io::le32(b, p);
    if (!io::has(b, p + 4, len)) break;
    std::string c = unicode::from_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(b.data()) + p + 4, len));
    // Moves on before the entry is judged, so the continue below can't repeat it.
    p += 4 + size_t(len);
    size_t eq = c.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = c.substr(0, eq);
    // Field names ignore case, so they are raised to capitals before matching; only ASCII letters
    // change.
    for (char& ch : name) {
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    }
    const char* key = name == "TITLE" ? "title"
                      : name == "ARTIST" ? "artist"
                      : name == "ALBUM" ? "album"
                      : name == "DATE" ? "year"
                      : name == "ENCODER" ? "software"
                                          : nullptr;
    if (key) io::put(info.extra, key, io::text(std::string_view(c).substr(eq + 1)));
  }
}

std::vector<std::string> xml_all(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  while (true) {
    size_t a = text.find(open, pos);
    if (a == std::string_view::npos) break;
    size_t start = a + open.size();
    size_t b = text.find(close, start);
    if (b == std::string_view::npos) break;
    // Text that isn't valid UTF-8 becomes empty and is then left out by the check further down.
    std::string_view raw = unicode::trim(unicode::is_valid_utf8(text.substr(start, b - start))
                                             ? text.substr(start, b - start)
                                             : std::string_view());
    std::string decoded;
    // Decodes in one pass, so its own output isn't decoded again: "&amp;lt;" gives "&lt;", not
    // "<". Other entities stay as written.
    for (size_t i = 0; i < raw.size();) {
      if (raw.compare(i, 5, "&amp;") == 0) {
        decoded += '&';
        i += 5;
      } else if (raw.compare(i, 4, "&lt;") == 0) {
        decoded += '<';
        i += 4;
      } else if (raw.compare(i, 4, "&gt;") == 0) {
        decoded += '>';
        i += 4;
      } else {
        decoded += raw[i++];
      }
    }
    if (!decoded.empty() && decoded.size() <= 256) out.push_back(decoded);
    pos = b + close.size();
  }
  return out;
}

}  // namespace kv::media::audio

/*
 * Reads AVI and Matroska or WebM headers into a `MediaInfo`. In both formats a walker,
 * `riff_chunks` or `children`, turns a byte range into a flat list of offsets without loading the
 * bodies, and the reader then fetches the entries it recognises, walking again for nested ones.
 * Codec codes and names go through `avi_codec` and `mkv_codec`. The walkers stop at fixed entry
 * counts, which bounds the work on damaged files. Fields are stored as they are found, so an error
 * part way leaves the earlier ones set.
 */
#include "media/src/other.h"

#include <cmath>
#include <cstring>

#include "media/src/audio.h"
#include "media/src/readers.h"

namespace kv::media::other {
namespace {

uint32_t le_code(io::Bytes b, size_t at) { return io::be32(b, at); }  // bytes in file order

double round3(double v) { return std::round(v * 1000) / 1000; }

// The length of the element selects the type, 4 bytes for a float and 8 for a double, both
// big-endian. Other lengths, including an empty element, give no value.
std::optional<double> ebml_float(io::Bytes b) {
  if (b.size() == 8) {
    uint64_t bits = io::be64(b, 0);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  if (b.size() == 4) {
    uint32_t bits = io::be32(b, 0);
    float f;
    std::memcpy(&f, &bits, 4);
    return double(f);
  }
  return std::nullopt;
}

// Big-endian with a variable width: 01 00 gives 256. An empty element gives 0, and bytes after the
// eighth are ignored.
uint64_t ebml_uint(io::Bytes b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// Counts the zero bits ahead of the first set bit: 0x40 gives 1, 0x1A gives 3, and 0 gives 8. The
// width of an EBML number is this count plus one.
int lead(uint8_t b) {
  int n = 0;
  while (n < 8 && !(b & (0x80 >> n))) ++n;
  return n;
}

constexpr uint32_t kCluster = 0x1F43B675, kSegment = 0x18538067;

}  // namespace

// Lists the chunks between `start` and `end`, at most 64. The size is recorded as the file
// declares it and may reach past `end`, so users of the list rely on what `read` returns. A header
// cut by the end of the file is an error, while fewer than 8 bytes before `end` simply finishes
// the list.
Result<std::vector<RiffChunk>> riff_chunks(io::Src& src, uint64_t start, uint64_t end) {
  std::vector<RiffChunk> out;
  uint64_t p = start;
  while (out.size() < 64 && io::add_sat(p, 8) <= end) {
    KV_TRY(io::Bytes h, src.read(p, 8));
    if (h.size() < 8) return io::eof();
    uint32_t size = io::le32(h, 4);
    out.push_back({p + 8, le_code(h, 0), size});
    // Chunk bodies are padded to an even length: a chunk at 12 with size 5 has its data at 20 and
    // its successor at 26. The saturating sums keep a huge size from wrapping `p` back to an
    // earlier offset.
    p = io::add_sat(p, io::add_sat(8, uint64_t(size) + (size & 1)));
  }
  return out;
}

// `code` holds the first byte of the file in its top bits. Matching is done on an upper-cased
// copy, so "h264" and "H264" agree, while an unlisted code is returned in its own letter case.
std::string avi_codec(uint32_t code) {
  if (code == 0) return "Uncompressed RGB";
  char c[4];
  for (int i = 0; i < 4; ++i) {
    char ch = char((code >> (24 - 8 * i)) & 0xFF);
    c[i] = (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
  }
  std::string_view u(c, 4);
  for (auto s : {"AVC1", "H264", "X264"}) if (u == s) return "H.264";
  for (auto s : {"H265", "HEVC", "HVC1"}) if (u == s) return "HEVC";
  if (u == "CFHD") return "GoPro CineForm";
  for (auto s : {"DIV3", "DIVX", "DX50"}) if (u == s) return "DivX";
  for (auto s : {"DV25", "DV50", "DVSD"}) if (u == s) return "DV";
  if (u == "HFYU") return "Huffyuv";
  if (u == "MJPG") return "Motion JPEG";
  for (auto s : {"UYVY", "V210", "YUY2"}) if (u == s) return "Uncompressed YUV";
  if (u == "XVID") return "Xvid";
  return io::fourcc_str(code);
}

std::string mkv_codec(std::string_view id, uint64_t bits) {
  // Clamping before narrowing keeps a large 64-bit value from wrapping into a plausible small
  // depth.
  uint32_t b = bits > UINT32_MAX ? UINT32_MAX : uint32_t(bits);
  if (id == "V_VP8") return "VP8";
  if (id == "V_VP9") return "VP9";
  if (id == "V_AV1") return "AV1";
  if (id == "V_MPEG4/ISO/AVC") return "H.264";
  if (id == "V_MPEGH/ISO/HEVC") return "HEVC";
  if (id == "V_MPEG2") return "MPEG-2";
  if (id == "V_MJPEG") return "Motion JPEG";
  if (id == "V_PRORES") return "Apple ProRes";
  // Matches on the prefix, so that IDs with a profile suffix such as "A_AAC/MPEG4/LC" count too.
  if (id.rfind("A_AAC", 0) == 0) return "AAC";
  if (id == "A_AC3") return "AC-3";
  if (id == "A_EAC3") return "E-AC-3";
  if (id == "A_DTS") return "DTS";
  if (id == "A_OPUS") return "Opus";
  if (id == "A_FLAC") return "FLAC";
  if (id == "A_VORBIS") return "Vorbis";
  if (id == "A_MPEG/L3") return "MP3";
  if (id == "A_PCM/INT/LIT" || id == "A_PCM/INT/BIG") return audio::pcm(b, false);
  if (id == "A_PCM/FLOAT/IEEE") return audio::pcm(b, true);
  return std::string(id);
}

// Lists the EBML elements between `start` and `end`, at most 256. Bytes 42 82 84 decode as a
// two-byte ID 0x4282 followed by a one-byte size of 4, with the data 3 bytes in. Malformed or cut
// headers end the list without an error, so the elements before them are still used.
Result<std::vector<Element>> children(io::Src& src, uint64_t start, uint64_t end) {
  std::vector<Element> out;
  uint64_t p = start;
  while (out.size() < 256 && p < end) {
    // Twelve bytes hold the longest header accepted here: a 4-byte ID and an 8-byte size.
    KV_TRY(io::Bytes b, src.read(p, 12));
    if (b.empty() || b[0] == 0) break;
    int id_len = lead(b[0]) + 1;
    if (id_len > 4 || size_t(id_len) >= b.size()) break;
    uint32_t id = 0;
    // The ID keeps its length marker bits, which is why the constants compared against it include
    // them. The size below has its marker masked off.
    for (int i = 0; i < id_len; ++i) id = id << 8 | b[i];
    uint8_t s0 = b[id_len];
    if (s0 == 0) break;
    int size_len = lead(s0) + 1;
    if (size_t(id_len + size_len) > b.size()) break;
    uint64_t size = s0 & (0xFF >> size_len);
    // A size with all its value bits set means "unknown", as in live recordings: FF in one byte,
    // or 01 followed by seven FF bytes.
    bool all_ones = size == uint64_t(0xFF >> size_len);
    for (int i = 1; i < size_len; ++i) {
      size = size << 8 | b[id_len + i];
      all_ones = all_ones && b[id_len + i] == 0xFF;
    }
    uint64_t data = p + uint64_t(id_len + size_len);
    uint64_t data_end = io::add_sat(data, size);
    // An unknown, overflowing or overlong size is cut to the parent's end, so `data_end` cannot
    // pass `end`.
    if (all_ones || data_end == UINT64_MAX || data_end > end) data_end = end;
    out.push_back({data, id, data_end});
    // Clusters carry the media data. Stopping at the first avoids walking through the whole file,
    // but elements placed after it are not listed.
    if (id == kCluster) break;
    // Where an element of unknown size ends cannot be told from its header, so nothing after it
    // can be located. A Segment needs no break because its end was set to `end`, which finishes
    // the loop.
    if (all_ones && id != kSegment) break;
    p = data_end;
  }
  return out;
}

// Walks the top-level chunks from offset 12, after the RIFF header, until it meets the "hdrl"
// list. Stream details come from the "strl" lists inside it, and chunks after "hdrl" are not
// visited.
Status avi(io::Src& src, MediaInfo& info) {
  info.format = "AVI";
  uint64_t len = src.len(), p = 12;
  for (int i = 0; i < 32 && io::add_sat(p, 12) <= len; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 12));
    if (hv.size() < 12) return io::eof();
    io::Bytes h(hv.data(), 12);
    uint32_t size = io::le32(h, 4);
    if (io::eq(h, 0, "LIST") && io::eq(h, 8, "hdrl")) {
      uint64_t data = p + 8;
      // The list's size counts its 4-byte type, so the children start at `data` + 4 while the end
      // is measured from `data`.
      KV_TRY(auto list, riff_chunks(src, data + 4, std::min(len, io::add_sat(data, size))));
      for (const RiffChunk& c : list) {
        if (c.id == io::fourcc("avih")) {
          KV_TRY(io::Bytes a, src.read(c.data, 40));
          // Width and height are taken only as a pair, when neither is zero.
          if (a.size() == 40 && io::le32(a, 32) && io::le32(a, 36)) {
            info.width = io::le32(a, 32);
            info.height = io::le32(a, 36);
          }
        } else if (c.id == io::fourcc("LIST")) {
          KV_TRY(io::Bytes t, src.read(c.data, 4));
          if (!io::eq(t, 0, "strl")) continue;
          KV_TRY(auto stream, riff_chunks(src, c.data + 4, io::add_sat(c.data, c.size)));
          // Set by "strh" and needed to interpret "strf", so a format chunk that comes before its
          // stream header is ignored.
          std::optional<uint32_t> type;
          uint32_t scale = 0, rate = 0, length = 0;
          for (const RiffChunk& s : stream) {
            if (s.id == io::fourcc("strh")) {
              KV_TRY(io::Bytes b, src.read(s.data, 36));
              type = b.size() >= 4 ? std::optional<uint32_t>(io::be32(b, 0)) : std::nullopt;
              if (type == io::fourcc("vids")) {
                info.video_codec = b.size() >= 8 ? std::optional<std::string>(avi_codec(io::be32(b, 4))) : std::nullopt;
              }
              // Each field is checked against its own end, so a shortened header still gives those
              // that fit and 0 for the rest.
              scale = b.size() >= 24 ? io::le32(b, 20) : 0;
              rate = b.size() >= 28 ? io::le32(b, 24) : 0;
              length = b.size() >= 36 ? io::le32(b, 32) : 0;
            } else if (s.id == io::fourcc("strf") && type == io::fourcc("vids")) {
              // The code from "strh" takes precedence. It yields an empty name when it consists of
              // spaces, and then the code in the format chunk is used.
              if (info.video_codec && !info.video_codec->empty()) continue;
              KV_TRY(io::Bytes b, src.read(s.data, 20));
              if (b.size() == 20) info.video_codec = avi_codec(io::be32(b, 16));
            } else if (s.id == io::fourcc("strf") && type == io::fourcc("auds")) {
              KV_TRY(io::Bytes b, src.read(s.data, 16));
              uint16_t tag = b.size() >= 2 ? io::le16(b, 0) : 0;
              uint16_t channels = b.size() >= 4 ? io::le16(b, 2) : 0;
              uint32_t srate = b.size() >= 8 ? io::le32(b, 4) : 0;
              uint16_t bits = b.size() >= 16 ? io::le16(b, 14) : 0;
              // A zero count or rate clears the field, including a value left by an earlier audio
              // stream.
              info.audio_channels = channels ? std::optional<uint32_t>(channels) : std::nullopt;
              info.sample_rate = srate ? std::optional<uint32_t>(srate) : std::nullopt;
              info.audio_codec = tag == 1        ? audio::pcm(bits, false)
                                 : tag == 0x50   ? "MPEG"
                                 : tag == 0x55   ? "MP3"
                                 : tag == 0xFF   ? "AAC"
                                 : tag == 0x2000 ? "AC-3"
                                                 : audio::wav_format_name(tag);
            }
          }
          if (type == io::fourcc("vids") && scale && rate) {
            // With rate 30000 and scale 1001 the stored frame rate is 29.97. The duration divides
            // by the unrounded value, so 900 frames last 30.03 seconds.
            double fps = double(rate) / scale;
            info.frame_rate = round3(fps);
            if (length) info.duration_secs = length / fps;
          }
        }
      }
      return ok();
    }
    p = io::add_sat(p, io::add_sat(8, uint64_t(size) + (size & 1)));
  }
  return ok();
}

// Walks the file in layers: the EBML header decides between WebM and Matroska, then the first
// Segment supplies general information and tracks. A file without a Segment still gets its format.
Status matroska(io::Src& src, MediaInfo& info) {
  KV_TRY(auto top, children(src, 0, src.len()));
  bool webm = false;
  for (const Element& e : top) {
    if (e.id != 0x1A45DFA3) continue;
    KV_TRY(auto hdr, children(src, e.data_start, e.data_end));
    for (const Element& h : hdr) {
      if (h.id != 0x4282) continue;
      KV_TRY(io::Bytes b, src.read(h.data_start, std::min<uint64_t>(h.data_end - h.data_start, 16)));
      // The type must be exactly the four bytes "webm"; anything else is reported as Matroska.
      webm = b.size() == 4 && io::eq(b, 0, "webm");
    }
  }
  info.format = webm ? "WebM" : "Matroska";
  // Points into `top`, which must stay unchanged while it is in use.
  const Element* segment = nullptr;
  for (const Element& e : top) {
    if (e.id == kSegment) {
      segment = &e;
      break;
    }
  }
  if (!segment) return ok();
  KV_TRY(auto seg, children(src, segment->data_start, segment->data_end));
  std::optional<double> duration;
  // The scale that applies when the file gives none: one million nanoseconds, so durations count
  // milliseconds.
  uint64_t scale = 1000000;
  for (const Element& e : seg) {
    if (e.id == 0x1549A966) {
      KV_TRY(auto items, children(src, e.data_start, e.data_end));
      for (const Element& it : items) {
        KV_TRY(auto v, src.vec(it.data_start, std::min<uint64_t>(it.data_end - it.data_start, 4096)));
        io::Bytes b(v.data(), v.size());
        if (it.id == 0x4461 && b.size() == 8) {
          int64_t ns = int64_t(io::be64(b, 0));
          // The file counts nanoseconds from the start of 2001, and the added constant moves that
          // to Unix time: a stored 0 becomes 978307200. Results outside the accepted range clear
          // the field.
          int64_t t = ns / 1000000000 + 978307200;
          info.captured_at = t >= -2208988800 && t <= 4102444800 ? std::optional<int64_t>(t) : std::nullopt;
        } else if (it.id == 0x4489) {
          duration = ebml_float(b);
        } else if (it.id == 0x2AD7B1) {
          uint64_t s = ebml_uint(b);
          scale = s <= 1 ? 1 : s;
        } else if (it.id == 0x5741) {
          if (auto t = io::text(b)) io::set(info.extra, "software", *t);
        } else if (it.id == 0x7BA9) {
          if (auto t = io::text(b)) io::set(info.extra, "title", *t);
        }
      }
    } else if (e.id == 0x1654AE6B) {
      KV_TRY(auto entries, children(src, e.data_start, e.data_end));
      for (const Element& te : entries) {
        if (te.id != 0xAE) continue;
        uint64_t type = 0, default_duration = 0, width = 0, height = 0, channels = 0, depth = 0;
        std::optional<double> freq;
        std::string codec;
        // The lambda confines a failure to one track. Invalid data or an unexpected end stops the
        // reading of its fields, `soft` turns that into success, and whatever was collected by
        // then is still used below.
        Status st = [&]() -> Status {
          KV_TRY(auto fields, children(src, te.data_start, te.data_end));
          for (const Element& f : fields) {
            KV_TRY(auto v, src.vec(f.data_start, std::min<uint64_t>(f.data_end - f.data_start, 256)));
            io::Bytes b(v.data(), v.size());
            if (f.id == 0x83) type = ebml_uint(b);
            if (f.id == 0x23E383) default_duration = ebml_uint(b);
            if (f.id == 0x86) codec = io::text(b).value_or("");
            // Video (0xE0) and audio (0xE1) settings are nested one level deeper. The parent ID is
            // tested along with the child's so that a child counts only under the right parent.
            if (f.id == 0xE0 || f.id == 0xE1) {
              KV_TRY(auto sub, children(src, f.data_start, f.data_end));
              for (const Element& s : sub) {
                KV_TRY(auto sv, src.vec(s.data_start, std::min<uint64_t>(s.data_end - s.data_start, 8)));
                io::Bytes sb(sv.data(), sv.size());
                if (f.id == 0xE0 && s.id == 0xB0) width = ebml_uint(sb);
                if (f.id == 0xE0 && s.id == 0xBA) height = ebml_uint(sb);
                if (f.id == 0xE1 && s.id == 0x9F) channels = ebml_uint(sb);
                if (f.id == 0xE1 && s.id == 0xB5) freq = ebml_float(sb);
                if (f.id == 0xE1 && s.id == 0x6264) depth = ebml_uint(sb);
              }
            }
          }
          return ok();
        }();
        KV_CHECK(io::soft(st));
        // The first track of each type wins. Even an empty codec name sets the optional, so later
        // tracks of that type are passed over.
        if (type == 2 && !info.audio_codec) {
          info.audio_codec = mkv_codec(codec, depth);
          info.audio_channels = channels >= 1 && channels <= UINT32_MAX ? std::optional<uint32_t>(uint32_t(channels))
                                                                        : std::nullopt;
          // The range test comes before the cast, because converting NaN, a negative or an
          // oversized double to an unsigned integer is undefined.
          info.sample_rate = freq && std::isfinite(*freq) && *freq > 0 && *freq < 10000000
                                 ? std::optional<uint32_t>(uint32_t(std::round(*freq)))
                                 : std::nullopt;
        } else if (type == 1 && !info.video_codec) {
          info.video_codec = mkv_codec(codec, 0);
          if (width && height) {
            if (width <= UINT32_MAX) info.width = uint32_t(width);
            if (height <= UINT32_MAX) info.height = uint32_t(height);
          }
          // The value is nanoseconds per frame: 41708333 gives 23.976.
          if (default_duration) info.frame_rate = round3(1e9 / double(default_duration));
        }
      }
    }
  }
  // Computed after the loop because the scale may follow the duration in the file. A duration of
  // 5000 at the default scale gives 5 seconds.
  if (duration && std::isfinite(*duration) && *duration > 0) {
    info.duration_secs = *duration * double(scale) / 1e9;
  }
  return ok();
}

}  // namespace kv::media::other

/*
 * Reads the headers of AIFF, Core Audio, FLAC and Ogg files and fills in a MediaInfo with format,
 * codec, channels, sample rate and duration. The first three walk a chain of chunks or blocks,
 * with a cap on the number of steps so that a damaged file can't hold the reader for long; Ogg
 * looks only at the start and the tail. Positions are advanced with saturating sums, so a huge
 * size ends the walk instead of wrapping back. Fields found before a failed read stay in the
 * MediaInfo. Tags go through id3 and vorbis_comments, and a zero rate, channel or frame count
 * mostly leaves its field unset.
 */
#include <cmath>
#include <cstring>

#include "core/src/unicode.h"
#include "media/src/audio.h"
#include "media/src/readers.h"

namespace kv::media::audio {
namespace {

// Shows an unlisted four-character code as text. Bytes that aren't UTF-8 are replaced and padding
// is trimmed, so "abc " becomes "abc".
std::string code_text(io::Bytes b) {
  std::string s = unicode::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return std::string(unicode::trim(s));
}

double be_f64(io::Bytes b, size_t at) {
  uint64_t bits = io::be64(b, at);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Written as a negated range so that NaN, which fails every comparison, is refused too. The upper
// limit keeps the cast within uint32_t, and 0.4 is refused because it rounds to 0.
std::optional<uint32_t> rate_of(double r) {
  if (!(r > 0 && r < 10000000)) return std::nullopt;
  uint32_t v = static_cast<uint32_t>(std::round(r));
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

Status aiff(io::Src& src, MediaInfo& info) {
  KV_TRY(io::Bytes form, src.read(8, 4));
  bool aifc = io::eq(form, 0, "AIFC");
  info.format = aifc ? "AIFF-C" : "AIFF";
  // The first chunk comes after the 12 bytes of FORM, size and form type.
  uint64_t len = src.len(), p = 12;
  for (int i = 0; i < 128 && io::add_sat(p, 8) <= len; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 8));
    if (hv.size() < 8) return io::eof();
    io::Bytes h(hv.data(), 8);
    uint32_t size = io::be32(h, 4);
    uint64_t data = p + 8;
    const char* text_key = io::eq(h, 0, "(c) ")   ? "copyright"
                           : io::eq(h, 0, "AUTH") ? "artist"
                           : io::eq(h, 0, "NAME") ? "title"
                                                  : nullptr;
    if (text_key) {
      // The chunk's size comes from the file, so at most 1024 bytes of text are read whatever it
      // says.
      KV_TRY(io::Bytes t, src.read(data, std::min<uint32_t>(size, 1024)));
      io::put(info.extra, text_key, io::text(t));
    } else if (io::eq(h, 0, "ID3 ") || io::eq(h, 0, "id3 ")) {
      KV_CHECK(io::soft(id3(src, data, info)));
    } else if (io::eq(h, 0, "COMM")) {
      // COMM holds channels at 0, frames at 2, bits at 6, the rate at 8 and, in AIFF-C, the codec
      // at 18. The read may come back short, so each field is taken only if its bytes are there.
      KV_TRY(io::Bytes c, src.read(data, 64));
      uint32_t channels = io::has(c, 0, 2) ? io::be16(c, 0) : 0;
      uint32_t frames = io::has(c, 2, 4) ? io::be32(c, 2) : 0;
      uint32_t bits = io::has(c, 6, 2) ? io::be16(c, 6) : 0;
      uint32_t rate = 0;
      if (io::has(c, 8, 10)) {
        uint16_t se = io::be16(c, 8);
        int exp = se & 0x7FFF;
        uint64_t mant = io::be64(c, 10);
        // The rate is an 80-bit float: value = mantissa * 2^(exp - 16383 - 63). For 44100, exp is
        // 16398 and the mantissa is 44100 * 2^48, so ldexp shifts by -48 and gives 44100.
        double v = (exp == 0 && mant == 0) ? 0 : std::ldexp(double(mant), exp - 16446);
        if (se & 0x8000) v = -v;
        rate = rate_of(v).value_or(0);
      }
      std::string codec = pcm(bits, false);
      // The codec code replaces the plain PCM name, and the float and in24/in32 codes set their
      // own width whatever the bits field says.
      if (aifc && c.size() >= 22) {
        io::Bytes t = c.subspan(18, 4);
        auto is = [&](std::string_view s) { return io::eq(t, 0, s); };
        if (is("NONE") || is("raw ") || is("sowt") || is("twos")) codec = pcm(bits, false);
        else if (is("fl32") || is("FL32")) codec = pcm(32, true);
        else if (is("fl64") || is("FL64")) codec = pcm(64, true);
        else if (is("in24")) codec = pcm(24, false);
        else if (is("in32")) codec = pcm(32, false);
        else if (is("alaw") || is("ALAW")) codec = "A-law";
        else if (is("ulaw") || is("ULAW")) codec = "\xC2\xB5-law";
        else if (is("ima4")) codec = "IMA ADPCM";
        else codec = code_text(t);
      }
      info.audio_codec = codec;
      info.audio_channels = channels ? std::optional<uint32_t>(channels) : std::nullopt;
      info.sample_rate = rate ? std::optional<uint32_t>(rate) : std::nullopt;
      info.duration_secs = rate && frames ? std::optional<double>(double(frames) / rate) : std::nullopt;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 6 = 14. The size is widened
    // first so that the padding can't wrap it.
    p = io::add_sat(p, io::add_sat(8, uint64_t(size) + (size & 1)));
  }
  return ok();
}

Status caf(io::Src& src, MediaInfo& info) {
  info.format = "Core Audio";
  uint64_t len = src.len(), p = 8;
  std::optional<double> rate;
  uint32_t bytes_per_packet = 0, frames_per_packet = 0;
  std::optional<uint64_t> data_len, pakt_frames;
  for (int i = 0; i < 64 && io::add_sat(p, 12) <= len; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 12));
    if (hv.size() < 12) return io::eof();
    io::Bytes h(hv.data(), 12);
    int64_t size = static_cast<int64_t>(io::be64(h, 4));
    uint64_t data = p + 12;
    // A size of -1 means that the chunk runs to the end of the file; the loop condition ensures
    // data <= len here. Any other negative size becomes a huge unsigned number, which ends the
    // walk.
    uint64_t usize = size == -1 ? (len - data) : uint64_t(size);
    if (io::eq(h, 0, "desc")) {
      KV_TRY(std::vector<uint8_t> dv, src.vec(data, 32));
      if (dv.size() < 32) return io::eof();
      io::Bytes d(dv.data(), 32);
      rate = be_f64(d, 0);
      uint32_t flags = io::be32(d, 12);
      bytes_per_packet = io::be32(d, 16);
      frames_per_packet = io::be32(d, 20);
      uint32_t channels = io::be32(d, 24), bits = io::be32(d, 28);
      info.audio_channels = channels ? std::optional<uint32_t>(channels) : std::nullopt;
      io::Bytes id = d.subspan(8, 4);
      auto is = [&](std::string_view s) { return io::eq(id, 0, s); };
      info.audio_codec = is(".mp3")   ? "MP3"
                         : is("aac ") ? "AAC"
                         : is("alac") ? "Apple Lossless"
                         : is("alaw") ? "A-law"
                         : is("flac") ? "FLAC"
                         : is("ima4") ? "IMA ADPCM"
                         : is("lpcm") ? pcm(bits, flags & 1)
                         : is("opus") ? "Opus"
                         : is("ulaw") ? "\xC2\xB5-law"
                                      : code_text(id);
    } else if (io::eq(h, 0, "data")) {
      // The data chunk opens with a 4-byte edit count that isn't audio, so it is taken off, with
      // shorter chunks counted as 0.
      if (size == -1) {
        data_len = usize >= 4 ? usize - 4 : 0;
      } else {
        data_len = size < 4 ? 0 : uint64_t(size) - 4;
      }
    } else if (io::eq(h, 0, "pakt")) {
      KV_TRY(io::Bytes k, src.read(data, 16));
      if (k.size() < 16) return io::eof();
      // Bytes 8 to 15 hold the number of valid frames, without the encoder's padding.
      pakt_frames = io::be64(k, 8);
    }
    uint64_t next = io::add_sat(data, usize);
    if (next == UINT64_MAX) break;
    p = next;
  }
  // Worked out after the walk, since the duration combines values from different chunks.
  std::optional<uint32_t> r = rate ? rate_of(*rate) : std::nullopt;
  if (rate && !std::isfinite(*rate)) r.reset();
  info.sample_rate = r;
  std::optional<uint64_t> frames;
  // The packet table's count is preferred. Otherwise constant-size packets are counted: 176400
  // bytes at 4 per packet and 1 frame per packet make 44100 frames, one second at 44100 Hz. Zero
  // bytes per packet means a varying size, so no duration is given.
  if (pakt_frames) {
    frames = pakt_frames;
  } else if (data_len && bytes_per_packet) {
    frames = io::mul_sat(frames_per_packet, *data_len / bytes_per_packet);
  }
  if (frames && r && *frames > 0) info.duration_secs = double(*frames) / *r;
  return ok();
}

Status flac(io::Src& src, MediaInfo& info) {
  info.format = "FLAC";
  info.audio_codec = "FLAC";
  // An ID3 tag may stand before the FLAC marker; its total size, or 0 without one, is where the
  // marker is looked for.
  KV_TRY(std::optional<uint64_t> tag, io::soft(id3(src, 0, info)));
  uint64_t p = tag.value_or(0);
  KV_TRY(io::Bytes magic, src.read(p, 4));
  if (!io::eq(magic, 0, "fLaC")) return ok();
  p = io::add_sat(p, 4);
  for (int i = 0; i < 64; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 4));
    if (hv.size() < 4) return io::eof();
    // A block header is one bit for the last block, seven for the type and 24 for the length.
    bool last = hv[0] & 0x80;
    int type = hv[0] & 0x7F;
    uint32_t length = uint32_t(hv[1]) << 16 | uint32_t(hv[2]) << 8 | hv[3];
    uint64_t body = io::add_sat(p, 4);
    if (type == 0) {
      KV_TRY(io::Bytes s, src.read(body, 18));
      if (s.size() < 18) return io::eof();
      // The eight bytes pack the rate in 20 bits, channels less one in 3, bit depth less one in 5
      // and total samples in 36. A 16-bit stereo file thus stores 15 and 1, hence the added ones.
      // A total of 0 means unknown.
      uint64_t v = io::be64(s, 10);
      uint32_t rate = uint32_t(v >> 44);
      info.sample_rate = rate ? std::optional<uint32_t>(rate) : std::nullopt;
      info.audio_channels = uint32_t((v >> 41) & 7) + 1;
      io::set(info.extra, "bit_depth", std::to_string(((v >> 36) & 31) + 1));
      uint64_t total = v & 0xFFFFFFFFFull;
      info.duration_secs = total && rate ? std::optional<double>(double(total) / rate) : std::nullopt;
    } else if (type == 4 && length <= 65536) {
      KV_TRY(io::Bytes b, src.read(body, length));
      vorbis_comments(b, info);
    }
    if (last) break;
    p = io::add_sat(body, length);
  }
  return ok();
}

Status ogg(io::Src& src, MediaInfo& info) {
  info.format = "Ogg";
  KV_TRY(std::vector<uint8_t> first, src.vec(0, 512));
  io::Bytes b(first.data(), first.size());
  // The packet follows the 27-byte page header and a segment table whose length is in byte 26;
  // with one segment it starts at 28.
  size_t segs = b.size() >= 27 ? b[26] : 0;
  io::Bytes pk = b.size() > 27 + segs ? b.subspan(27 + segs) : io::Bytes();
  uint64_t pre_skip = 0;
  uint32_t granule_rate = 0;
  if (pk.size() >= 5 && pk[0] == 0x7F && io::eq(pk, 1, "FLAC")) {
    info.audio_codec = "FLAC";
    return ok();
  }
  // The checks below look at bytes 0 to 6, so seven are needed.
  if (pk.size() <= 6) return ok();
  if (pk[0] == 0x01 && io::eq(pk, 1, "vorbis")) {
    info.audio_codec = "Vorbis";
    if (pk.size() >= 12) info.audio_channels = pk[11];
    uint32_t rate = pk.size() >= 16 ? io::le32(pk, 12) : 0;
    if (rate) info.sample_rate = rate;
    granule_rate = rate;
  } else if (io::eq(pk, 0, "OpusHead")) {
    info.format = "Opus";
    info.audio_codec = "Opus";
    if (pk.size() >= 10) info.audio_channels = pk[9];
    pre_skip = pk.size() >= 12 ? io::le16(pk, 10) : 0;
    uint32_t rate = pk.size() >= 16 ? io::le32(pk, 12) : 0;
    info.sample_rate = rate ? rate : 48000;
    // Opus positions count at 48000 per second whatever input rate the header names, so the
    // duration must not use that rate.
    granule_rate = 48000;
  } else if (pk[0] == 0x80 && io::eq(pk, 1, "theora")) {
    info.video_codec = "Theora";
    return ok();
  } else {
    return ok();
  }
  uint64_t len = src.len();
  uint64_t tail_at = len > 65536 ? len - 65536 : 0;
  KV_TRY(io::Bytes t, src.read(tail_at, 65536));
  std::string_view tv(reinterpret_cast<const char*>(t.data()), t.size());
  // The last page in the final 64 KiB carries the end position, which saves reading the whole
  // file.
  size_t last = tv.rfind("OggS");
  if (last == std::string_view::npos || !io::has(t, last + 6, 8)) return ok();
  uint64_t granule = io::le64(t, last + 6);
  // All bits set means that no packet ends on this page, so it gives no position.
  if (granule == UINT64_MAX) return ok();
  // The samples dropped at the start are taken off: (480312 - 312) / 48000 = 10 seconds. The
  // comparison keeps the unsigned subtraction from wrapping.
  if (granule_rate && granule > pre_skip) info.duration_secs = double(granule - pre_skip) / granule_rate;
  return ok();
}

}  // namespace kv::media::audio

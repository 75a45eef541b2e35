/*
 * Reads MPEG audio and ADTS AAC streams into a `MediaInfo`. Both readers first let `id3` handle a
 * tag at offset 0 and use the value it returns as the start of the audio, or 0 when there is none.
 * `mp3` then searches for a believable frame header with `mpeg_header` and `frame_length`, and
 * works out the duration from a stored frame count or, failing that, from the size and bitrate.
 * `adts` looks only at the first seven bytes after the tag.
 */
#include "media/src/audio.h"
#include "media/src/readers.h"

namespace kv::media::audio {

// Decodes a four-byte frame header, or returns nothing for reserved field values and for bitrate
// indexes 0 and 15. FF FB 90 00 gives version 1, layer 3, 128 kbps, 44100 Hz, not mono.
std::optional<MpegHeader> mpeg_header(io::Bytes b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
  int v = (b[1] >> 3) & 3, l = (b[1] >> 1) & 3;
  if (v == 1 || l == 0) return std::nullopt;
  unsigned bi = b[2] >> 4, si = (b[2] >> 2) & 3;
  if (bi < 1 || bi > 14 || si == 3) return std::nullopt;
  static const uint16_t kV1[3][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
  static const uint16_t kV2[2][15] = {
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  MpegHeader h;
  h.layer = 4 - l;
  // Version 25 stands for MPEG 2.5, whose rates are a quarter of the table's: 44100 becomes 11025.
  h.version = v == 3 ? 1 : v == 2 ? 2 : 25;
  h.bitrate_kbps = h.version == 1 ? kV1[h.layer - 1][bi] : kV2[h.layer == 1 ? 0 : 1][bi];
  h.sample_rate = kRates[si] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
  h.padding = (b[2] >> 1) & 1;
  h.mono = (b[3] >> 6) == 3;
  return h;
}

namespace {

uint64_t frame_length(const MpegHeader& h) {
  // Layer 1 frames are counted in 4-byte slots, so the division must truncate before the
  // multiplication by 4.
  if (h.layer == 1) return (12000ull * h.bitrate_kbps / h.sample_rate + h.padding) * 4;
  if (h.layer == 3 && h.version != 1) return 72000ull * h.bitrate_kbps / h.sample_rate + h.padding;
  return 144000ull * h.bitrate_kbps / h.sample_rate + h.padding;
}

}  // namespace

Status mp3(io::Src& src, MediaInfo& info) {
  info.format = "MP3";
  KV_TRY(std::optional<uint64_t> tag, io::soft(id3(src, 0, info)));
  uint64_t s = tag.value_or(0);
  KV_TRY(std::vector<uint8_t> wv, src.vec(s, 65536));
  io::Bytes w(wv.data(), wv.size());
  if (w.size() < 5) return ok();
  std::optional<MpegHeader> found;
  size_t p = 0;
  for (; p + 5 <= w.size(); ++p) {
    auto h = mpeg_header(w.subspan(p));
    if (!h) continue;
    uint64_t len = frame_length(*h);
    // Two bytes of sync also occur by chance, so a candidate needs another valid header one frame
    // later. At 128 kbps and 44100 Hz without padding that is 417 bytes on. When that place lies
    // beyond the window, the candidate is accepted unconfirmed.
    if (p + len + 4 <= w.size()) {
      if (!mpeg_header(w.subspan(p + len))) continue;
    }
    found = h;
    break;
  }
  if (!found) return ok();
  const MpegHeader& h = *found;
  info.audio_codec = h.layer == 1 ? "MP1" : h.layer == 2 ? "MP2" : "MP3";
  info.audio_channels = h.mono ? 1 : 2;
  info.sample_rate = h.sample_rate;
  uint64_t spf = h.layer == 1 ? 384 : h.layer == 2 ? 1152 : h.version == 1 ? 1152 : 576;
  size_t side = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
  // The tag follows the 4-byte header and the side information, whose size depends on version and
  // channel mode. For version 1 stereo that is `p` + 36.
  size_t x = p + 4 + side;
  uint64_t frames = 0;
  bool vbr = false;
  // "Info" has the same layout as "Xing" and also supplies the frame count, but it does not mark
  // the file as variable bitrate.
  if (io::eq(w, x, "Xing") || io::eq(w, x, "Info")) {
    if (io::has(w, x + 8, 4) && (w[x + 7] & 1)) frames = io::be32(w, x + 8);
    vbr = io::eq(w, x, "Xing");
  } else if (io::eq(w, p + 36, "VBRI")) {
    vbr = true;
    if (io::has(w, p + 50, 4)) frames = io::be32(w, p + 50);
  }
  if (frames) {
    // 1000 frames of 1152 samples at 44100 Hz last about 26.12 seconds.
    info.duration_secs = double(frames) * double(spf) / h.sample_rate;
  } else {
    uint64_t len = src.len();
    // Without a frame count, the bitrate of the first frame is taken to hold throughout: 1600000
    // bytes at 128 kbps give 100 seconds. The leading tag, the bytes skipped by the search and a
    // trailing 128-byte "TAG" block are left out.
    int64_t bytes = int64_t(len) - int64_t(s) - int64_t(p);
    if (len >= 128) {
      KV_TRY(io::Bytes tail, src.read(len - 128, 3));
      if (io::eq(tail, 0, "TAG")) bytes -= 128;
    }
    if (bytes < 0) bytes = 0;
    info.duration_secs = double(bytes) * 8 / (double(h.bitrate_kbps) * 1000);
  }
  if (vbr) io::set(info.extra, "vbr", "true");
  return ok();
}

Status adts(io::Src& src, MediaInfo& info) {
  info.format = "AAC (ADTS)";
  info.audio_codec = "AAC";
  KV_TRY(std::optional<uint64_t> tag, io::soft(id3(src, 0, info)));
  KV_TRY(io::Bytes b, src.read(tag.value_or(0), 7));
  if (b.size() == 7 && b[0] == 0xFF && b[1] >= 0xF0) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    // The rate index and channel field are packed across bytes: 50 80 in `b[2]` and `b[3]` gives
    // index 4, 44100 Hz, and 2 channels. A channel field of 0 leaves `audio_channels` as it was.
    unsigned si = (b[2] >> 2) & 0xF;
    if (si <= 12) {
      info.sample_rate = kRates[si];
    } else {
      info.sample_rate.reset();
    }
    unsigned ch = (b[2] & 1) << 2 | (b[3] >> 6);
    if (ch) info.audio_channels = ch;
  }
  return ok();
}

}  // namespace kv::media::audio

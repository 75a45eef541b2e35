/*
 * Walks the chunks of a RIFF or RF64 file and turns them into format, codec, channel, rate,
 * duration and tag facts. The walk stores the raw fmt, fact, ds64, data, bext and iXML values,
 * while LIST and ID3 chunks go to info as they are met. Results that need several chunks are
 * worked out after the loop, so most chunks may come in any order. iXML must be handled before
 * bext there, because the timecode needs its frame rate and drop-frame flag.
 */
#include "core/src/unicode.h"
#include "media/src/audio.h"
#include "media/src/readers.h"
#include "media/src/time.h"

namespace kv::media::audio {
namespace {

// Zero means the header gave no value: a short fmt chunk leaves its missing fields at zero, and
// wav skips facts that need them.
struct Fmt {
  uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t rate = 0, byte_rate = 0;
};

std::string wav_codec(const Fmt& f) {
  switch (f.tag) {
    case 1: return pcm(f.bits, false);
    case 2: return "MS ADPCM";
    case 3: return pcm(f.bits, true);
    case 6: return "A-law";
    case 7: return "\xC2\xB5-law";
    case 0x11: return "IMA ADPCM";
    case 0x50: return "MPEG";
    case 0x55: return "MP3";
    case 0xFF: case 0x1610: return "AAC";
    case 0x2000: return "AC-3";
    default: return wav_format_name(f.tag);
  }
}

Status info_list(io::Src& src, uint64_t start, uint64_t end, MediaInfo& info) {
  uint64_t p = start;
  // The count bounds the work on a long run of tiny entries, and the second test asks for room for
  // a whole 8-byte entry header.
  for (int i = 0; i < 64 && io::add_sat(p, 8) <= end; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 8));
    if (hv.size() < 8) return io::eof();
    io::Bytes h(hv.data(), 8);
    uint32_t size = io::le32(h, 4);
    const char* key = io::eq(h, 0, "IART")   ? "artist"
                      : io::eq(h, 0, "ICMT") ? "comment"
                      : io::eq(h, 0, "ICRD") ? "date"
                      : io::eq(h, 0, "INAM") ? "title"
                      : io::eq(h, 0, "IPRD") ? "album"
                      : io::eq(h, 0, "ISFT") ? "software"
                                             : nullptr;
    if (key) {
      // Only the text is cut to 1024 bytes. The step to the next entry still uses the full size,
      // so a long value doesn't put the walk out of line.
      KV_TRY(io::Bytes v, src.read(p + 8, std::min<uint32_t>(size, 1024)));
      io::put(info.extra, key, io::text(v));
    }
    // Entries are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes. Widening to
    // 64 bits first keeps 0xFFFFFFFF + 1 from wrapping to 0.
    p = io::add_sat(p, io::add_sat(8, uint64_t(size) + (size & 1)));
  }
  return ok();
}

// Parses "N/D" or "N" into two non-zero numbers.
std::optional<std::pair<uint64_t, uint64_t>> rate_of(std::string_view text) {
  auto num = [](std::string_view s) -> std::optional<uint64_t> {
    s = unicode::trim(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tests before multiplying, as v * 10 plus the digit would otherwise wrap to a small,
      // plausible number.
      if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    return v;
  };
  size_t slash = text.find('/');
  auto n = num(text.substr(0, slash));
  // Without a slash the divisor is 1, so "25" gives 25/1. With a slash but nothing after it, num
  // fails and the whole rate is refused.
  auto d = slash == std::string_view::npos ? std::optional<uint64_t>(1) : num(text.substr(slash + 1));
  if (!n || !d || *n == 0 || *d == 0) return std::nullopt;
  return std::make_pair(*n, *d);
}

// Whether a PCM format can be what it claims: no sample has more than 64 bits, and a
// frame of every channel's sample, in whole bytes, fits the header's 16-bit block size.
bool pcm_holds(const Fmt& f) {
  // Only tags 1 and 3 are judged by their sample size, since compressed formats may well state 0
  // bits.
  if (f.tag != 1 && f.tag != 3) return true;
  if (f.bits == 0 || f.bits > 64) return false;
  // 32,767 channels of 16 bits need 65,534 bytes and pass, while 65,535 channels need 131,070 and
  // fail. The product is taken in 32 bits so that it can't wrap.
  return uint32_t(f.channels) * ((f.bits + 7u) / 8u) <= 0xFFFF;
}

}  // namespace

Status wav(io::Src& src, MediaInfo& info) {
  KV_TRY(io::Bytes magic, src.read(0, 4));
  if (magic.size() < 4) return io::eof();
  bool riff = io::eq(magic, 0, "RIFF");
  info.format = riff ? "WAV" : "RF64";
  Fmt fmt;
  bool fmt_seen = false, fact_seen = false, ds64_seen = false, data_seen = false;
  uint32_t fact_frames = 0;
  uint64_t ds64_size = 0, data_len = 0;
  std::optional<std::vector<uint8_t>> bext;
  std::optional<std::string> ixml;
  uint64_t len = src.len();
  // The first chunk follows the 4-byte magic, the 4-byte size and the 4-byte form type.
  uint64_t p = 12;
  for (int i = 0; i < 256 && io::add_sat(p, 8) <= len; ++i) {
    KV_TRY(std::vector<uint8_t> hv, src.vec(p, 8));
    if (hv.size() < 8) return io::eof();
    io::Bytes h(hv.data(), 8);
    uint32_t size = io::le32(h, 4);
    uint64_t data = p + 8;
    if (io::eq(h, 0, "fmt ")) {
      KV_TRY(io::Bytes f, src.read(data, 40));
      fmt = Fmt{};
      if (io::has(f, 0, 2)) fmt.tag = io::le16(f, 0);
      if (io::has(f, 2, 2)) fmt.channels = io::le16(f, 2);
      if (io::has(f, 4, 4)) fmt.rate = io::le32(f, 4);
      if (io::has(f, 8, 4)) fmt.byte_rate = io::le32(f, 8);
      if (io::has(f, 12, 2)) fmt.block_align = io::le16(f, 12);
      if (io::has(f, 14, 2)) fmt.bits = io::le16(f, 14);
      // 0xFFFE marks the extensible form, where the real format tag is the first two bytes of the
      // subformat at offset 24.
      if (fmt.tag == 0xFFFE && f.size() >= 26) fmt.tag = io::le16(f, 24);
      fmt_seen = true;
    } else if (io::eq(h, 0, "fact")) {
      KV_TRY(io::Bytes f, src.read(data, 4));
      fact_seen = f.size() == 4;
      if (fact_seen) fact_frames = io::le32(f, 0);
    } else if (io::eq(h, 0, "ds64")) {
      KV_TRY(io::Bytes f, src.read(data, 28));
      ds64_seen = f.size() >= 16;
      if (ds64_seen) ds64_size = io::le64(f, 8);
    } else if (io::eq(h, 0, "data")) {
      // A size of 0 is taken as running to the end of the file, and 0xFFFFFFFF as a pointer to the
      // 64-bit size in ds64, which must already have been read. The result is cut to the bytes
      // present, so a truncated file gets the duration it really holds.
      uint64_t declared = size;
      uint64_t to_end = len > data ? len - data : 0;
      if (size == 0) {
        declared = to_end;
      } else if (size == 0xFFFFFFFF) {
        declared = ds64_seen ? ds64_size : to_end;
      }
      data_len = std::min(declared, to_end);
      data_seen = true;
    } else if (io::eq(h, 0, "LIST")) {
      KV_TRY(io::Bytes t, src.read(data, 4));
      if (io::eq(t, 0, "INFO")) {
        KV_CHECK(io::soft(info_list(src, data + 4, io::add_sat(data, size), info)));
      }
    } else if (io::eq(h, 0, "bext")) {
      KV_TRY(bext, src.vec(data, std::min<uint32_t>(size, 1024)));
    } else if (io::eq(h, 0, "iXML")) {
      KV_TRY(io::Bytes x, src.read(data, std::min<uint32_t>(size, 262144)));
      ixml = unicode::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
    } else if (io::eq(h, 0, "ID3 ") || io::eq(h, 0, "id3 ")) {
      KV_CHECK(io::soft(id3(src, data, info)));
    }
    uint64_t next = io::add_sat(data, uint64_t(size) + (size & 1));
    // A saturated position means the chunk claims to reach past the 64-bit range, so nothing can
    // follow it.
    if (next == UINT64_MAX) break;
    p = next;
  }
  // A header that can't hold what it claims describes nothing.
  if (fmt_seen && !pcm_holds(fmt)) fmt_seen = false;
  if (fmt_seen) {
    info.audio_codec = wav_codec(fmt);
    if (fmt.channels) info.audio_channels = fmt.channels;
    if (fmt.rate) info.sample_rate = fmt.rate;
    // For compressed formats the sample count in fact beats the byte rate. PCM ignores fact,
    // because its byte count is exact.
    if (fact_seen && fmt.tag != 1 && fmt.tag != 3) {
      if (fact_frames && fmt.rate) info.duration_secs = double(fact_frames) / fmt.rate;
    } else if (data_seen) {
      uint64_t byte_rate = fmt.byte_rate ? fmt.byte_rate : uint64_t(fmt.rate) * fmt.block_align;
      if (data_len && byte_rate) info.duration_secs = double(data_len) / double(byte_rate);
    }
  }
  std::optional<std::pair<uint64_t, uint64_t>> tc_rate;
  if (ixml) {
    const char* names[][2] = {{"PROJECT", "project"}, {"SCENE", "scene"}, {"TAKE", "take"},
                              {"TAPE", "tape"},       {"NOTE", "note"},   {"CIRCLED", "circled"}};
    for (auto& [el, key] : names) {
      auto all = xml_all(*ixml, el);
      if (!all.empty()) io::put(info.extra, key, all[0]);
    }
    // Track names are joined in document order, and at most 64 of them, which bounds the text a
    // file can add.
    auto tracks = xml_all(*ixml, "NAME");
    if (!tracks.empty()) {
      std::string joined;
      for (size_t i = 0; i < tracks.size() && i < 64; ++i) joined += (i ? ", " : "") + tracks[i];
      io::set(info.extra, "tracks", joined);
    }
    auto rates = xml_all(*ixml, "TIMECODE_RATE");
    if (!rates.empty()) tc_rate = rate_of(rates[0]);
    auto flags = xml_all(*ixml, "TIMECODE_FLAG");
    if (!flags.empty() && flags[0].size() == 2 && (flags[0][0] == 'D' || flags[0][0] == 'd') &&
        (flags[0][1] == 'F' || flags[0][1] == 'f')) {
      io::set(info.extra, "timecode_drop_frame", "true");
    }
  }
  if (bext) {
    io::Bytes b(bext->data(), bext->size());
    if (riff) info.format = "Broadcast WAV";
    // bext has fixed-width fields, so each is read only when the chunk reaches its end:
    // description to 256, originator to 288, reference to 320, date to 330, time to 338 and the
    // sample count to 346.
    if (b.size() >= 256) io::put(info.extra, "description", io::text(b.subspan(0, 256)));
    if (b.size() >= 288) io::put(info.extra, "originator", io::text(b.subspan(256, 32)));
    if (b.size() >= 320) io::put(info.extra, "originator_reference", io::text(b.subspan(288, 32)));
    if (b.size() >= 330) {
      auto date = io::text(b.subspan(320, 10));
      std::string time_text = b.size() >= 338 ? io::text(b.subspan(330, 8)).value_or("") : "";
      if (date && !info.captured_at) {
        if (auto parsed = time::parse(*date + " " + time_text)) info.captured_at = time::to_unix(parsed->dt, std::nullopt);
      }
    }
    if (b.size() >= 346 && fmt.rate) {
      uint64_t t = io::le64(b, 338);
      std::string text;
      if (tc_rate) {
        auto [n, d] = *tc_rate;
        // The sample count becomes frames by t * n / (rate * d): 172,800,000 samples at 48,000 Hz
        // and 25/1 give 90,000 frames, one hour. Two 64-bit factors always fit in 128 bits, and
        // dividing last loses no precision before the final cut.
        unsigned __int128 num = (unsigned __int128)t * n;
        unsigned __int128 den = (unsigned __int128)fmt.rate * d;
        unsigned __int128 frames = num / den;
        uint64_t fc = frames > UINT64_MAX ? UINT64_MAX : uint64_t(frames);
        // The frame count used the exact rate, but timecode labels count in whole frames, so
        // 30000/1001 becomes 30 here. The clamp matters because converting a double that is out of
        // range to uint32_t is undefined.
        double fps = std::round(double(n) / double(d));
        uint32_t rate = fps > 4294967295.0 ? 4294967295u : uint32_t(fps);
        text = time::timecode(fc, rate, info.extra.count("timecode_drop_frame") > 0);
      } else {
        // With no frame rate, only whole seconds can be shown, and the hours wrap at 24.
        uint64_t secs = t / fmt.rate;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", (unsigned long long)(secs / 3600 % 24),
                      (unsigned long long)(secs / 60 % 60), (unsigned long long)(secs % 60));
        text = buf;
      }
      io::set(info.extra, "timecode", text);
    }
  }
  return ok();
}

}  // namespace kv::media::audio

/*
 * Gathers metadata from the atoms of a media file as name and value pairs in moov.tags, then turns
 * those pairs into MediaInfo fields. read_udta walks user-data atoms and passes a nested "meta"
 * atom to read_meta, which matches "ilst" items with their key names and decodes them through
 * value. tags works on the finished list: it normalises each name, fills the matching field or
 * stores the text as an extra, and settles the capture time last. sony_xml fills fields that are
 * still empty from XML text, using xml_attr.
 */
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/src/unicode.h"
#include "media/src/bmff.h"

namespace kv::media::bmff {
namespace {

using io::fourcc;

std::string lossy(io::Bytes b) {
  return unicode::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Refuses the replacement character, which marks bytes that did not decode, and the C0, DEL and C1
// control characters. An empty string passes.
bool usable(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = unicode::next_code_point(s, i);
    if (c == 0xFFFD || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Null stands both for a value that is not text and for text that usable refuses, so callers need
// a single test.
const std::string* text_of(const Val& v) {
  const std::string* t = v.text();
  return t && usable(*t) ? t : nullptr;
}

// A signed decimal number: "+" or "-", then digits with at most one ".", at least
// one digit; no exponent, whatever the locale.
std::optional<double> decimal(std::string_view s) {
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  std::string_view body = s.substr(1);
  size_t digits = 0, points = 0;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double d = 0;
  // from_chars does not accept a leading "+", so only the part after the sign is parsed and the
  // sign is put back below. For "-12.5" it reads 12.5 and returns -12.5.
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  return s[0] == '-' ? -d : d;
}

float be_f32(io::Bytes b, size_t at) {
  uint32_t bits = io::be32(b, at);
  float f;
  // Copying the bits avoids reading an integer through a float pointer, which the aliasing rules
  // forbid.
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

Status read_udta(io::Src& src, uint64_t start, uint64_t end, Moov& moov) {
  KV_TRY(auto children, atoms(src, start, end));
  // Bounds the work on a crowded atom; children after the first 256 are ignored.
  if (children.size() > 256) children.resize(256);
  for (const Atom& c : children) {
    uint64_t len = c.body_end - c.body_start;
    // Only the top byte is tested, so this takes every type that starts with 0xA9, whatever its
    // other three characters.
    if ((c.type >> 24) == 0xA9) {
      if (len > 4096) continue;
      KV_TRY(auto v, src.vec(c.body_start, len));
      io::Bytes b(v.data(), v.size());
      io::Bytes t = b;
      if (b.size() >= 2) {
        uint16_t l = io::be16(b, 0);
        // The text may follow a 16-bit length and two more bytes. With length 5 and a 9-byte body,
        // 5 + 4 fits and the five bytes from offset 4 are used. A bare "Hello" reads as length
        // 0x4865, which does not fit, so the whole body is taken as text.
        if (l != 0 && size_t(l) + 4 <= b.size()) t = b.subspan(4, l);
      }
      if (auto s = io::text(t)) moov.tags.emplace_back(io::fourcc_str(c.type), Val{*s});
    } else if (c.type == fourcc("manu") || c.type == fourcc("modl")) {
      KV_TRY(io::Bytes b, src.read(c.body_start, std::min<uint64_t>(256, len)));
      if (auto s = io::text(b)) moov.tags.emplace_back(io::fourcc_str(c.type), Val{*s});
    } else if (c.type == fourcc("meta")) {
      KV_CHECK(read_meta(src, c.body_start, c.body_end, moov));
    }
  }
  return ok();
}

Status read_meta(io::Src& src, uint64_t start, uint64_t end, Moov& moov) {
  KV_TRY(io::Bytes probe, src.read(io::add_sat(start, 4), 4));
  // A "meta" atom comes in two layouts: with four version and flag bytes before its children, or
  // without. If "hdlr" sits at offset 4, it is the type of the first child, so the children begin
  // at start; otherwise the four bytes are skipped.
  uint64_t from = io::eq(probe, 0, "hdlr") ? start : io::add_sat(start, 4);
  KV_TRY(auto children, atoms(src, from, end));
  std::vector<std::string> keys;
  for (const Atom& c : children) {
    if (c.type != fourcc("keys")) continue;
    KV_TRY(auto v, src.vec(c.body_start, std::min<uint64_t>(65536, c.body_end - c.body_start)));
    io::Bytes b(v.data(), v.size());
    if (b.size() >= 8) {
      uint32_t n = std::min<uint32_t>(io::be32(b, 4), 1024);
      size_t p = 8;
      for (uint32_t i = 0; i < n; ++i) {
        if (!io::has(b, p, 8)) break;
        uint32_t size = io::be32(b, p);
        // Each entry's size includes its own 8-byte header. A smaller size would make size - 8
        // wrap around, and zero would never advance p. The loop stops instead of skipping a bad
        // entry, because items refer to keys by position and a gap would shift the later names.
        if (size < 8 || !io::has(b, p, size)) break;
        keys.push_back(lossy(b.subspan(p + 8, size - 8)));
        p += size;
      }
    }
    break;
  }
  for (const Atom& c : children) {
    if (c.type != fourcc("ilst")) continue;
    KV_TRY(auto list, atoms(src, c.body_start, c.body_end));
    if (list.size() > 1024) list.resize(1024);
    for (const Atom& item : list) {
      // With a key table, the item type is a 1-based index: type 1 means keys[0]. A type outside
      // the table is read as a four-character code, which is far larger than the at most 1024
      // keys.
      std::string name = !keys.empty() && item.type >= 1 && item.type <= keys.size() ? keys[item.type - 1]
                                                                                     : io::fourcc_str(item.type);
      KV_TRY(auto parts, atoms(src, item.body_start, item.body_end));
      const Atom* data = nullptr;
      for (const Atom& p : parts) {
        if (p.type == fourcc("data")) {
          data = &p;
          break;
        }
      }
      if (!data) continue;
      uint64_t len = data->body_end - data->body_start;
      // The first eight bytes are the type code and a field that is skipped, which leaves at most
      // 4096 bytes of value.
      if (len < 8 || len > 4104) continue;
      KV_TRY(auto v, src.vec(data->body_start, len));
      io::Bytes b(v.data(), v.size());
      uint32_t type = b.size() >= 4 ? io::be32(b, 0) : 0;
      if (auto val = value(type, b.size() >= 8 ? b.subspan(8) : io::Bytes())) moov.tags.emplace_back(name, *val);
    }
    break;
  }
  // The first XML text found is kept, even when read_meta runs again on the same moov. The four
  // bytes before the text are skipped.
  if (!moov.camera_xml) {
    for (const Atom& c : children) {
      if (c.type != fourcc("xml ")) continue;
      KV_TRY(io::Bytes b, src.read(c.body_start, std::min<uint64_t>(262144, c.body_end - c.body_start)));
      moov.camera_xml = lossy(b.size() > 4 ? b.subspan(4) : io::Bytes());
      break;
    }
  }
  return ok();
}

// Decodes the payload of a "data" atom by its type code. An empty result makes read_meta drop the
// item, both for unknown codes and for payloads of the wrong size.
std::optional<Val> value(uint32_t type, io::Bytes b) {
  switch (type) {
    case 1:
      if (auto s = io::text(b)) return Val{*s};
      return std::nullopt;
    case 2:
      if (auto s = io::utf16(b, false)) return Val{*s};
      return std::nullopt;
    case 21: case 65: case 66: case 67: case 74: {
      if (b.empty() || b.size() > 8) return std::nullopt;
      uint64_t u = 0;
      for (uint8_t x : b) u = u << 8 | x;
      int shift = 64 - int(b.size()) * 8;
      // Sign-extends a short integer by moving its top bit to bit 63 and shifting back. The single
      // byte 0xFE gives a shift of 56 and the result -2. The size check above keeps the shift
      // below 64, where it would be undefined.
      int64_t s = shift ? int64_t(u << shift) >> shift : int64_t(u);
      return Val{s};
    }
    // These codes are not sign-extended, so the byte 0xFE stays 254.
    case 22: case 75: case 76: case 77: case 78: {
      if (b.empty() || b.size() > 8) return std::nullopt;
      uint64_t u = 0;
      for (uint8_t x : b) u = u << 8 | x;
      return Val{int64_t(u)};
    }
    case 70: case 71:
      if (b.size() < 8) return std::nullopt;
      return Val{std::make_pair(double(be_f32(b, 0)), double(be_f32(b, 4)))};
    default:
      return std::nullopt;
  }
}

// Brings differently written tag names to one lower-case form that tags can compare. Words are
// split where a capital follows a lower-case letter or digit, so a run of capitals stays together:
// "cameraISOSensitivity" becomes "camera_isosensitivity".
std::string normalise(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t drop = 0;
  if (parts[0] == "tv" || parts[0] == "com" || parts[0] == "org" || parts[0] == "net") {
    // Drops up to three leading labels of a reverse domain name but keeps at least the last:
    // "com.a.b.creationdate" gives "creationdate", and "com.a.model" gives "model".
    drop = std::min<size_t>(parts.size() - 1, 3);
  }
  std::string out;
  for (size_t i = drop; i < parts.size(); ++i) {
    if (i > drop) out += '_';
    std::string_view p = parts[i];
    bool prev_lower_digit = false;
    for (size_t k = 0; k < p.size();) {
      unsigned char c = static_cast<unsigned char>(p[k]);
      if (c >= 'A' && c <= 'Z') {
        if (prev_lower_digit) out += '_';
        out += char(c - 'A' + 'a');
        prev_lower_digit = false;
        ++k;
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += char(c);
        prev_lower_digit = true;
        ++k;
      } else {
        // One "_" per character, whatever its encoded length.
        size_t before = k;
        unicode::next_code_point(p, k);
        // Guarantees progress, as the loop would never end if k stayed where it was.
        if (k == before) ++k;
        out += '_';
        prev_lower_digit = false;
      }
    }
  }
  // Outer underscores go, so a leading symbol leaves no trace: a name of 0xA9 and "nam" ends as
  // "nam". A name made only of such characters becomes empty.
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return {};
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

// Takes the first two signed numbers as latitude and longitude in degrees and ignores a third.
// "+12.5-045.25+010/" gives 12.5 and -45.25, because the third sign ends the longitude.
std::optional<std::pair<double, double>> iso6709(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  size_t lat = t.find_first_of("+-");
  if (lat == std::string_view::npos || lat + 1 >= t.size()) return std::nullopt;
  size_t lon = t.find_first_of("+-", lat + 1);
  if (lon == std::string_view::npos) return std::nullopt;
  size_t slash = t.find('/');
  // A slash ends a position, so a second sign after it does not belong to this one.
  if (slash != std::string_view::npos && slash < lon) return std::nullopt;
  size_t lon_end = t.find_first_of("+-", lon + 1);
  if (lon_end == std::string_view::npos) lon_end = slash == std::string_view::npos ? t.size() : slash;
  std::string_view lon_text = t.substr(lon, lon_end - lon);
  while (!lon_text.empty() && lon_text.back() == '/') lon_text.remove_suffix(1);
  auto la = decimal(t.substr(lat, lon - lat));
  auto lo = decimal(lon_text);
  if (!la || !lo) return std::nullopt;
  // The range check also turns away latitudes packed as degrees and minutes, such as +4851. Zero
  // for both numbers counts as no position.
  if (std::fabs(*la) > 90 || std::fabs(*lo) > 180 || (*la == 0 && *lo == 0)) return std::nullopt;
  return std::make_pair(*la, *lo);
}

// Most fields keep the first usable value, and anything already in info stays. The exceptions are
// the crop size, the recorded date and the capture time built from the timecode.
void tags(const Moov& moov, Family fam, MediaInfo& info, std::optional<time::TimecodeFields> tc) {
  std::optional<int64_t> candidate;
  bool have_candidate = false;
  std::optional<std::string> date_recorded;
  bool braw = fam == Family::Braw;
  for (const auto& [name, val] : moov.tags) {
    std::string key = normalise(name);
    const std::string* t = text_of(val);
    auto is = [&](std::initializer_list<std::string_view> keys) {
      for (auto k : keys) {
        if (key == k) return true;
      }
      return false;
    };
    if (is({"mak", "make", "manu", "manufacturer", "camera_maker", "encoder_device_manufacturer"})) {
      if (!info.camera_make && t) info.camera_make = *t;
    } else if (is({"mod", "mdl", "modl", "model", "modelname", "model_name", "camera_type", "camera_model"})) {
      if (!info.camera_model && t) info.camera_model = *t;
    } else if (is({"lens_type", "lens_model", "camera_lens_model"})) {
      if (!info.lens && t) info.lens = *t;
    } else if (is({"iso", "camera_isosensitivity"})) {
      if (!info.iso && t) {
        std::string_view s = unicode::trim(*t);
        // from_chars does not accept a plus sign. The result code below also catches numbers too
        // large for 32 bits, and zero is refused, so "+800" gives 800 while "0" leaves the field
        // empty.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits && ec == std::errc() && ptr == s.data() + s.size() && v != 0) info.iso = v;
      }
    } else if (is({"day", "creationdate"})) {
      // Held back until the loop ends, since a recorded date with a timecode takes precedence. A
      // date that fails to parse does not block a later one.
      if (!have_candidate && t) {
        if (auto p = time::parse(*t)) {
          if (auto u = time::to_unix(p->dt, p->offset)) {
            candidate = u;
            have_candidate = true;
          }
        }
      }
    } else if (is({"xyz", "location_iso6709"})) {
      if (!info.gps && t) info.gps = iso6709(*t);
    } else if (key == "crop_size") {
      auto* pair = std::get_if<std::pair<double, double>>(&val.v);
      // The bounds keep the conversion to uint32_t defined, and NaN fails the comparisons. The
      // previous size must be saved as "encoded_size" before it is overwritten.
      if (braw && pair && pair->first >= 1 && pair->first < 100000 && pair->second >= 1 && pair->second < 100000) {
        if (info.width && info.height) {
          io::set(info.extra, "encoded_size", std::to_string(*info.width) + "x" + std::to_string(*info.height));
        }
        info.width = uint32_t(std::round(pair->first));
        info.height = uint32_t(std::round(pair->second));
      }
    } else if (key == "braw_codec_bitrate") {
      if (auto* i = std::get_if<int64_t>(&val.v)) io::set(info.extra, "bitrate", std::to_string(*i));
    } else if (key == "braw_compression_ratio") {
      if (t) io::set(info.extra, "compression", *t);
    } else if (key == "date_recorded") {
      // Unlike the fields above, the last text value wins here.
      if (val.text()) date_recorded = *val.text();
    } else if (is({"crop_origin", "safe_area", "viewing_bmdgen", "sensor_area_captured"}) ||
               (key.rfind("post_3dlut_embedded_", 0) == 0 && key != "post_3dlut_embedded_title") ||
               (key == "camera_id" && braw)) {
      // not facts we keep
    } else if (t && t->size() <= 256 && !key.empty()) {
      static const std::pair<std::string_view, std::string_view> kNames[] = {
          {"nam", "title"},       {"art", "artist"},          {"alb", "album"},
          {"cmt", "comment"},     {"des", "description"},     {"swr", "software"},
          {"too", "software"},    {"reel_name", "reel"},      {"viewing_gamma", "gamma"},
          {"viewing_gamut", "gamut"}, {"post_3dlut_embedded_title", "embedded_lut"}};
      std::string out = key;
      for (auto [k, v] : kNames) {
        if (k == key) out = std::string(v);
      }
      io::put(info.extra, out, *t);
    }
  }
  if (braw && date_recorded && tc) {
    if (auto p = time::parse(*date_recorded)) {
      if (tc->seconds <= 59 && tc->minutes <= 59 && tc->hours <= 23) {
        time::LocalDateTime dt = p->dt;
        // Takes the day from the recorded date and the time of day from the timecode: 14:30:05
        // becomes 52205 seconds. A timecode outside the clock range clears the capture time, so
        // the candidate below can fill it.
        dt.secs = uint32_t(tc->hours * 3600 + tc->minutes * 60 + tc->seconds);
        info.captured_at = time::to_unix(dt, std::nullopt);
      } else {
        info.captured_at.reset();
      }
    }
  }
  if (!info.captured_at) info.captured_at = candidate;
}

// A plain text search, not an XML parser: it looks at the first matching element only, needs
// double quotes and does not decode entities.
std::optional<std::string> xml_attr(std::string_view xml, std::string_view element, std::string_view attr) {
  std::string open = "<" + std::string(element) + " ";
  size_t a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  size_t close = xml.find('>', a);
  if (close == std::string_view::npos) return std::nullopt;
  // Cutting at ">" keeps the search from finding the attribute in a later element. The space at
  // the start of needle keeps it from matching the tail of a longer attribute name.
  std::string_view tag = xml.substr(a, close - a);
  std::string needle = " " + std::string(attr) + "=\"";
  size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + needle.size();
  size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string v(unicode::trim(tag.substr(start, end - start)));
  if (v.empty()) return std::nullopt;
  return v;
}

// Fills camera, lens and capture time only where they are unset, so values found earlier take
// precedence.
void sony_xml(std::string_view xml, MediaInfo& info) {
  if (!info.camera_make) info.camera_make = xml_attr(xml, "Device", "manufacturer");
  if (!info.camera_model) info.camera_model = xml_attr(xml, "Device", "modelName");
  if (!info.lens) info.lens = xml_attr(xml, "Lens", "modelName");
  if (!info.captured_at) {
    if (auto v = xml_attr(xml, "CreationDate", "value")) {
      if (auto p = time::parse(*v)) info.captured_at = time::to_unix(p->dt, p->offset);
    }
  }
  io::put(info.extra, "capture_fps", xml_attr(xml, "VideoFrame", "captureFps"));
}

}  // namespace kv::media::bmff

/*
 * Walks the directories of a TIFF structure into an Exif record, then turns that record into media
 * facts and an image size. The reader checks the byte order mark and works through a stack of
 * directory offsets; the walker decodes the entries of one directory and pushes the offsets it
 * finds there. Most fields keep the first value that decodes, so the order of visits decides which
 * directory wins. The apply and size functions expect a record whose reading has finished.
 */
#include "media/src/tiff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/src/unicode.h"
#include "media/src/time.h"

namespace kv::media {
namespace tiff {
namespace {

uint16_t u16(io::Bytes b, size_t at, bool le) { return le ? io::le16(b, at) : io::be16(b, at); }
uint32_t u32(io::Bytes b, size_t at, bool le) { return le ? io::le32(b, at) : io::be32(b, at); }

// Bytes per element of a TIFF field type; 0 marks an unknown type, whose entry the walker skips.
size_t element_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Filters by directory kind because the same tag number can mean different things elsewhere, as 1
// to 4 do outside GPS. A new tag must be added here as well as in `handle`, or it is never
// decoded. Since the EXIF and GPS pointers are accepted in Main alone, no other directory can lead
// to them.
bool wanted(Ifd kind, uint16_t tag) {
  switch (kind) {
    case Ifd::Main:
      switch (tag) {
        case 46: case 254: case 256: case 257: case 271: case 272: case 274: case 305: case 306:
        case 315: case 330: case 33432: case 34665: case 34853: case 50706: case 50708: case 50720:
          return true;
      }
      return false;
    case Ifd::Sub:
      return tag == 254 || tag == 256 || tag == 257 || tag == 330 || tag == 50720;
    case Ifd::Exif:
      switch (tag) {
        case 33434: case 33437: case 34855: case 34867: case 36867: case 36868: case 36880:
        case 36881: case 37386: case 40962: case 40963: case 41989: case 42033: case 42036:
          return true;
      }
      return false;
    case Ifd::Gps:
      return tag >= 1 && tag <= 4;
  }
  return false;
}

// A directory waiting to be read. The offset is relative to the structure's base, and the depth
// limits how far next-directory links are followed.
struct Work {
  uint32_t offset;
  Ifd kind;
  int depth;
};

void set_text(std::optional<std::string>& field, uint16_t type, io::Bytes value) {
  // The first text wins; types other than 2 (ASCII) and 7 (undefined bytes) are ignored.
  if (field || (type != 2 && type != 7)) return;
  field = io::text(value);
}

template <class T>
void set_once(std::optional<T>& field, std::optional<T> v) {
  // A value that failed to decode leaves the field open for a later entry.
  if (!field && v) field = v;
}

struct Walker {
  io::Src& src;
  uint64_t base;
  bool le;
  Exif& exif;
  std::vector<Work> stack;

  // Reads a 2-byte count, that many 12-byte entries and a 4-byte link to the next directory.
  // Width, height, subfile type and crop arrive as separate entries, so they are gathered in
  // locals and judged together after the loop.
  Status directory(const Work& w) {
    uint64_t at = io::add_sat(base, w.offset);
    KV_TRY(io::Bytes cb, src.read(at, 2));
    if (cb.size() < 2) return io::eof();
    uint16_t count = u16(cb, 0, le);
    // The limit also bounds the read below to 12004 bytes.
    if (count < 1 || count > 1000) return io::malformed();
    KV_TRY(std::vector<uint8_t> entries, src.vec(io::add_sat(at, 2), uint64_t(count) * 12 + 4));
    io::Bytes eb(entries.data(), entries.size());
    std::optional<uint32_t> width, height;
    uint32_t subfile = 0;
    std::optional<Size> crop;
    for (size_t i = 0; i < count; ++i) {
      size_t e = i * 12;
      // A table cut short ends here: fields already stored and offsets already pushed remain, but
      // this directory's size, crop and next link are not recorded.
      if (!io::has(eb, e, 12)) return io::eof();
      uint16_t tag = u16(eb, e, le);
      uint16_t type = u16(eb, e + 2, le);
      uint32_t n = u32(eb, e + 4, le);
      if (!wanted(w.kind, tag)) continue;
      size_t el = element_size(type);
      if (el == 0) continue;
      uint64_t size = io::mul_sat(n, el);
      uint32_t value_offset = u32(eb, e + 8, le);
      // Handled ahead of the 4096-byte limit because the preview is not loaded: just its position
      // and length are noted, with the base added to make a file offset.
      if (tag == 46 && w.kind == Ifd::Main) {
        if (!exif.preview_jpeg) exif.preview_jpeg = {io::add_sat(base, value_offset), n};
        continue;
      }
      if (size > 4096 || already_set(tag)) continue;
      io::Bytes v;
      // Values of up to 4 bytes sit in the entry itself, starting at its byte 8, in either byte
      // order. One 16-bit number takes the first two of those bytes; three of them need 6 bytes
      // and are stored elsewhere, at the offset.
      if (size <= 4) {
        v = eb.subspan(e + 8, size);
      } else {
        // Only a prefix is ever decoded: texts up to 1024 bytes, numbers up to 8 elements.
        uint64_t need = std::min<uint64_t>(size, (type == 2 || type == 7) ? 1024 : 64);
        // The read may come back short; the decoders check bounds and give none for elements past
        // the end.
        KV_TRY(v, src.read(io::add_sat(base, value_offset), need));
      }
      handle(w, tag, type, v, width, height, subfile, crop);
    }
    if (width && height && *width && *height) {
      if (w.kind == Ifd::Main && !exif.main_size) exif.main_size = Size{*width, *height};
      // Bit 0 of the subfile type marks a reduced-resolution copy such as a thumbnail, which must
      // not count as a candidate for the full image size.
      if ((subfile & 1) == 0) exif.image_sizes.push_back({*width, *height});
    }
    if (crop && crop->first && crop->second && !exif.default_crop) exif.default_crop = crop;
    size_t next_at = size_t(count) * 12;
    // Linked directories are read as Sub, so they add sizes and crops but no camera fields. Depths
    // 0 to 3 pass the test, which allows four links in a row from the first directory. Being
    // pushed last, the link is visited before the pointers found in the entries.
    if (io::has(eb, next_at, 4) && (w.kind == Ifd::Main || w.kind == Ifd::Sub) && w.depth <= 3) {
      stack.push_back({u32(eb, next_at, le), Ifd::Sub, w.depth + 1});
    }
    return ok();
  }

  // Fields that keep their first value need no further reads once set.
  bool already_set(uint16_t tag) const {
    // Sizes, crops and directory pointers fall to the default because they must be decoded afresh
    // for each directory.
    switch (tag) {
      case 1: return exif.gps_latitude_ref.has_value();
      case 2: return exif.gps_latitude.has_value();
      case 3: return exif.gps_longitude_ref.has_value();
      case 4: return exif.gps_longitude.has_value();
      case 271: return exif.make.has_value();
      case 272: return exif.model.has_value();
      case 274: return exif.orientation.has_value();
      case 305: return exif.software.has_value();
      case 306: return exif.date_time.has_value();
      case 315: return exif.artist.has_value();
      case 33432: return exif.copyright.has_value();
      case 33434: return exif.exposure_time.has_value();
      case 33437: return exif.f_number.has_value();
      case 34855: return exif.iso.has_value();
      case 34867: return exif.iso_speed.has_value();
      case 36867: return exif.date_time_original.has_value();
      case 36868: return exif.date_time_digitized.has_value();
      case 36880: return exif.offset_time.has_value();
      case 36881: return exif.offset_time_original.has_value();
      case 37386: return exif.focal_length.has_value();
      case 40962: return exif.pixel_x_dimension.has_value();
      case 40963: return exif.pixel_y_dimension.has_value();
      case 41989: return exif.focal_length_35mm.has_value();
      case 42033: return exif.body_serial_number.has_value();
      case 42036: return exif.lens_model.has_value();
      case 50708: return exif.unique_camera_model.has_value();
      default: return false;
    }
  }

  // Stores one decoded value, either in the shared record or in the per-directory locals that
  // `directory` passes by reference. The decoders return none when the type doesn't fit, which
  // leaves first-value fields untouched.
  void handle(const Work& w, uint16_t tag, uint16_t type, io::Bytes v, std::optional<uint32_t>& width,
              std::optional<uint32_t>& height, uint32_t& subfile, std::optional<Size>& crop) {
    switch (tag) {
      case 1:
        if (!exif.gps_latitude_ref && !v.empty()) exif.gps_latitude_ref = v[0];
        break;
      case 3:
        if (!exif.gps_longitude_ref && !v.empty()) exif.gps_longitude_ref = v[0];
        break;
      case 2: set_once(exif.gps_latitude, dms(type, v, le)); break;
      case 4: set_once(exif.gps_longitude, dms(type, v, le)); break;
      // A missing or undecodable type counts as 0, a full-resolution image.
      case 254: subfile = uint(type, v, 0, le).value_or(0); break;
      case 256: width = uint(type, v, 0, le); break;
      case 257: height = uint(type, v, 0, le); break;
      case 330:
        // Eight offsets match the prefix the caller loads, 64 bytes for the widest type. Depth 4
        // keeps the next links of these directories from being followed, though their own tag 330
        // entries still are.
        for (size_t k = 0; k < 8; ++k) {
          auto off = uint(type, v, k, le);
          if (!off) break;
          stack.push_back({*off, Ifd::Sub, 4});
        }
        break;
      case 34665:
        if (auto off = uint(type, v, 0, le)) stack.push_back({*off, Ifd::Exif, 0});
        break;
      case 34853:
        if (auto off = uint(type, v, 0, le)) stack.push_back({*off, Ifd::Gps, 0});
        break;
      case 50720:
        if (type == 5) {
          auto a = rational(type, v, 0, le), b = rational(type, v, 1, le);
          // The range is checked before the cast because converting a double outside the range of
          // uint32_t is undefined behaviour. Fractions are cut off.
          if (a && b && *a >= 0 && *b >= 0 && *a < 4294967296.0 && *b < 4294967296.0) {
            crop = Size{uint32_t(*a), uint32_t(*b)};
          }
        } else {
          auto a = uint(type, v, 0, le), b = uint(type, v, 1, le);
          if (a && b) crop = Size{*a, *b};
        }
        break;
      case 50706: exif.is_dng = true; break;
      case 271: set_text(exif.make, type, v); break;
      case 272: set_text(exif.model, type, v); break;
      case 274: set_once(exif.orientation, uint(type, v, 0, le)); break;
      case 305: set_text(exif.software, type, v); break;
      case 306: set_text(exif.date_time, type, v); break;
      case 315: set_text(exif.artist, type, v); break;
      case 33432: set_text(exif.copyright, type, v); break;
      case 33434:
        // Kept as two integers so that `apply` can test both for zero before dividing.
        if (!exif.exposure_time && v.size() >= 8) exif.exposure_time = {u32(v, 0, le), u32(v, 4, le)};
        break;
      case 33437: set_once(exif.f_number, rational(type, v, 0, le)); break;
      case 34855: set_once(exif.iso, uint(type, v, 0, le)); break;
      case 34867: set_once(exif.iso_speed, uint(type, v, 0, le)); break;
      case 36867: set_text(exif.date_time_original, type, v); break;
      case 36868: set_text(exif.date_time_digitized, type, v); break;
      case 36880: set_text(exif.offset_time, type, v); break;
      case 36881: set_text(exif.offset_time_original, type, v); break;
      case 37386: set_once(exif.focal_length, rational(type, v, 0, le)); break;
      case 40962: set_once(exif.pixel_x_dimension, uint(type, v, 0, le)); break;
      case 40963: set_once(exif.pixel_y_dimension, uint(type, v, 0, le)); break;
      case 41989: set_once(exif.focal_length_35mm, uint(type, v, 0, le)); break;
      case 42033: set_text(exif.body_serial_number, type, v); break;
      case 42036: set_text(exif.lens_model, type, v); break;
      case 50708: set_text(exif.unique_camera_model, type, v); break;
    }
    (void)w;
  }
};

}  // namespace

// Decodes element `i` as an unsigned number, or none when it lies past the end or the type isn't
// handled. Types 8 and 9 are signed in the file but come back as their raw bits.
std::optional<uint32_t> uint(uint16_t type, io::Bytes v, size_t i, bool le) {
  switch (type) {
    case 1: case 7:
      if (i < v.size()) return v[i];
      return std::nullopt;
    case 3: case 8:
      if (io::has(v, i * 2, 2)) return u16(v, i * 2, le);
      return std::nullopt;
    case 4: case 9: case 13:
      if (io::has(v, i * 4, 4)) return u32(v, i * 4, le);
      return std::nullopt;
    case 5: {
      if (!io::has(v, i * 8, 8)) return std::nullopt;
      uint32_t num = u32(v, i * 8, le), den = u32(v, i * 8 + 4, le);
      if (den == 0) return std::nullopt;
      // Rounds to the nearest whole number, so 5/2 gives 3. With a denominator of at least 1 the
      // result fits 32 bits.
      return static_cast<uint32_t>(std::round(double(num) / double(den)));
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> rational(uint16_t type, io::Bytes v, size_t i, bool le) {
  if ((type != 5 && type != 10) || !io::has(v, i * 8, 8)) return std::nullopt;
  uint32_t num = u32(v, i * 8, le), den = u32(v, i * 8 + 4, le);
  if (den == 0) return std::nullopt;
  if (type == 5) return double(num) / double(den);
  // Type 10 is signed, so both halves are reinterpreted: 0xFFFFFFFF over 3 is -1/3.
  return double(int32_t(num)) / double(int32_t(den));
}

// Turns degrees, minutes and seconds into degrees. Degrees are required, the other two default to
// 0: 40/1, 26/1, 4614/100 gives 40 + 26/60 + 46.14/3600, about 40.44615. The hemisphere is applied
// later from the reference letter.
std::optional<double> dms(uint16_t type, io::Bytes v, bool le) {
  auto d = rational(type, v, 0, le);
  if (!d) return std::nullopt;
  return *d + rational(type, v, 1, le).value_or(0) / 60 + rational(type, v, 2, le).value_or(0) / 3600;
}

std::string trim_float(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string s(buf);
  // Zeros are removed only up to the point, then the point itself: "50.0" becomes "50", while
  // "2.8" stays.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Header errors are returned to the caller, but a damaged directory is passed over so that the
// others still count. Bytes 2 and 3 are not checked, which lets through the raw variants that
// differ from plain TIFF there.
Status read(io::Src& src, uint64_t base, Ifd first, Exif& exif) {
  KV_TRY(io::Bytes h, src.read(base, 8));
  if (h.size() < 8) return io::eof();
  bool le;
  if (h[0] == 'I' && h[1] == 'I') {
    le = true;
  } else if (h[0] == 'M' && h[1] == 'M') {
    le = false;
  } else {
    return io::malformed();
  }
  Walker w{src, base, le, exif, {}};
  w.stack.push_back({u32(h, 4, le), first, 0});
  std::vector<uint32_t> seen;
  while (!w.stack.empty()) {
    Work work = w.stack.back();
    w.stack.pop_back();
    // Offset 0 ends a chain. The list of visited offsets breaks loops, and the cap of 24 bounds
    // the work on hostile nesting. An offset is read once, under the kind it was first popped
    // with.
    if (work.offset == 0 || seen.size() >= 24 ||
        std::find(seen.begin(), seen.end(), work.offset) != seen.end()) {
      continue;
    }
    // Recorded before the walk, so a directory that links to itself is not read again.
    seen.push_back(work.offset);
    KV_CHECK(io::soft(w.directory(work)));
  }
  return ok();
}

}  // namespace tiff

Size displayed(const Exif& exif, Size size) {
  // Orientations 5 to 8 include a quarter turn: a 6000x4000 image with orientation 6 is shown as
  // 4000x6000.
  if (exif.orientation && *exif.orientation >= 5 && *exif.orientation <= 8) std::swap(size.first, size.second);
  return size;
}

void Exif::apply(const Exif& e, MediaInfo& info) {
  if (!info.camera_make && e.make) info.camera_make = e.make;
  if (!info.camera_model) {
    if (e.model) {
      info.camera_model = e.model;
    } else if (e.unique_camera_model) {
      info.camera_model = e.unique_camera_model;
    }
  }
  if (!info.lens && e.lens_model) info.lens = e.lens_model;
  if (!info.iso) {
    // 0 and 65535, the largest 16-bit value, are not taken as real: with `iso` at 65535 and
    // `iso_speed` at 102400 the result is 102400. Without a usable `iso_speed` the field stays
    // unset.
    std::optional<uint32_t> v = (e.iso && *e.iso != 0 && *e.iso != 65535) ? e.iso : e.iso_speed;
    if (v && *v != 0) info.iso = v;
  }
  // Capture time: the first date text that parses, with its paired offset text.
  struct Choice {
    const std::optional<std::string>* date;
    const std::optional<std::string>* offset;
  };
  // Both branches are members of `e`, so the reference binds to one of them without a copy and its
  // address stays good in the table below.
  const std::optional<std::string>& original_offset = e.offset_time_original ? e.offset_time_original : e.offset_time;
  const Choice choices[] = {{&e.date_time_original, &original_offset},
                            {&e.date_time_digitized, &e.offset_time},
                            {&e.date_time, &e.offset_time}};
  for (const Choice& c : choices) {
    if (!*c.date) continue;
    auto parsed = time::parse(**c.date);
    if (!parsed) continue;
    if (!info.captured_at) {
      std::optional<int32_t> off = *c.offset ? time::parse_offset(**c.offset) : std::nullopt;
      info.captured_at = time::to_unix(parsed->dt, off);
      if (off) io::set(info.extra, "time_zone", std::string(unicode::trim(**c.offset)));
    }
    // The search ends at the first text that parses, even if its time falls outside the accepted
    // range, so a less specific date never stands in for it.
    break;
  }
  if (!info.gps && e.gps_latitude && e.gps_longitude) {
    double lat = *e.gps_latitude, lon = *e.gps_longitude;
    // Both coordinates at exactly 0 are treated as a missing fix. The letters are applied
    // afterwards; an absent letter leaves the value's sign as it is.
    if (std::fabs(lat) <= 90 && std::fabs(lon) <= 180 && !(lat == 0 && lon == 0)) {
      if (e.gps_latitude_ref == uint8_t('S')) lat = -lat;
      if (e.gps_longitude_ref == uint8_t('W')) lon = -lon;
      info.gps = {lat, lon};
    }
  }
  if (e.exposure_time && e.exposure_time->first && e.exposure_time->second) {
    double secs = double(e.exposure_time->first) / double(e.exposure_time->second);
    std::string text;
    // Below one second the time is shown as a fraction: 10/1250 is 0.008, giving "1/125". Longer
    // times are decimal, so 5/2 gives "2.5 s".
    if (secs < 1) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "1/%.0f", std::round(1 / secs));
      text = buf;
    } else {
      text = tiff::trim_float(secs) + " s";
    }
    io::put(info.extra, "exposure", text);
  }
  if (e.f_number && *e.f_number > 0) io::put(info.extra, "aperture", "f/" + tiff::trim_float(*e.f_number));
  if (e.focal_length && *e.focal_length > 0) {
    io::put(info.extra, "focal_length", tiff::trim_float(*e.focal_length) + " mm");
  }
  if (e.focal_length_35mm && *e.focal_length_35mm) {
    io::put(info.extra, "focal_length_35mm", std::to_string(*e.focal_length_35mm) + " mm");
  }
  io::put(info.extra, "software", e.software);
  io::put(info.extra, "artist", e.artist);
  io::put(info.extra, "copyright", e.copyright);
  io::put(info.extra, "camera_serial", e.body_serial_number);
}

// For raw files the order is crop, then the largest full-resolution image, unless the EXIF pixel
// dimensions cover at least the same area. Other files use the first main directory's size and
// fall back to the pixel dimensions.
std::optional<Size> Exif::dims(const Exif& e, bool raw) {
  std::optional<Size> p;
  if (e.pixel_x_dimension && e.pixel_y_dimension && *e.pixel_x_dimension && *e.pixel_y_dimension) {
    p = Size{*e.pixel_x_dimension, *e.pixel_y_dimension};
  }
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  auto area = [](Size s) { return uint64_t(s.first) * s.second; };
  if (raw) {
    if (e.default_crop) return e.default_crop;
    if (!e.image_sizes.empty()) {
      Size best = e.image_sizes[0];
      for (const Size& s : e.image_sizes) {
        // On equal areas the image recorded later wins.
        if (area(s) >= area(best)) best = s;
      }
      if (!p || area(best) > area(*p)) return best;
      return p;
    }
    return p;
  }
  return e.main_size ? e.main_size : p;
}

}  // namespace kv::media

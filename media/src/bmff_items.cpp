/*
 * Holds three readers that add to MediaInfo outside the usual track path. items() handles still
 * images: it links the primary item to its size and rotation properties through ipma_for(), and
 * finds the Exif item through iloc_find(). For CR3, read_cmt() collects Exif into the Moov during
 * the moov walk, and cr3() applies it later. braw_frame() reads the small tagged boxes at the head
 * of a Blackmagic RAW frame.
 */
#include "media/src/bmff.h"

namespace kv::media::bmff {
namespace {

using io::fourcc;

constexpr uint8_t kCmt[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                              0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// A reader of big-endian fields that fails softly past the end.
struct Cursor {
  io::Bytes b;
  size_t p = 0;
  // Once false it stays false, and later takes return 0 without moving. Callers can therefore read
  // several fields and test once, before trusting them.
  bool ok = true;
  // Accepts up to 8 bytes, the width of the result: 01 02 gives 258. A width of 0 yields 0 and
  // consumes nothing, which iloc_find() uses for fields that are absent.
  uint64_t take(size_t n) {
    if (!ok || !io::has(b, p, n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[p + i];
    p += n;
    return v;
  }
};

}  // namespace

// atoms() leaves user_type empty when it could not read the 16 bytes, and such a box does not
// match.
bool is_cmt(const Atom& a) {
  return a.user_type && std::equal(a.user_type->begin(), a.user_type->end(), std::begin(kCmt));
}

// The matching children each hold a TIFF structure, and they are merged into the one moov.exif. A
// soft failure in one leaves the others usable.
Status read_cmt(io::Src& src, const Atom& uuid, Moov& moov) {
  KV_TRY(auto children, atoms(src, uuid.body_start, uuid.body_end));
  for (const Atom& c : children) {
    std::optional<Ifd> kind;
    if (c.type == fourcc("CMT1")) kind = Ifd::Main;
    if (c.type == fourcc("CMT2")) kind = Ifd::Exif;
    if (c.type == fourcc("CMT4")) kind = Ifd::Gps;
    if (kind) KV_CHECK(io::soft(tiff::read(src, c.body_start, *kind, moov.exif)));
  }
  return ok();
}

// Returns the property numbers linked to an item, counted from 1 in ipco order. Entries have
// variable length, so those before the wanted one must be stepped through. An item that is not
// found gives an empty list.
std::vector<uint16_t> ipma_for(io::Bytes b, uint32_t item) {
  if (b.size() < 8) return {};
  uint8_t version = b[0];
  // The low flag bit selects 2-byte associations with 15-bit numbers over 1-byte ones with 7 bits.
  bool wide = b[3] & 1;
  uint32_t count = std::min<uint32_t>(io::be32(b, 4), 100000);
  Cursor c{b, 8};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = uint32_t(c.take(version == 0 ? 2 : 4));
    uint32_t n = uint32_t(c.take(1));
    if (!c.ok) return {};
    std::vector<uint16_t> list;
    for (uint32_t k = 0; k < n; ++k) {
      if (wide) {
        if (!io::has(b, c.p, 2)) break;
        // The top bit is a flag, not part of the number: 80 05 gives 5, and in the narrow form 81
        // gives 1.
        list.push_back(uint16_t((b[c.p] & 0x7F) << 8 | b[c.p + 1]));
      } else {
        if (!io::has(b, c.p, 1)) break;
        list.push_back(b[c.p] & 0x7F);
      }
      c.p += wide ? 2 : 1;
    }
    if (id == item) return list;
    // Steps over associations that were not read because the data ran out; after a full list this
    // adds 0. The next line then ends the search.
    c.p += (n - std::min<uint32_t>(n, uint32_t(list.size()))) * (wide ? 2 : 1);
    if (c.p > b.size()) return {};
  }
  return {};
}

// Returns the absolute offset and the length of the item's first extent. Later extents are read
// past but not reported.
std::optional<std::pair<uint64_t, uint64_t>> iloc_find(io::Bytes b, uint32_t item) {
  if (b.size() < 6) return std::nullopt;
  uint8_t v = b[0];
  // Two field widths share a byte: 0x44 means 4-byte offsets and 4-byte lengths. Other widths than
  // 0, 4 and 8 end the search.
  size_t off_size = b[4] >> 4, len_size = b[4] & 0xF, base_size = b[5] >> 4;
  size_t index_size = v != 0 ? (b[5] & 0xF) : 0;
  auto valid = [](size_t s) { return s == 0 || s == 4 || s == 8; };
  Cursor c{b, 6};
  uint32_t count;
  if (v < 2) {
    count = uint32_t(c.take(2));
  } else {
    count = std::min<uint32_t>(uint32_t(c.take(4)), 100000);
  }
  if (!c.ok) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = uint32_t(c.take(v < 2 ? 2 : 4));
    uint32_t method = 0;
    // Version 0 has no method field, and 0 means that offsets count from the start of the file.
    if (v != 0) method = uint32_t(c.take(2)) & 0xF;
    c.take(2);
    if (!valid(base_size)) return std::nullopt;
    uint64_t base = c.take(base_size);
    uint32_t extents = uint32_t(c.take(2));
    if (!c.ok) return std::nullopt;
    std::optional<std::pair<uint64_t, uint64_t>> first;
    if (extents && (!valid(index_size) || !valid(off_size) || !valid(len_size))) return std::nullopt;
    if (extents && index_size + off_size + len_size == 0) {
      first = {0, 0};  // extents of no bytes: nothing to walk over
    } else {
      // Extents are walked for unwanted items too, since the next record starts right behind them.
      for (uint32_t e = 0; e < extents; ++e) {
        c.take(index_size);
        uint64_t o = c.take(off_size);
        uint64_t l = c.take(len_size);
        if (!c.ok) return std::nullopt;
        if (e == 0) first = {o, l};
      }
    }
    if (id != item) continue;
    // Other methods do not count from the start of the file, so the offset could not be used with
    // src.
    if (!first || method != 0) return std::nullopt;
    // An unsigned sum smaller than one of its terms has wrapped.
    if (base + first->first < base) return std::nullopt;
    return std::make_pair(base + first->first, first->second);
  }
  return std::nullopt;
}

// Fills size and Exif for a still image. Missing boxes just leave their values unset, and without
// meta the result is still ok.
Status items(io::Src& src, const std::vector<Atom>& top, MediaInfo& info) {
  const Atom* meta = first_of(top, fourcc("meta"));
  if (!meta) return ok();
  // Children of meta start after 4 bytes of version and flags.
  KV_TRY(auto children, atoms(src, io::add_sat(meta->body_start, 4), meta->body_end));
  std::optional<uint32_t> primary, exif_id;
  if (const Atom* pitm = first_of(children, fourcc("pitm"))) {
    KV_TRY(auto v, body(src, *pitm, 16));
    io::Bytes b(v.data(), v.size());
    if (!b.empty() && b[0] == 0 && b.size() >= 6) primary = io::be16(b, 4);
    if (!b.empty() && b[0] != 0 && b.size() >= 8) primary = io::be32(b, 4);
  }
  if (const Atom* iinf = first_of(children, fourcc("iinf"))) {
    KV_TRY(io::Bytes vb, src.read(iinf->body_start, 1));
    // The entry count after the 4 version and flag bytes is 2 bytes in version 0 and 4 in later
    // ones, hence 6 or 8.
    uint64_t start = io::add_sat(iinf->body_start, !vb.empty() && vb[0] == 0 ? 6 : 8);
    KV_TRY(auto entries, atoms(src, start, iinf->body_end));
    for (const Atom& e : entries) {
      if (e.type != fourcc("infe")) continue;
      KV_TRY(auto v, body(src, e, 64));
      io::Bytes b(v.data(), v.size());
      if (b.empty()) continue;
      std::optional<uint32_t> id;
      bool is_exif = false;
      // Version 2 has a 2-byte item id and version 3 a 4-byte one, which moves the item type from
      // 8 to 10.
      if (b[0] == 2) {
        if (b.size() >= 6) id = io::be16(b, 4);
        is_exif = io::eq(b, 8, "Exif");
      } else if (b[0] == 3) {
        if (b.size() >= 8) id = io::be32(b, 4);
        is_exif = io::eq(b, 10, "Exif");
      } else {
        continue;
      }
      if (is_exif) exif_id = id;
    }
  }
  std::optional<uint8_t> turn;
  // The first size linked to the primary item is preferred; the largest size in the file serves if
  // none is linked. Large images may be stored as tiles with sizes of their own, and the largest
  // is then the likelier picture.
  std::optional<std::pair<uint32_t, uint32_t>> chosen, fallback;
  if (const Atom* iprp = first_of(children, fourcc("iprp"))) {
    KV_TRY(auto props, atoms(src, iprp->body_start, iprp->body_end));
    std::vector<uint16_t> assoc;
    if (const Atom* ipma = first_of(props, fourcc("ipma")); ipma && primary) {
      KV_TRY(auto v, body(src, *ipma, 262144));
      assoc = ipma_for(io::Bytes(v.data(), v.size()), *primary);
    }
    if (const Atom* ipco = first_of(props, fourcc("ipco"))) {
      KV_TRY(auto list, atoms(src, ipco->body_start, ipco->body_end));
      for (size_t i = 0; i < list.size(); ++i) {
        // Property numbers start at 1, so list[0] is matched as 1.
        bool associated = std::find(assoc.begin(), assoc.end(), uint16_t(i + 1)) != assoc.end() && i + 1 <= 0xFFFF;
        const Atom& p = list[i];
        if (p.type == fourcc("irot") && associated) {
          KV_TRY(io::Bytes r, src.read(p.body_start, std::min<uint64_t>(1, p.body_end - p.body_start)));
          turn = r.empty() ? 0 : r[0];
        } else if (p.type == fourcc("ispe")) {
          KV_TRY(auto v, body(src, p, 12));
          if (v.size() < 12) continue;
          io::Bytes b(v.data(), v.size());
          std::pair<uint32_t, uint32_t> size{io::be32(b, 4), io::be32(b, 8)};
          if (associated && !chosen) chosen = size;
          // Widened to 64 bits because the product of two 32-bit sides can exceed 32 bits.
          if (!fallback || uint64_t(size.first) * size.second > uint64_t(fallback->first) * fallback->second) {
            fallback = size;
          }
        }
      }
    }
  }
  auto size = chosen ? chosen : fallback;
  if (size && size->first && size->second) {
    info.width = size->first;
    info.height = size->second;
    // The rotation counts quarter turns, so odd values exchange the sides: 4032x3024 with 1
    // becomes 3024x4032.
    if (turn && (*turn & 1)) std::swap(*info.width, *info.height);
  }
  const Atom* iloc = first_of(children, fourcc("iloc"));
  if (exif_id && iloc) {
    KV_TRY(auto v, body(src, *iloc, 262144));
    if (auto loc = iloc_find(io::Bytes(v.data(), v.size()), *exif_id)) {
      auto [o, n] = *loc;
      KV_TRY(uint32_t t, src.be32(o));
      // The item opens with a 4-byte distance to the TIFF header, counted from behind that field.
      // An item at 1000 holding 6 puts the header at 1000 + 6 + 4 = 1010.
      uint64_t start = io::add_sat(io::add_sat(o, t), 4);
      // The header must lie within the item's first extent, otherwise the Exif is skipped.
      if (start < io::add_sat(o, n)) {
        Exif exif;
        KV_CHECK(io::soft(tiff::read(src, start, Ifd::Main, exif)));
        Exif::apply(exif, info);
      }
    }
  }
  return ok();
}

// Applies the Exif first, then sets the size from the largest video track, with later tracks
// winning ties. If no track gives a size, the Exif dimensions are tried; if these fail too, the
// size is not touched here.
void cr3(const Moov& moov, MediaInfo& info) {
  Exif::apply(moov.exif, info);
  std::optional<Size> size;
  uint64_t best = 0;
  for (const Track& t : moov.tracks) {
    // 36 bytes are needed to read the height at 34.
    if (t.handler != fourcc("vide") || t.sample_entry.size() < 36) continue;
    io::Bytes e = t.entry();
    Size s{io::be16(e, 32), io::be16(e, 34)};
    uint64_t area = uint64_t(s.first) * s.second;
    if (!size || area >= best) {
      size = s;
      best = area;
    }
  }
  if (!size || !size->first || !size->second) size = Exif::dims(moov.exif, true);
  if (!size || !size->first || !size->second) return;
  Size d = displayed(moov.exif, *size);
  info.width = d.first;
  info.height = d.second;
}

// Reads at most 4096 bytes at offset. Data that does not carry the bmdf mark is not an error and
// changes nothing.
Status braw_frame(io::Src& src, uint64_t offset, MediaInfo& info) {
  KV_TRY(auto v, src.vec(offset, 4096));
  io::Bytes b(v.data(), v.size());
  if (b.size() < 8 || !io::eq(b, 4, "bmdf")) return ok();
  // The declared size is cut to the bytes read, so the loop below stays inside b.
  uint64_t frame = std::min<uint64_t>(io::be32(b, 0), b.size());
  if (frame < 16) return ok();
  size_t p = 8;
  while (p + 8 <= frame && io::has(b, p, 4)) {
    uint32_t size = io::be32(b, p);
    // A size under 8 would make size - 8 wrap and could stop p from advancing; one that passes the
    // frame end is cut off and ends the scan.
    if (size < 8 || p + size > frame) break;
    io::Bytes payload = b.subspan(p + 8, size - 8);
    auto is = [&](std::string_view s) { return io::eq(b, p + 4, s); };
    if (is("aptr")) io::put(info.extra, "aperture", io::text(payload));
    if (is("dsnc")) io::put(info.extra, "focus_distance", io::text(payload));
    if (is("fcln")) io::put(info.extra, "focal_length", io::text(payload));
    if (is("shtv")) io::put(info.extra, "shutter", io::text(payload));
    // 12 bytes are the header plus the 4 read here. An ISO value already set by an earlier source
    // is kept.
    if (is("isoe") && size >= 12 && io::be32(payload, 0) != 0 && !info.iso) info.iso = io::be32(payload, 0);
    if (is("wkel") && size >= 12) io::put(info.extra, "white_balance_kelvin", std::to_string(io::be32(payload, 0)));
    if (is("wtin") && size >= 10) {
      // The tint is signed: FFF6 is stored as -10.
      io::put(info.extra, "white_balance_tint", std::to_string(int16_t(io::be16(payload, 0))));
    }
    p += size;
  }
  return ok();
}

}  // namespace kv::media::bmff

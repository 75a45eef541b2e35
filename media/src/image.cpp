/*
 * Reads the pixel size, format name and EXIF data of still images, one reader for each format.
 * Simple formats take the size from fixed header offsets, while PNG, WebP and JPEG are walked
 * piece by piece with a limit on the number of steps. EXIF blocks are gathered by tiff::read in a
 * local Exif, which Exif::apply then transfers to info. Where displayed adjusts the size, it must
 * run after the EXIF has been read. jpeg_walk also serves the JPEGs embedded in RAF and TIFF
 * files.
 */
#include "media/src/image.h"

#include "media/src/readers.h"

namespace kv::media::image {
namespace {

// A size with a zero side is ignored, so an earlier valid size survives.
void write_size(MediaInfo& info, Size s) {
  if (s.first == 0 || s.second == 0) return;
  info.width = s.first;
  info.height = s.second;
}

}  // namespace

Result<std::optional<Size>> jpeg_walk(io::Src& src, uint64_t start, Exif& exif) {
  using R = std::optional<Size>;
  KV_TRY(io::Bytes soi, src.read(start, 2));
  if (soi.size() < 2 || soi[0] != 0xFF || soi[1] != 0xD8) return io::malformed();
  uint64_t p = io::add_sat(start, 2);
  for (int i = 0; i < 256; ++i) {
    KV_TRY(io::Bytes m, src.read(p, 4));
    if (m.size() < 4) return io::eof();
    if (m[0] != 0xFF) return io::malformed();
    uint8_t marker = m[1];
    // These markers have no length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      p = io::add_sat(p, 2);
      continue;
    }
    // Image data or the end was reached before a frame header: the walk succeeds, but without a
    // size.
    if (marker == 0xD9 || marker == 0xDA) return R();
    // Extra 0xFF bytes may pad the space before a marker, so the walk moves on by one byte and
    // looks again.
    if (marker == 0xFF) {
      p = io::add_sat(p, 1);
      continue;
    }
    uint16_t len = io::be16(m, 2);
    if (len < 2) return io::malformed();
    if (marker == 0xE1) {
      KV_TRY(io::Bytes id, src.read(io::add_sat(p, 4), 6));
      if (io::eq(id, 0, std::string_view("Exif\0\0", 6))) {
        // Offsets inside the TIFF data count from its own header, which lies 10 bytes on: marker
        // 2, length 2 and identifier 6.
        KV_CHECK(io::soft(tiff::read(src, io::add_sat(p, 10), Ifd::Main, exif)));
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      KV_TRY(io::Bytes sof, src.read(io::add_sat(p, 4), 5));
      if (sof.size() < 5) return io::eof();
      return R(Size{io::be16(sof, 3), io::be16(sof, 1)});
    }
    // The length counts its own two bytes but not the marker, so a length of 16 moves p by 18.
    p = io::add_sat(p, uint64_t(len) + 2);
  }
  return R();
}

// The DNG flag found in the file outranks the extension. Extensions are compared exactly, so ext
// must be in lower case without a dot; an unknown one gives plain TIFF.
TiffFormat tiff_format(std::string_view ext, const Exif& exif) {
  if (exif.is_dng) return {"DNG", true};
  if (ext.size() == 3) {
    static const std::pair<std::string_view, std::string_view> kRaw[] = {
        {"cr2", "Canon CR2"},      {"nef", "Nikon NEF"},     {"nrw", "Nikon NEF"},
        {"arw", "Sony ARW"},       {"srf", "Sony ARW"},      {"sr2", "Sony ARW"},
        {"orf", "Olympus ORF"},    {"rw2", "Panasonic RW2"}, {"rwl", "Panasonic RW2"},
        {"pef", "Pentax PEF"},     {"srw", "Samsung SRW"},   {"3fr", "Hasselblad 3FR"},
        {"fff", "Hasselblad 3FR"}, {"iiq", "Phase One IIQ"}, {"erf", "Epson ERF"},
        {"dcr", "Kodak RAW"},      {"kdc", "Kodak RAW"},     {"mos", "Leaf MOS"},
        {"mrw", "Minolta MRW"}};
    for (const auto& [e, name] : kRaw) {
      if (e == ext) return {std::string(name), true};
    }
  }
  return {"TIFF", false};
}

Status jpeg(io::Src& src, MediaInfo& info) {
  info.format = "JPEG";
  Exif exif;
  KV_TRY(std::optional<std::optional<Size>> walked, io::soft(jpeg_walk(src, 0, exif)));
  Exif::apply(exif, info);
  // Both levels must hold a value: the outer one is empty when the walk gave no result, the inner
  // one when it met no frame header. Either way the EXIF dimensions are used.
  std::optional<Size> size = walked && *walked ? **walked : Exif::dims(exif, false);
  if (size) write_size(info, displayed(exif, *size));
  return ok();
}

Status png(io::Src& src, MediaInfo& info) {
  info.format = "PNG";
  KV_TRY(io::Bytes h, src.read(8, 16));
  if (h.size() < 16) return io::eof();
  if (io::eq(h, 4, "IHDR")) write_size(info, {io::be32(h, 8), io::be32(h, 12)});
  Exif exif;
  uint64_t p = 8;
  for (int i = 0; i < 64; ++i) {
    KV_TRY(std::optional<std::vector<uint8_t>> hdr_v, io::soft(src.vec(p, 8)));
    if (!hdr_v || hdr_v->size() < 8) break;
    io::Bytes hdr(hdr_v->data(), 8);
    uint32_t len = io::be32(hdr, 0);
    // Stops before the pixel data, so only chunks placed ahead of it are considered.
    if (io::eq(hdr, 4, "IDAT") || io::eq(hdr, 4, "IEND")) break;
    if (io::eq(hdr, 4, "acTL")) io::set(info.extra, "animated", "true");
    if (io::eq(hdr, 4, "eXIf")) {
      uint64_t data = io::add_sat(p, 8);
      KV_TRY(io::Bytes id, src.read(data, 6));
      // The chunk should start directly with TIFF data, but an "Exif" prefix as in JPEG is also
      // accepted and skipped.
      uint64_t base = io::eq(id, 0, std::string_view("Exif\0\0", 6)) ? io::add_sat(data, 6) : data;
      KV_CHECK(io::soft(tiff::read(src, base, Ifd::Main, exif)));
    }
    // Length, type and checksum add 12 bytes to the data: the 13-byte IHDR at offset 8 puts the
    // next chunk at 33.
    p = io::add_sat(p, uint64_t(len) + 12);
  }
  Exif::apply(exif, info);
  return ok();
}

Status gif(io::Src& src, MediaInfo& info) {
  info.format = "GIF";
  KV_TRY(io::Bytes b, src.read(0, 10));
  if (b.size() < 10) return io::eof();
  write_size(info, {io::le16(b, 6), io::le16(b, 8)});
  return ok();
}

Status bmp(io::Src& src, MediaInfo& info) {
  info.format = "BMP";
  KV_TRY(io::Bytes b, src.read(0, 26));
  if (b.size() < 26) return io::eof();
  if (io::le32(b, 14) == 12) {
    write_size(info, {io::le16(b, 18), io::le16(b, 20)});
  } else {
    // A negative height marks rows stored top-down. Negating as unsigned avoids overflow for the
    // lowest int32_t, which gives 2147483648.
    auto mag = [](int32_t v) { return v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v); };
    write_size(info, {mag(int32_t(io::le32(b, 18))), mag(int32_t(io::le32(b, 22)))});
  }
  return ok();
}

Status psd(io::Src& src, MediaInfo& info) {
  KV_TRY(io::Bytes b, src.read(0, 26));
  if (b.size() < 26) return io::eof();
  info.format = io::be16(b, 4) == 2 ? "Photoshop (PSB)" : "Photoshop";
  // The header stores height before width.
  write_size(info, {io::be32(b, 18), io::be32(b, 14)});
  return ok();
}

Status webp(io::Src& src, MediaInfo& info) {
  info.format = "WebP";
  Exif exif;
  uint64_t p = 12;
  for (int i = 0; i < 32; ++i) {
    KV_TRY(std::optional<std::vector<uint8_t>> hv, io::soft(src.vec(p, 8)));
    if (!hv || hv->size() < 8) break;
    io::Bytes h(hv->data(), 8);
    uint32_t size = io::le32(h, 4);
    uint64_t data = io::add_sat(p, 8);
    KV_TRY(std::vector<uint8_t> dv, src.vec(data, std::min<uint32_t>(size, 16)));
    io::Bytes d(dv.data(), dv.size());
    if (io::eq(h, 0, "EXIF")) {
      uint64_t base = io::eq(d, 0, std::string_view("Exif\0\0", 6)) ? io::add_sat(data, 6) : data;
      KV_CHECK(io::soft(tiff::read(src, base, Ifd::Main, exif)));
    } else if (io::eq(h, 0, "VP8L") && d.size() >= 5 && d[0] == 0x2F) {
      uint32_t b = io::le32(d, 1);
      // Two 14-bit fields hold each side minus one, so 639 and 479 mean 640 by 480.
      write_size(info, {(b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1});
    } else if (io::eq(h, 0, "VP8X") && d.size() >= 10) {
      uint32_t w = uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16;
      uint32_t hh = uint32_t(d[7]) | uint32_t(d[8]) << 8 | uint32_t(d[9]) << 16;
      write_size(info, {w + 1, hh + 1});
    } else if (io::eq(h, 0, "VP8 ") && d.size() >= 10 && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
      // The upper two bits of each field are a scaling hint, not part of the size.
      write_size(info, {uint32_t(io::le16(d, 6) & 0x3FFF), uint32_t(io::le16(d, 8) & 0x3FFF)});
    }
    // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    p = io::add_sat(p, io::add_sat(8, uint64_t(size) + (size & 1)));
  }
  Exif::apply(exif, info);
  return ok();
}

Status raf(io::Src& src, MediaInfo& info) {
  info.format = "Fujifilm RAF";
  KV_TRY(std::vector<uint8_t> hv, src.vec(0, 100));
  if (hv.size() < 100) return io::eof();
  io::Bytes h(hv.data(), hv.size());
  Exif exif;
  // The embedded JPEG is walked for its EXIF only. Its own size is dropped, as the sensor records
  // below supply the dimensions.
  KV_CHECK(io::soft(jpeg_walk(src, io::be32(h, 84), exif)));
  Exif::apply(exif, info);
  uint32_t sensor = io::be32(h, 92);
  if (sensor == 0) return ok();
  KV_TRY(io::Bytes r, src.read(sensor, 4096));
  if (r.size() < 4) return ok();
  uint32_t count = std::min<uint32_t>(io::be32(r, 0), 256);
  std::optional<Size> size;
  size_t q = 4;
  for (uint32_t i = 0; i < count && io::has(r, q, 4); ++i) {
    uint16_t tag = io::be16(r, q);
    uint16_t len = io::be16(r, q + 2);
    size_t data = q + 4;
    // Tag 0x111 replaces any size found so far, while 0x100 counts only when there is none, so the
    // order of the records does not matter between them. Height comes first in the data.
    if ((tag == 0x111 || (tag == 0x100 && !size)) && len > 3) {
      if (io::has(r, data, 4)) {
        size = Size{io::be16(r, data + 2), io::be16(r, data)};
      } else {
        size.reset();
      }
    }
    q = data + len;
  }
  if (size) write_size(info, displayed(exif, *size));
  return ok();
}

Status tiff_file(io::Src& src, std::string_view ext, MediaInfo& info) {
  Exif exif;
  // The status is kept for later so that the format name is set and the preview's EXIF is tried
  // before a failure is returned. The name has to wait for this read because it depends on
  // exif.is_dng.
  Status first = io::soft(tiff::read(src, 0, Ifd::Main, exif));
  TiffFormat fmt = tiff_format(ext, exif);
  info.format = fmt.name;
  if (exif.preview_jpeg) KV_CHECK(io::soft(jpeg_walk(src, exif.preview_jpeg->first, exif)));
  KV_CHECK(first);
  Exif::apply(exif, info);
  if (auto size = Exif::dims(exif, fmt.raw)) write_size(info, displayed(exif, *size));
  return ok();
}

}  // namespace kv::media::image

// The image renderer: JPEG (DCT-domain downscaling), PNG, WebP, HEIF/AVIF, TIFF and camera
// raw files (their embedded preview first), other stills through the ffmpeg decoders.
// Every picture is drawn as 8-bit sRGB RGB, fitted into max_px, turned upright per its
// EXIF orientation and encoded at quality 0.8.

#include <fcntl.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "media/src/image.h"
#include "media/src/io.h"
#include "media/src/tiff.h"
#include "preview/src/bytes.h"
#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

// Bounds the formats that image() loads whole through read_file, WebP and those sniff() calls
// Other; the other decoders are given the open file or its path instead.
constexpr uint64_t kMaxFileBytes = 512ull << 20;

// The extension without its dot, in lower case, or empty. A dot before the last slash belongs to a
// folder: "/a.b/IMG" gives "", while "/a.b/IMG.JPG" gives "jpg".
std::string lower_ext(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot + 1);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Compares only when all of the magic lies inside the buffer, so callers may probe any offset of a
// short head.
bool has(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

enum class Format { Jpeg, Png, Webp, Heif, Tiff, Other };

// Needs the first 12 bytes to tell WebP and HEIF apart from the rest; with fewer, those tests fail
// and the answer is Other. Only the main brand after "ftyp" is looked at, not the list of
// compatible ones.
Format sniff(std::span<const uint8_t> head) {
  if (has(head, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (has(head, 0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (has(head, 0, "RIFF") && has(head, 8, "WEBP")) return Format::Webp;
  if (has(head, 4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
      if (has(head, 8, brand)) return Format::Heif;
    }
  }
  // The length is given because these marks contain a zero byte, at which a plain literal would
  // end: "II*" alone would match with three bytes.
  if (has(head, 0, std::string_view("II*\0", 4)) || has(head, 0, std::string_view("MM\0*", 4))) return Format::Tiff;
  return Format::Other;
}

// Expects the lower-case form that lower_ext returns. Raw files are told by extension because many
// of them are built as TIFF files and would sniff as such.
bool is_raw_ext(std::string_view e) {
  for (std::string_view r : {"dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef",
                             "srw", "rwl", "3fr", "fff", "iiq", "erf", "mef", "mos", "mrw", "x3f", "dcr", "kdc", "gpr"}) {
    if (e == r) return true;
  }
  return false;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The EXIF orientation of a JPEG or TIFF-structured file (1 when it says nothing).
uint32_t exif_orientation(int fd, bool jpeg, uint64_t base = 0) {
  // Every failure here ends in 1, which means upright: a picture with damaged metadata is still
  // shown, only not turned. The results of the readers are dropped for that reason, and whatever
  // they put into exif before failing still counts.
  auto src = media::io::Src::open_fd(fd);
  if (!src.ok()) return 1;
  media::Exif exif;
  if (jpeg) {
    (void)media::image::jpeg_walk(*src, base, exif);
  } else {
    (void)media::tiff::read(*src, base, media::Ifd::Main, exif);
  }
  return exif.orientation.value_or(1);
}

// ---- PNG ----

struct PngError {
  // The point in decode_png that on_png_error jumps back to. It must be set before libpng can
  // report an error, and the function that set it must still be running then.
  jmp_buf jump;
  char text[200] = {};
};

// libpng requires that its error handler doesn't return, hence the jump. The message is copied
// first, cut to 199 characters if need be, because decode_png builds its error from it after the
// jump.
void on_png_error(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "%s", msg);
  longjmp(e->jump, 1);
}
// Warnings are dropped: a picture that libpng can still decode counts as good.
void on_png_warning(png_structp, png_const_charp) {}

// Where the PNG comes from: the open file when f is set, otherwise mem, with `at` counting the
// bytes already handed out.
struct PngReader {
  FILE* f = nullptr;
  std::span<const uint8_t> mem;
  size_t at = 0;
};

// libpng expects exactly n bytes or an error. png_error doesn't come back, so the copy below runs
// only when enough bytes are left; `at` never passes the end, which keeps the subtraction from
// wrapping.
void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (r->mem.size() - r->at < n) png_error(png, "the file ends early");
  std::memcpy(out, r->mem.data() + r->at, n);
  r->at += n;
}

// Reads the header, checks the size, asks libpng to turn whatever the file holds into 8-bit RGBA,
// then puts each row on a background and hands it to the scaler. Only an interlaced picture is
// held whole. The reader is taken by reference because libpng keeps its address for png_read_mem.
Result<Rgb> decode_png(PngReader& reader, uint32_t max_px) {
  PngError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, on_png_warning);
  if (!png) return Error("couldn't allocate");
  png_infop info = png_create_info_struct(png);
  // These buffers and the scaler are declared ahead of setjmp, so a jump back from libpng stays
  // within their lifetime and they are released by the error return.
  std::vector<uint8_t> rgba, rgb, whole, icc_bytes;
  std::unique_ptr<Scaler> scaler;
  Status refused;
  // Sizes the buffers once the header is known. An interlaced picture is held at full size, four
  // bytes a pixel, so it is checked against the raster limit; a plain one needs just a row at a
  // time and is checked against the source limit.
  auto prepare = [&](uint32_t w, uint32_t h, bool interlaced) -> Status {
    KV_CHECK(check_pixels(w, h, interlaced ? max_raster_pixels() : max_source_pixels()));
    KV_TRY(Scaler s, Scaler::make({w, h}, fit(w, h, max_px)));
    scaler = std::make_unique<Scaler>(std::move(s));
    rgba.resize(size_t(w) * 4);
    rgb.resize(size_t(w) * 3);
    if (interlaced) whole.resize(size_t(w) * h * 4);
    return ok();
  };
  // Zero on the first pass, so decoding goes on below. When on_png_error jumps here the value is
  // 1, and the libpng structures are freed before the message is returned.
  if (setjmp(err.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error(std::string("libpng: ") + err.text, ErrorKind::InvalidData);
  }
  if (reader.f) {
    png_init_io(png, reader.f);
  } else {
    png_set_read_fn(png, &reader, png_read_mem);
  }
  // The header's size is checked against our budget below; these stop libpng's own
  // allocations from running away first.
  png_set_user_limits(png, 1'000'000, 1'000'000);
  // Caps what one ancillary chunk, such as a compressed profile, may take at 64 MiB.
  png_set_chunk_malloc_max(png, 64u << 20);
  // Text and the other chunks a thumbnail never uses are skipped unread: libpng allocates
  // (and clears) a text chunk's whole stated length before reading it.
  static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0tIME\0bKGD\0hIST\0pHYs\0sBIT\0sPLT\0oFFs\0pCAL\0sCAL\0eXIf";
  // A count of zero sets the default for chunks libpng doesn't know; the next call adds known ones
  // by name.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // Each name takes five bytes, four letters and a zero, the last zero being the literal's own
  // end. 13 names make 65 bytes, and 65 / 5 gives the count.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int type = png_get_color_type(png, info);
  bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // The size has to be settled before any pixel is read, as the row buffers and the scaler are
  // made here.
  refused = prepare(w, h, interlaced);
  if (!refused.ok()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return refused.error();
  }
  png_charp icc_name = nullptr;
  int icc_compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  // The profile's memory belongs to the info structure, which is destroyed before the picture is
  // returned, so the bytes are copied.
  if (png_get_iCCP(png, info, &icc_name, &icc_compression, &icc, &icc_len) && icc) icc_bytes.assign(icc, icc + icc_len);
  // From here to png_read_update_info the requests add up so that every colour type comes out as
  // four bytes a pixel: palettes and grey become RGB, a transparent colour becomes alpha, 16 bits
  // are cut to 8 and smaller depths are unpacked.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (png_get_bit_depth(png, info) < 8) png_set_packing(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Adds an opaque fourth byte to pixels without alpha; those that have alpha keep their own.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  if (interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows are sized for exactly four bytes a pixel. Should the requests above not give that,
  // libpng would write past them, so the picture is refused.
  if (png_get_rowbytes(png, info) != size_t(w) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error("libpng: unexpected row layout", ErrorKind::InvalidData);
  }
  // The passes of an interlaced file each touch rows all over the picture, so no row is final
  // until the last pass is done; scaling starts only then.
  if (interlaced) {
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = whole.data() + size_t(y) * w * 4;
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < h; ++y) {
      flatten_rgba(rows[y], w, rgb.data());
      scaler->rows(rgb.data(), 0, y, 1);
    }
  } else {
    // Rows arrive from the top in order, so one row buffer serves the whole picture.
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, rgba.data(), nullptr);
      flatten_rgba(rgba.data(), w, rgb.data());
      scaler->rows(rgb.data(), 0, y, 1);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  Rgb out = scaler->take();
  // A grey picture's profile describes grey values, not these.
  if (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_GRAY_ALPHA) out.icc = std::move(icc_bytes);
  return out;
}

// ---- WebP ----

Result<Rgb> decode_webp(std::span<const uint8_t> bytes, uint32_t max_px) {
  WebPData data{bytes.data(), bytes.size()};
  // The bytes that get decoded: the whole file, or the first frame's part of it when the file is
  // animated.
  std::span<const uint8_t> still = bytes;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return Error("libwebp: not a WebP image", ErrorKind::InvalidData);
  }
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(nullptr, WebPDemuxDelete);
  WebPIterator it{};
  bool have_iter = false;
  if (features.has_animation) {
    // The first frame of an animation.
    demux.reset(WebPDemux(&data));
    // Frames are counted from 1 here; 0 would ask for the last one.
    if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &it)) return Error("libwebp: no frame", ErrorKind::InvalidData);
    have_iter = true;
    still = {it.fragment.bytes, it.fragment.size};
    // Read again for the frame alone, which can be smaller than the animation's canvas. The size
    // check and the fit below go by these values.
    if (WebPGetFeatures(still.data(), still.size(), &features) != VP8_STATUS_OK) {
      WebPDemuxReleaseIterator(&it);
      return Error("libwebp: bad frame", ErrorKind::InvalidData);
    }
  }
  // The iterator is let go once on each way out, and only after the last use of `still`, which was
  // taken from it. It must also go before the demuxer, which is freed at return.
  auto release = [&] {
    if (have_iter) WebPDemuxReleaseIterator(&it);
  };
  Status size_ok = check_pixels(uint32_t(features.width), uint32_t(features.height), max_source_pixels());
  if (!size_ok.ok()) {
    release();
    return size_ok.error();
  }
  Dims to = fit(uint32_t(features.width), uint32_t(features.height), max_px);
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  // libwebp scales while it decodes, so the RGBA output has the fitted size and never the full
  // one.
  config.options.use_scaling = 1;
  config.options.scaled_width = int(to.width);
  config.options.scaled_height = int(to.height);
  config.output.colorspace = MODE_RGBA;
  VP8StatusCode status = WebPDecode(still.data(), still.size(), &config);
  release();
  // The output buffer is freed on failure too, as decoding may have allocated it before it
  // stopped.
  if (status != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return Error(cat("libwebp couldn't decode this image (", int(status), ")"), ErrorKind::InvalidData);
  }
  Rgb out{to.width, to.height, std::vector<uint8_t>(size_t(to.width) * to.height * 3)};
  const auto& rgba = config.output.u.RGBA;
  for (uint32_t y = 0; y < to.height; ++y) {
    // Steps by libwebp's own stride in the source and by the tightly packed width in the result.
    flatten_rgba(rgba.rgba + size_t(y) * rgba.stride, to.width, out.px.data() + size_t(y) * to.width * 3);
  }
  WebPFreeDecBuffer(&config.output);
  return out;
}

// ---- HEIF and AVIF ----

Error heif_failure(const heif_error& e) {
  return Error(cat("libheif: ", e.message ? e.message : "error"), ErrorKind::InvalidData);
}

// Decodes one picture of the file, the main one or a thumbnail, at full size and then scales it by
// rows. This is why its size is checked against the raster limit before decoding.
Result<Rgb> heif_image_rgb(heif_image_handle* handle, uint32_t max_px) {
  // The width is a signed number; clamping at 0 keeps a negative one from turning into a huge
  // size.
  uint32_t w = uint32_t(std::max(0, heif_image_handle_get_width(handle)));
  uint32_t h = uint32_t(std::max(0, heif_image_handle_get_height(handle)));
  KV_CHECK(check_pixels(w, h, max_raster_pixels()));
  heif_image* img = nullptr;
  // Without options libheif applies the file's own rotation and mirroring, so callers don't turn
  // the result by its EXIF orientation.
  heif_error e = heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
  if (e.code != heif_error_Ok) return heif_failure(e);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> hold(img, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  // The decoded picture's own size is used from here on, as the stride and the rows belong to it
  // and not to the handle.
  int iw = heif_image_get_width(img, heif_channel_interleaved), ih = heif_image_get_height(img, heif_channel_interleaved);
  if (!plane || iw <= 0 || ih <= 0) return Error("libheif: empty picture", ErrorKind::InvalidData);
  KV_TRY(Scaler s, Scaler::make({uint32_t(iw), uint32_t(ih)}, fit(uint32_t(iw), uint32_t(ih), max_px)));
  std::vector<uint8_t> row(size_t(iw) * 3);
  for (int y = 0; y < ih; ++y) {
    flatten_rgba(plane + size_t(y) * stride, uint32_t(iw), row.data());
    s.rows(row.data(), 0, uint32_t(y), 1);
  }
  Rgb out = s.take();
  if (heif_image_handle_get_color_profile_type(handle) != heif_color_profile_type_not_present) {
    size_t n = heif_image_handle_get_raw_color_profile_size(handle);
    // A profile that is empty, of 16 MiB or more, or can't be read is left out, and the picture is
    // returned without one.
    if (n > 0 && n < (16u << 20)) {
      out.icc.resize(n);
      if (heif_image_handle_get_raw_color_profile(handle, out.icc.data()).code != heif_error_Ok) out.icc.clear();
    }
  }
  return out;
}

// Whether an embedded picture of w × h may stand for a file of fw × fh at `target`:
// at least 0.9 of the target on its longer side and of the same shape within 3%.
bool embedded_fits(uint32_t w, uint32_t h, uint32_t fw, uint32_t fh, uint32_t target) {
  // Example: for a 4032 × 3024 file at target 256 the longer side must reach 230.4, so 160 × 120
  // is refused and 320 × 240 taken. For a 6000 × 4000 file, 320 × 240 is refused too: 1.33 against
  // 1.5 is 11% off, as with a preview that has black bars. The ratio is long side to short side,
  // so a picture lying on its side passes as well.
  if (w == 0 || h == 0 || fw == 0 || fh == 0) return false;
  if (double(std::max(w, h)) < 0.9 * target) return false;
  double r = double(std::max(w, h)) / std::min(w, h);
  double rf = double(std::max(fw, fh)) / std::min(fw, fh);
  return std::abs(r - rf) / rf < 0.03;
}

Result<Rgb> decode_heif_ctx(heif_context* ctx, uint32_t max_px) {
  heif_image_handle* primary = nullptr;
  heif_error e = heif_context_get_primary_image_handle(ctx, &primary);
  if (e.code != heif_error_Ok) return heif_failure(e);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> hold(primary, heif_image_handle_release);
  uint32_t fw = uint32_t(std::max(0, heif_image_handle_get_width(primary)));
  uint32_t fh = uint32_t(std::max(0, heif_image_handle_get_height(primary)));
  // A file smaller than the request is measured against its own size; otherwise no thumbnail could
  // ever be large enough for it.
  uint32_t target = std::min(max_px, std::max(fw, fh));
  // A stored thumbnail when it is big enough and of the same shape.
  heif_item_id ids[4];
  // At most four thumbnails are looked at, the room in `ids`.
  int n = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, 4);
  for (int i = 0; i < n; ++i) {
    heif_image_handle* thumb = nullptr;
    if (heif_image_handle_get_thumbnail(primary, ids[i], &thumb).code != heif_error_Ok) continue;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> t(thumb, heif_image_handle_release);
    uint32_t tw = uint32_t(std::max(0, heif_image_handle_get_width(thumb)));
    uint32_t th = uint32_t(std::max(0, heif_image_handle_get_height(thumb)));
    if (embedded_fits(tw, th, fw, fh, target)) {
      auto r = heif_image_rgb(thumb, max_px);
      // A thumbnail that fails to decode isn't an error: the next one is tried, and the main
      // picture last.
      if (r.ok()) return r;
    }
  }
  return heif_image_rgb(primary, max_px);
}

// The context reads from `bytes` without a copy, so they must stay in place until it is freed;
// here that happens before the function returns.
Result<Rgb> decode_heif_mem(std::span<const uint8_t> bytes, uint32_t max_px) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return heif_failure(e);
  return decode_heif_ctx(ctx.get(), max_px);
}

Result<Rgb> decode_heif_file(const std::string& path, uint32_t max_px) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_error e = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
  if (e.code != heif_error_Ok) return heif_failure(e);
  return decode_heif_ctx(ctx.get(), max_px);
}

// ---- TIFF ----

void quiet_tiff() {
  // The handlers are libtiff's global ones, so setting them once is enough for the process. Both
  // ways of opening a TIFF call this first, since opening can already print messages.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// The tags that decide how a TIFF is read. A missing photometric, width or height stays 0; the
// defaulted calls fill in the standard's value for the others.
struct TiffLayout {
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, inkset = INKSET_CMYK, bits = 0, spp = 0;
  uint32_t w = 0, h = 0;
  explicit TiffLayout(TIFF* tif) {
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  }
  // CMYK of 8 or 16 bits, C, M, Y and K together, in strips or tiles.
  bool cmyk() const {
    // Inks stored in separate planes, ink sets other than CMYK and other depths go to libtiff's
    // RGBA reader instead. More than four samples are allowed, and those after K are ignored.
    return photometric == PHOTOMETRIC_SEPARATED && planar == PLANARCONFIG_CONTIG && inkset == INKSET_CMYK && spp >= 4 &&
           (bits == 8 || bits == 16);
  }
};

// Largest band of rows held at once: one row of tiles.
constexpr uint64_t kMaxTileBand = 256ull << 20;

// CMYK read a band of rows at a time (one row, or one row of tiles) and turned into sRGB
// through the file's own profile when it has one (libtiff's RGBA reader takes only 8-bit
// CMYK and ignores the profile).
Result<Rgb> decode_tiff_cmyk(TIFF* tif, const TiffLayout& t, uint32_t max_px) {
  uint32_t w = t.w, h = t.h, spp = t.spp;
  KV_CHECK(check_pixels(w, h, max_source_pixels()));
  size_t bytes = size_t(t.bits / 8);
  size_t pixel = size_t(spp) * bytes;
  bool tiled = TIFFIsTiled(tif);
  // A file in strips is treated as having bands one row high and as wide as the picture, so the
  // loops below serve both layouts.
  uint32_t tw = w, th = 1;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // The copy out of a tile reads tw × th pixels of this size. A file whose tags give a smaller
    // tile is refused here, before that copy could read past the tile buffer.
    if (tw == 0 || th == 0 || tw > 65536 || th > 65536 || uint64_t(TIFFTileSize64(tif)) < uint64_t(tw) * th * pixel) {
      return Error("libtiff: bad tile size", ErrorKind::InvalidData);
    }
  } else if (uint64_t(TIFFScanlineSize64(tif)) < uint64_t(w) * pixel) {
    return Error("libtiff: bad row size", ErrorKind::InvalidData);
  }
  // A band spans whole tiles, so it may reach past the picture's right edge.
  uint64_t across = tiled ? (uint64_t(w) + tw - 1) / tw * tw : w;
  // Example: a width of 1000 with 256 × 256 tiles needs 4 tiles, so `across` is 1024, and at 4
  // bytes a pixel the band takes 1 MiB. Without the limit, large tiles across a wide picture could
  // ask for far more memory.
  if (across * th * pixel > kMaxTileBand) return Error("libtiff: tiles too large", ErrorKind::InvalidData);
  uint32_t icc_len = 0;
  void* icc = nullptr;
  std::span<const uint8_t> profile;
  // The profile's memory belongs to libtiff, so `profile` holds only while tif is open. One of 16
  // MiB or more is treated as none.
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len < (16u << 20)) {
    profile = {static_cast<const uint8_t*>(icc), icc_len};
  }
  CmykConverter convert(profile, false);
  KV_TRY(Scaler s, Scaler::make({w, h}, fit(w, h, max_px)));
  size_t band_stride = size_t(across) * pixel;
  // The band is at least one libtiff scanline long, as TIFFReadScanline writes that much even when
  // it is more than the pixels need.
  std::vector<uint8_t> band(std::max<size_t>(band_stride * th, size_t(TIFFScanlineSize64(tif)))), cmyk(size_t(w) * 4), rgb(size_t(w) * 3);
  std::vector<uint8_t> tile(tiled ? size_t(TIFFTileSize64(tif)) : 0);
  auto failed = [] { return Error("libtiff couldn't read the image", ErrorKind::InvalidData); };
  for (uint32_t y = 0; y < h; y += th) {
    // The last band may be short: with 1000 rows and tiles 256 high, the fourth one starts at row
    // 768 and has 232 rows to draw.
    uint32_t rows = std::min(th, h - y);
    if (!tiled) {
      if (TIFFReadScanline(tif, band.data(), y, 0) < 0) return failed();
    } else {
      for (uint32_t x = 0; x < w; x += tw) {
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.data(), tmsize_t(tile.size())) < 0) {
          return failed();
        }
        for (uint32_t r = 0; r < rows; ++r) {
          // Copies the tile's full width, also for the last one, which may reach past the picture;
          // the band has room for it, and the loop below reads only w pixels.
          std::memcpy(&band[r * band_stride + size_t(x) * pixel], &tile[size_t(r) * tw * pixel], size_t(tw) * pixel);
        }
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* line = &band[r * band_stride];
      for (uint32_t x = 0; x < w; ++x) {
        // Takes C, M, Y and K; with spp above 4, the step of `pixel` bytes passes over the rest.
        for (size_t c = 0; c < 4; ++c) {
          size_t at = size_t(x) * pixel + c * bytes;
          // 16-bit samples come in this machine's byte order; the high byte is kept.
          cmyk[size_t(x) * 4 + c] = bytes == 1 ? line[at] : line[at + (std::endian::native == std::endian::little ? 1 : 0)];
        }
      }
      convert.row(cmyk.data(), rgb.data(), w);
      s.rows(rgb.data(), 0, y + r, 1);
    }
  }
  return s.take();
}

// Rows in the order they are stored; the caller turns the picture upright.
Result<Rgb> decode_tiff(TIFF* tif, uint32_t max_px) {
  // CMYK has to be taken out before the RGBA reader is set up, as that reader would accept the
  // 8-bit kind and leave out its profile.
  if (TiffLayout layout(tif); layout.cmyk()) return decode_tiff_cmyk(tif, layout, max_px);
  char emsg[1024] = "";
  // Asks libtiff whether its RGBA reader can take this layout, and gives its reason in the error
  // if not.
  if (!TIFFRGBAImageOK(tif, emsg)) return Error(cat("libtiff: ", emsg), ErrorKind::InvalidData);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) return Error(cat("libtiff: ", emsg), ErrorKind::InvalidData);
  std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> end(&img, TIFFRGBAImageEnd);
  // Asking for the orientation the file already has keeps libtiff from flipping anything.
  // Otherwise the callers, which turn the picture by its orientation tag, would turn it a second
  // time.
  img.req_orientation = img.orientation;
  uint32_t w = img.width, h = img.height;
  KV_CHECK(check_pixels(w, h, max_source_pixels()));
  KV_TRY(Scaler s, Scaler::make({w, h}, fit(w, h, max_px)));
  // Rows are fetched 64 at a time, so the buffer holds 64 × w pixels however tall the picture is.
  constexpr uint32_t kChunk = 64;
  std::vector<uint32_t> buf(size_t(w) * kChunk);
  std::vector<uint8_t> row(size_t(w) * 3), rgba(size_t(w) * 4);
  uint32_t icc_len = 0;
  void* icc = nullptr;
  uint16_t samples = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  std::vector<uint8_t> icc_bytes;
  // With fewer than three samples the profile doesn't describe RGB values, so it isn't attached.
  // The bytes are copied because libtiff's memory goes when the file is closed.
  if (samples >= 3 && TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len < (16u << 20)) {
    icc_bytes.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + icc_len);
  }
  for (uint32_t y = 0; y < h; y += kChunk) {
    uint32_t n = std::min(kChunk, h - y);
    // Tells the reader which row to start from; without it every round would return the top of the
    // picture again.
    img.row_offset = int(y);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, buf.data(), w, n)) return Error("libtiff couldn't read the image", ErrorKind::InvalidData);
    for (uint32_t i = 0; i < n; ++i) {
      // Each pixel is ABGR in a 32-bit word.
      const uint32_t* line = &buf[size_t(i) * w];
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t p = line[x];
        rgba[size_t(x) * 4] = uint8_t(TIFFGetR(p));
        rgba[size_t(x) * 4 + 1] = uint8_t(TIFFGetG(p));
        rgba[size_t(x) * 4 + 2] = uint8_t(TIFFGetB(p));
        rgba[size_t(x) * 4 + 3] = uint8_t(TIFFGetA(p));
      }
      flatten_rgba(rgba.data(), w, row.data());
      s.rows(row.data(), 0, y + i, 1);
    }
  }
  Rgb out = s.take();
  out.icc = std::move(icc_bytes);
  return out;
}

// The "m" in the mode turns memory mapping off, so libtiff reads the file with ordinary calls. The
// picture comes back as stored, and image() turns it.
Result<Rgb> decode_tiff_file(const std::string& path, uint32_t max_px) {
  quiet_tiff();
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "rm"), TIFFClose);
  if (!tif) return Error("libtiff can't open this file", ErrorKind::InvalidData);
  return decode_tiff(tif.get(), max_px);
}

// The state behind the callbacks that let libtiff read from memory. `at` may lie past the end
// after a seek; tm_read then finds nothing left.
struct TiffMem {
  std::span<const uint8_t> b;
  uint64_t at = 0;
};
tsize_t tm_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  // Past the end the count is 0 instead of wrapping round, and near the end the read is cut to
  // what remains, which libtiff sees as a short read.
  uint64_t left = m->at < m->b.size() ? m->b.size() - m->at : 0;
  uint64_t k = std::min<uint64_t>(left, uint64_t(n));
  std::memcpy(buf, m->b.data() + m->at, k);
  m->at += k;
  return tsize_t(k);
}
// The file is opened for reading only, so writing reports that nothing was written.
tsize_t tm_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tm_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  // The offset is unsigned, so a step backwards arrives as a very large number, and the sum wraps
  // round to the right place: from 100, a step of -20 gives 80. The new place isn't checked here;
  // tm_read does that.
  uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->b.size() : 0;
  m->at = base + off;
  return m->at;
}
// Nothing to close: the bytes belong to the caller.
int tm_close(thandle_t) { return 0; }
toff_t tm_size(thandle_t h) { return static_cast<TiffMem*>(h)->b.size(); }
// Zero means that mapping isn't offered, so libtiff goes through tm_read.
int tm_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tm_unmap(thandle_t, tdata_t, toff_t) {}

Result<Rgb> decode_tiff_mem(std::span<const uint8_t> bytes, uint32_t max_px) {
  quiet_tiff();
  // Declared before the TIFF handle, which keeps its address, so that it is destroyed after the
  // handle is closed.
  TiffMem m{bytes};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpen("memory", "rm", &m, tm_read, tm_write, tm_seek, tm_close, tm_size, tm_map, tm_unmap), TIFFClose);
  if (!tif) return Error("libtiff can't open this file", ErrorKind::InvalidData);
  KV_TRY(Rgb rgb, decode_tiff(tif.get(), max_px));
  auto src = media::io::Src::from_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  media::Exif exif;
  (void)media::tiff::read(src, 0, media::Ifd::Main, exif);
  // Unlike decode_tiff_file, this returns the picture already upright, so its callers must not
  // turn it again.
  return orient(std::move(rgb), exif.orientation.value_or(1));
}

// ---- Photoshop documents: the merged picture stored after the layers ----

Result<Rgb> decode_psd(std::span<const uint8_t> bytes, uint32_t max_px) {
  // Reads only the merged picture: grey or RGB at 8 or 16 bits, stored raw or with PackBits. Any
  // other mode or depth ends in an error, after which decode_by_format tries decode_still.
  auto bad = [] { return Error("not a Photoshop picture this build can read", ErrorKind::InvalidData); };
  Cursor c{bytes};
  if (c.be(4) != 0x38425053) return bad();  // "8BPS"
  uint64_t version = c.be(2);
  c.skip(6);
  uint32_t channels = uint32_t(c.be(2));
  // The height comes before the width in this header.
  uint32_t h = uint32_t(c.be(4)), w = uint32_t(c.be(4));
  uint32_t depth = uint32_t(c.be(2)), mode = uint32_t(c.be(2));
  // RGB needs at least three channels and grey one, since the planes below are indexed on that
  // basis.
  if (!c.ok || (version != 1 && version != 2) || (depth != 8 && depth != 16) || (mode != 1 && mode != 3) ||
      channels < (mode == 3 ? 3u : 1u) || channels > 56) {
    return bad();
  }
  KV_CHECK(check_pixels(w, h, max_raster_pixels()));
  c.skip(c.be(4));                           // colour mode data
  c.skip(c.be(4));                           // image resources
  // Version 2 files store this length in 8 bytes and the row lengths further down in 4, against 4
  // and 2 in version 1.
  c.skip(c.be(version == 2 ? 8 : 4));        // layers and masks
  uint64_t compression = c.be(2);
  if (!c.ok || compression > 1) return bad();
  // The colour channels and, if there is one more, that one as alpha; further channels aren't
  // read. An RGB file of 6 channels uses 4, a grey one of 6 uses 2.
  uint32_t used = std::min<uint32_t>(channels, mode == 3 ? 4 : 2);
  uint32_t bpp = depth / 8;
  size_t row_bytes = size_t(w) * bpp;
  std::vector<uint8_t> planes(size_t(used) * h * w, 255);
  std::vector<uint64_t> counts;
  if (compression == 1) {
    // The table lists the rows of all channels, also the unused ones, and stands before the pixel
    // data, so it has to be read in full to reach the first row.
    counts.resize(size_t(channels) * h);
    for (auto& n : counts) n = c.be(version == 2 ? 4 : 2);
    if (!c.ok) return bad();
  }
  std::vector<uint8_t> row(row_bytes);
  for (uint32_t ch = 0; ch < used; ++ch) {
    for (uint32_t y = 0; y < h; ++y) {
      if (compression == 0) {
        if (c.left() < row_bytes) return bad();
        std::copy_n(bytes.data() + c.at, row_bytes, row.data());
        c.at += row_bytes;
      } else {
        // PackBits
        uint64_t n = counts[size_t(ch) * h + y];
        // The stated length is checked against what is left, so `end` stays inside the file for
        // the loop below.
        if (c.left() < n) return bad();
        const uint8_t* p = bytes.data() + c.at;
        const uint8_t* end = p + n;
        size_t out = 0;
        while (p < end && out < row_bytes) {
          // A control byte of 0 or more copies that many plus one bytes; a negative one repeats
          // the next byte 1 - k times; -128 does nothing. Example: 0xFE is -2, so 0xFE 0x07 writes
          // three sevens.
          int8_t k = int8_t(*p++);
          if (k >= 0) {
            // A run is cut both at the end of the packed bytes and at the end of the row, whatever
            // length it claims.
            size_t len = std::min<size_t>(size_t(k) + 1, std::min<size_t>(size_t(end - p), row_bytes - out));
            std::copy_n(p, len, row.data() + out);
            p += len;
            out += len;
          } else if (k != -128 && p < end) {
            size_t len = std::min<size_t>(size_t(1 - k), row_bytes - out);
            std::fill_n(row.data() + out, len, *p++);
            out += len;
          }
        }
        // A row that unpacks to too little is filled up with zeros, so nothing of the row before
        // shows through.
        std::fill(row.begin() + long(out), row.end(), 0);
        // Goes on by the stated length, not by what was used, so a damaged row doesn't shift those
        // after it.
        c.at += n;
      }
      uint8_t* dst = planes.data() + (size_t(ch) * h + y) * w;
      // Samples are stored high byte first, so with 16 bits this takes the high byte and drops the
      // low one.
      for (uint32_t x = 0; x < w; ++x) dst[x] = row[size_t(x) * bpp];
    }
  }
  KV_TRY(Scaler s, Scaler::make({w, h}, fit(w, h, max_px)));
  std::vector<uint8_t> rgba(size_t(w) * 4), rgb(size_t(w) * 3);
  size_t plane = size_t(w) * h;
  bool gray = mode == 1;
  // The plane that holds alpha, right after the colour planes. It exists only when `used` is
  // larger: an RGB file with 3 channels has `used` 3, so its pixels are opaque.
  uint32_t alpha = gray ? 1 : 3;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      size_t i = size_t(y) * w + x;
      // Grey repeats plane 0 in all three colours.
      for (uint32_t k = 0; k < 3; ++k) rgba[size_t(x) * 4 + k] = planes[(gray ? 0 : k) * plane + i];
      rgba[size_t(x) * 4 + 3] = used > alpha ? planes[alpha * plane + i] : 255;
    }
    flatten_rgba(rgba.data(), w, rgb.data());
    s.rows(rgb.data(), 0, y, 1);
  }
  return s.take();
}

// ---- camera raw files ----

uint32_t libraw_flip_to_orientation(int flip) {
  // LibRaw's flip values for a half turn (3), a quarter turn to the left (5) and one to the right
  // (6), as EXIF numbers; anything else counts as upright.
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

// Tries the preview stored in the file first, since developing the sensor data takes much longer.
// The result is upright on both ways out, so image() doesn't turn it.
Result<Rgb> decode_raw(const std::string& path, int fd, uint32_t max_px) {
  std::unique_ptr<libraw_data_t, void (*)(libraw_data_t*)> raw(libraw_init(0), libraw_close);
  if (!raw) return Error("couldn't allocate");
  int rc = libraw_open_file(raw.get(), path.c_str());
  if (rc != LIBRAW_SUCCESS) return Error(cat("LibRaw: ", libraw_strerror(rc)), ErrorKind::InvalidData);
  uint32_t fw = raw->sizes.width, fh = raw->sizes.height;
  // Bit 4 is set in the flips that swap the sides, 5 and 6, but not in 3. Swapped here, fw and fh
  // describe the upright picture.
  if (raw->sizes.flip & 4) std::swap(fw, fh);
  uint32_t target = std::min(max_px, std::max(fw, fh));
  // The preview the camera stored, when it is big enough and of the same shape.
  if (libraw_unpack_thumb(raw.get()) == LIBRAW_SUCCESS) {
    int err = 0;
    libraw_processed_image_t* thumb = libraw_dcraw_make_mem_thumb(raw.get(), &err);
    if (thumb) {
      std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> t(thumb, libraw_dcraw_clear_mem);
      Result<Rgb> got = Error("no preview");
      if (thumb->type == LIBRAW_IMAGE_JPEG) {
        // Decoded with `target` rather than max_px, the size that embedded_fits measures it
        // against below.
        got = decode_jpeg({thumb->data, thumb->data_size}, target);
      } else if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->colors == 3 && thumb->bits == 8 &&
                 thumb->data_size >= size_t(thumb->width) * thumb->height * 3) {
        got = Rgb{thumb->width, thumb->height, std::vector<uint8_t>(thumb->data, thumb->data + size_t(thumb->width) * thumb->height * 3)};
      }
      if (got.ok()) {
        uint32_t o = exif_orientation(fd, false);
        // The file's own orientation tag goes first. A 1 can also mean that no tag was found, so
        // LibRaw's flip is asked then.
        if (o == 1) o = libraw_flip_to_orientation(raw->sizes.flip);
        Rgb up = orient(std::move(got).value(), o);
        // A preview that is too small or of another shape is dropped, and the sensor data is
        // developed instead.
        if (embedded_fits(up.width, up.height, fw, fh, target)) return downscale(up, max_px);
      }
    }
  }
  // Checked before unpacking, on the size of the whole sensor area, because that is what LibRaw
  // holds in memory.
  KV_CHECK(check_pixels(raw->sizes.raw_width, raw->sizes.raw_height, max_raster_pixels()));
  raw->params.use_camera_wb = 1;
  raw->params.output_bps = 8;
  // Half size is enough when it still covers the target, and is much faster. Example: a 6000 ×
  // 4000 file is developed at half size for a target of 2000, but in full for 3500, as 3000 falls
  // short of it.
  raw->params.half_size = std::max(fw, fh) / 2 >= target ? 1 : 0;
  if ((rc = libraw_unpack(raw.get())) != LIBRAW_SUCCESS || (rc = libraw_dcraw_process(raw.get())) != LIBRAW_SUCCESS) {
    return Error(cat("LibRaw: ", libraw_strerror(rc)), ErrorKind::InvalidData);
  }
  int err = 0;
  libraw_processed_image_t* img = libraw_dcraw_make_mem_image(raw.get(), &err);
  if (!img) return Error(cat("LibRaw: ", libraw_strerror(err)), ErrorKind::InvalidData);
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(img, libraw_dcraw_clear_mem);
  // The scaler reads three bytes a pixel from img->data, so any other layout or a buffer that is
  // too short is refused.
  if (img->colors != 3 || img->bits != 8 || img->data_size < size_t(img->width) * img->height * 3) {
    return Error("LibRaw returned an unexpected picture", ErrorKind::InvalidData);
  }
  KV_TRY(Scaler s, Scaler::make({img->width, img->height}, fit(img->width, img->height, max_px)));
  s.rows(img->data, size_t(img->width) * 3, 0, img->height);
  return s.take();
}

// Decodes from memory, for pictures inside other files and for those image() loads whole. JPEG and
// TIFF are turned upright here. The hint matters only to decode_still.
Result<Rgb> decode_by_format(Format f, std::span<const uint8_t> bytes, std::string_view hint, uint32_t max_px) {
  switch (f) {
    case Format::Jpeg: {
      KV_TRY(Rgb rgb, decode_jpeg(bytes, max_px));
      KV_TRY(Rgb fitted, downscale(rgb, max_px));
      auto src = media::io::Src::from_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      media::Exif exif;
      (void)media::image::jpeg_walk(src, 0, exif);
      return orient(std::move(fitted), exif.orientation.value_or(1));
    }
    case Format::Png: {
      // With f left null, decode_png reads through png_read_mem.
      PngReader r;
      r.mem = bytes;
      return decode_png(r, max_px);
    }
    case Format::Webp: return decode_webp(bytes, max_px);
    case Format::Heif: return decode_heif_mem(bytes, max_px);
    case Format::Tiff: return decode_tiff_mem(bytes, max_px);
    case Format::Other: {
      // Formats told by their own first bytes come before decode_still, which gets whatever
      // remains.
      if (has(bytes, 0, "icns")) return decode_icns(bytes, max_px);
      if (is_ico(bytes)) return decode_ico(bytes, max_px);
      if (has(bytes, 0, "8BPS")) {
        auto psd = decode_psd(bytes, max_px);
        // Other failures go on to decode_still, but a refusal for size is final, so that the
        // caller gets that reason. The test goes by the message's wording, so the two have to be
        // changed together.
        if (psd.ok() || psd.error().message().starts_with("the image is too large")) return psd;
      }
      return decode_still(bytes, hint, max_px);
    }
  }
  return Error("not an image");
}

}  // namespace

// The size is taken once, before reading. A file that grows meanwhile is read up to that size, and
// one that shrinks gives the bytes there were.
Result<std::vector<uint8_t>> read_file(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, cat("can't read ", path));
  struct stat st;
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) > limit) {
    ::close(fd);
    return Error("the file is too large to preview", ErrorKind::InvalidData);
  }
  std::vector<uint8_t> out(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal can interrupt a read before it got anything; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Result<Rgb> decode_picture(std::span<const uint8_t> bytes, uint32_t max_px) {
  // Sixteen bytes are enough for sniff(); shorter input is passed as it is, as first() must not
  // ask for more than there is.
  KV_TRY(Rgb rgb, decode_by_format(sniff(bytes.first(std::min<size_t>(bytes.size(), 16))), bytes, "", max_px));
  // Callers put these pixels into pictures of their own, so the colours are converted here instead
  // of leaving a profile for them to apply.
  to_srgb(rgb);
  return rgb;
}

Result<Preview> image(const std::string& path, uint32_t max_px) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("the image decoder can't open this file");
  // From here on the FILE owns the descriptor, which is closed with it; fd stays usable until the
  // function returns. Only when fdopen fails does it have to be closed by hand.
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return Error("the image decoder can't open this file");
  }
  uint8_t head[16] = {};
  // pread leaves the file position alone, so the decoders that are given the FILE still start at
  // its first byte. For a file shorter than 16 bytes the rest of `head` stays zero; an empty or
  // unreadable one gives n = 0 and Format::Other.
  size_t n = ::pread(fd, head, sizeof head, 0) > 0 ? sizeof head : 0;
  Format f = sniff({head, n});
  std::string ext = lower_ext(path);
  Result<Rgb> rgb = Error("the image decoder couldn't decode this image");
  // The extension is asked before the signature: a raw file built as TIFF would otherwise go to
  // the TIFF decoder.
  if (is_raw_ext(ext)) {
    rgb = decode_raw(path, fd, max_px);
    // When LibRaw can't read it, a file with a TIFF signature may still hold an ordinary picture.
    // It comes back as stored, so it is turned here.
    if (!rgb.ok() && f == Format::Tiff) {
      rgb = decode_tiff_file(path, max_px);
      if (rgb.ok()) rgb = orient(std::move(rgb).value(), exif_orientation(fd, false));
    }
  } else if (f == Format::Jpeg) {
    rgb = decode_jpeg_file(file.get(), max_px);
    if (rgb.ok()) rgb = orient(std::move(rgb).value(), exif_orientation(fd, true));
  } else if (f == Format::Png) {
    PngReader r;
    r.f = file.get();
    rgb = decode_png(r, max_px);
  } else if (f == Format::Heif) {
    rgb = decode_heif_file(path, max_px);
  } else if (f == Format::Tiff) {
    rgb = decode_tiff_file(path, max_px);
    if (rgb.ok()) rgb = orient(std::move(rgb).value(), exif_orientation(fd, false));
  } else {
    auto bytes = read_file(path, kMaxFileBytes);
    if (!bytes.ok()) return bytes.error();
    rgb = decode_by_format(f, *bytes, ext, max_px);
  }
  if (!rgb.ok()) {
    // The size refusal is passed on as it stands, by the same match on its wording as in
    // decode_by_format; other errors get a general sentence as context.
    if (rgb.error().message().starts_with("the image is too large")) return rgb.error();
    return rgb.error().context("the image decoder couldn't decode this image");
  }
  // Holds for every decoder above: whatever size it returned, the picture that gets encoded is
  // fitted into max_px.
  KV_TRY(Rgb fitted, downscale(*rgb, max_px));
  // The profile is carried over by hand, because to_srgb needs it on the picture it converts.
  // Converting after the downscale leaves fewer pixels to work on.
  fitted.icc = std::move(rgb->icc);
  to_srgb(fitted);
  return encode_jpeg(fitted, kQuality);
}

}  // namespace kv::preview::local

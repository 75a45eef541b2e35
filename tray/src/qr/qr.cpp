#include "tray/src/qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/src/fs.h"

namespace kv::shell::qr {

namespace {

constexpr int kModule = 10;
constexpr int kMargin = 40;

void append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
void flush(png_structp) {}

// libpng reports a failure by a long jump back here: the rows are written in a function
// of their own, holding nothing to destroy, which g++ 12 at -O3 also compiles without
// failing on the jump.
[[gnu::noinline]] bool write_rows(png_structp png, png_infop info, const QRcode* code, int side, png_byte* row,
                                  std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int w = code->width;
  png_set_write_fn(png, out, append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      bool inside = x >= kMargin && x < w * kModule + kMargin && y >= kMargin && y < w * kModule + kMargin;
      bool dark = inside && (code->data[(y / kModule - 4) * w + (x / kModule - 4)] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::string> png(std::string_view text) {
  std::string data(text);
  errno = 0;
  // A text without NUL is split into numeric, alphanumeric and byte stretches; one
  // holding NUL can only be encoded as bytes.
  QRcode* code = data.find('\0') == std::string::npos
                     ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                                         QR_ECLEVEL_M);
  if (!code) {
    if (errno == ERANGE) return Error("the text is too long for a QR code");
    return Error::from_errno(errno ? errno : EINVAL, "couldn't encode the QR code");
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  const int w = code->width;
  const int side = w * kModule + 2 * kMargin;

  std::string out;
  std::vector<png_byte> row(static_cast<size_t>(side));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error("couldn't start the PNG writer");
  png_infop info = png_create_info_struct(png);
  bool written = info && write_rows(png, info, code, side, row.data(), &out);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!written) return Error("couldn't write the PNG picture");
  return out;
}

Status write_png(std::string_view text, const std::filesystem::path& path) {
  KV_TRY(std::string bytes, png(text));
  return fs::write_atomic(path, bytes, {.mode = 0600, .create_parents = false});
}

}  // namespace kv::shell::qr

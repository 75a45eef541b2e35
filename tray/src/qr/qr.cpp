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

  // The picture is drawn in memory and written by libpng's simplified interface, which
  // keeps its error handling (setjmp) inside the library.
  std::vector<png_byte> pixels(static_cast<size_t>(side) * static_cast<size_t>(side), 255);
  for (int y = kMargin; y < w * kModule + kMargin; ++y) {
    for (int x = kMargin; x < w * kModule + kMargin; ++x) {
      bool dark = code->data[((y - kMargin) / kModule) * w + (x - kMargin) / kModule] & 1;
      if (dark) pixels[static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)] = 0;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return Error("couldn't write the PNG picture");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    return Error("couldn't write the PNG picture");
  out.resize(size);
  return out;
}

Status write_png(std::string_view text, const std::filesystem::path& path) {
  KV_TRY(std::string bytes, png(text));
  return fs::write_atomic(path, bytes, {.mode = 0600, .create_parents = false});
}

}  // namespace kv::shell::qr

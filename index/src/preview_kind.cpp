/*
 * Picks a preview renderer by looking a path's extension up in fixed lists, image first, then
 * video, then document, with "braw" tested on its own, and can_render is the same lookup reduced
 * to yes or no.
 */
#include "index/src/preview_kind.h"

#include <array>
#include <string>

#include "media/src/kind.h"

namespace kv::preview {

namespace {
// The count is part of the type, so it has to grow with the list: one entry too many doesn't
// compile, and a count too high leaves empty entries at the end.
constexpr std::array<std::string_view, 47> kImage = {
    "jpg", "jpeg", "jpe", "jfif", "png", "gif", "tif", "tiff", "bmp", "heic", "heif", "hif",
    "avif", "webp", "psd", "tga", "exr", "jp2", "j2k", "ico", "icns", "dng", "cr2", "cr3",
    "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "srw", "rwl",
    "3fr", "fff", "iiq", "erf", "mef", "mos", "mrw", "x3f", "dcr", "kdc", "gpr"};
constexpr std::array<std::string_view, 6> kVideo = {"qt", "mov", "mp4", "m4v", "3gp", "3g2"};
constexpr std::array<std::string_view, 19> kDocument = {"ai",   "pdf",  "eps",  "svg",   "key",
                                                        "doc",  "xls",  "ppt",  "rtf",   "ttf",
                                                        "otf",  "ttc",  "docx", "xlsx",  "pptx",
                                                        "rtfd", "usdz", "pages", "numbers"};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view ext) {
  for (auto e : list) {
    if (e == ext) return true;
  }
  return false;
}
}  // namespace

std::optional<PreviewKind> kind(std::string_view path) {
  std::string ext = media::extension_of(path);
  // Without this, an empty extension would match an empty entry left by a wrong count.
  if (ext.empty()) return std::nullopt;
  if (in(kImage, ext)) return PreviewKind::Image;
  if (in(kVideo, ext)) return PreviewKind::Video;
  if (in(kDocument, ext)) return PreviewKind::Document;
  if (ext == "braw") return PreviewKind::Braw;
  return std::nullopt;
}

bool can_render(std::string_view path) { return kind(path).has_value(); }

}  // namespace kv::preview

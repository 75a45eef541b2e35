/*
 * Sorts paths into coarse media kinds by looking up the extension in fixed lists. `kind_of` takes
 * the lower-cased result of `extension_of` and tries the lists in turn, so the file itself is not
 * touched.
 */
#include "media/src/kind.h"

#include <algorithm>

#include "core/src/unicode.h"

namespace kv::media {
namespace {


// Entries in these lists must be lower case and without the dot, because `in` compares exactly and
// `extension_of` has already lowered the ASCII letters.
constexpr std::string_view kImage[] = {"jpg", "jpe", "png", "hif", "gif", "bmp", "dib", "tif",
                                       "psd", "psb", "jxl", "exr", "dpx", "tga", "svg", "ico",
                                       "jpeg", "jfif", "heic", "heif", "avif", "webp", "tiff"};
constexpr std::string_view kRaw[] = {"dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf",
                                     "sr2", "raf", "orf", "rw2", "rwl", "srw", "pef", "3fr",
                                     "fff", "iiq", "x3f", "erf", "kdc", "dcr", "mos", "mrw"};
constexpr std::string_view kVideo[] = {"dv",  "mov", "mp4", "m4v", "mxf", "avi",  "mkv",
                                       "mts", "m2t", "r3d", "ari", "crm", "mpg",  "m2v",
                                       "vob", "3gp", "3g2", "wmv", "flv", "lrv",  "ogv",
                                       "webm", "m2ts", "braw", "mpeg", "insv"};
constexpr std::string_view kAudio[] = {"wav", "bwf", "w64", "aif", "mp3",  "m4a",  "m4b",
                                       "aac", "ogg", "oga", "caf", "wma",  "ac3",  "ec3",
                                       "amr", "rf64", "aiff", "aifc", "flac", "opus"};
constexpr std::string_view kDocument[] = {
    "md",  "ai",  "pdf", "doc", "odt",  "rtf",  "txt",  "key",  "xls",    "ods",    "csv",
    "tsv", "ppt", "odp", "srt", "vtt",  "drp",  "drt",  "aep",  "aaf",    "omf",    "edl",
    "ptx", "docx", "xlsx", "pptx", "indd", "otio", "pages", "prproj", "fcpxml", "numbers"};

template <size_t N>
bool in(const std::string_view (&list)[N], std::string_view ext) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

}  // namespace

std::string_view kind_text(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image: return "image";
    case MediaKind::RawImage: return "raw_image";
    case MediaKind::Video: return "video";
    case MediaKind::Audio: return "audio";
    case MediaKind::Document: return "document";
    case MediaKind::Other: return "other";
  }
  // Reached only if the value matches no enumerator, for instance after a cast from an integer.
  return "other";
}

// "/a/b.tar.GZ" gives "gz", since the last dot counts. "/a.b/c" gives nothing, because the
// directory is cut off before the dot is sought.
std::string extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !kv::unicode::is_valid_utf8(ext)) return {};
  std::string out(ext);
  // Changing only A to Z leaves multi-byte UTF-8 sequences intact and does not depend on the
  // locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// No extension stands in two lists today, so the order of the tests does not matter. If one were
// added to a second list, the earlier test would win.
MediaKind kind_of(std::string_view path) {
  std::string ext = extension_of(path);
  if (ext.empty()) return MediaKind::Other;
  if (in(kImage, ext)) return MediaKind::Image;
  if (in(kRaw, ext)) return MediaKind::RawImage;
  if (in(kVideo, ext)) return MediaKind::Video;
  if (in(kAudio, ext)) return MediaKind::Audio;
  if (in(kDocument, ext)) return MediaKind::Document;
  return MediaKind::Other;
}

}  // namespace kv::media

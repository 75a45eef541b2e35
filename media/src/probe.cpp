/*
 * Picks a media reader from the first 64 bytes of a file and returns the record that reader
 * filled. The path version opens and checks the file, then hands a bounded source to the source
 * version, which copies the head, dispatches on it and tidies the record. Dispatch returns at the
 * first matching test, so the order of the tests is part of the logic: firm signatures stand
 * before weak ones that also need an extension.
 */
#include "media/src/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "core/src/unicode.h"
#include "media/src/kind.h"
#include "media/src/readers.h"

namespace kv::media {
namespace {

bool starts(io::Bytes head, size_t at, std::string_view s) { return io::eq(head, at, s); }

// Reads the single byte at `offset`: 0x47 found, not found (short), or an error.
Result<bool> sync_at(io::Src& src, uint64_t offset) {
  KV_TRY(io::Bytes b, src.read(offset, 1));
  return !b.empty() && b[0] == 0x47;
}

// Runs the reader the head selects.
Status dispatch(io::Src& src, io::Bytes head, std::string_view ext, MediaInfo& info) {
  auto any4 = [&](std::initializer_list<std::string_view> list) {
    for (auto s : list) {
      if (starts(head, 0, s)) return true;
    }
    return false;
  };
  if (starts(head, 0, "\xFF\xD8\xFF")) return image::jpeg(src, info);
  if (starts(head, 0, "\x89PNG\r\n\x1A\n")) return image::png(src, info);
  if (starts(head, 0, "GIF8")) return image::gif(src, info);
  // RIFF is a shared wrapper, so the form name at byte 8 decides between WAVE, WEBP and AVI.
  if (any4({"RIFF", "RF64", "BW64"}) && starts(head, 8, "WAVE")) return audio::wav(src, info);
  if (starts(head, 0, "RIFF") && starts(head, 8, "WEBP")) return image::webp(src, info);
  if (starts(head, 0, "RIFF") && starts(head, 8, "AVI ")) return other::avi(src, info);
  if (starts(head, 0, "FORM") && (starts(head, 8, "AIFF") || starts(head, 8, "AIFC"))) {
    return audio::aiff(src, info);
  }
  if (starts(head, 0, "fLaC")) return audio::flac(src, info);
  // An ID3 tag can stand before FLAC data; without this test such a file would reach the MP3
  // reader further down.
  if (starts(head, 0, "ID3") && ext == "flac") return audio::flac(src, info);
  if (starts(head, 0, "OggS")) return audio::ogg(src, info);
  if (starts(head, 0, "caff")) return audio::caf(src, info);
  if (starts(head, 0, "FUJIFILMCCD-RAW")) return image::raf(src, info);
  // The explicit length 4 keeps the zero byte in the signature; built from the bare literal, the
  // view would end at it and "MM\0*" would match on "MM" alone.
  if (any4({std::string_view("II*\0", 4), std::string_view("MM\0*", 4), "IIRO", "IIRS",
            std::string_view("IIU\0", 4)})) {
    return image::tiff_file(src, ext, info);
  }
  if (starts(head, 0, "8BPS")) return image::psd(src, info);
  if (starts(head, 0, "%PDF-")) {
    info.format = "PDF";
    // Bytes 5 to 7 hold the version, so "%PDF-1.7" gives "1.7".
    if (head.size() >= 8) {
      std::string_view v(reinterpret_cast<const char*>(head.data()) + 5, 3);
      if (unicode::is_valid_utf8(v)) io::set(info.extra, "pdf_version", std::string(v));
    }
    return ok();
  }
  if (starts(head, 0, "\x1A\x45\xDF\xA3")) return other::matroska(src, info);
  if (starts(head, 0, "\x06\x0E\x2B\x34")) {
    info.format = "MXF";
    return ok();
  }
  if (is_bmff(head)) return bmff::probe(src, ext, info);
  if (starts(head, 4, "RED2") || starts(head, 4, "RED1")) {
    info.format = "RED R3D";
    return ok();
  }
  if (starts(head, 0, "FOVb")) {
    info.format = "Sigma X3F";
    return ok();
  }
  // Two letters are a weak signature, so the extension must agree.
  if (starts(head, 0, "BM") && (ext == "bmp" || ext == "dib")) return image::bmp(src, info);
  bool ts = false;
  // Transport stream packets are 188 bytes long and start with 0x47, so three sync bytes in a row
  // are required, at 0, 188 and 376. The second attempt allows four extra bytes before each
  // packet: 4, 196 and 388.
  if (!head.empty() && head[0] == 0x47) {
    KV_TRY(bool a, sync_at(src, 188));
    if (a) {
      KV_TRY(bool b, sync_at(src, 376));
      ts = b;
    }
  }
  if (!ts && head.size() > 4 && head[4] == 0x47) {
    KV_TRY(bool a, sync_at(src, 196));
    if (a) {
      KV_TRY(bool b, sync_at(src, 388));
      ts = b;
    }
  }
  if (ts) {
    info.format = "MPEG-TS";
    return ok();
  }
  // Tested before ID3 so that a tagged .aac file still goes to the ADTS reader.
  if (ext == "aac") return audio::adts(src, info);
  if (starts(head, 0, "ID3")) return audio::mp3(src, info);
  if ((ext == "mp3" || ext == "mp2") && head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0) {
    return audio::mp3(src, info);
  }
  return ok();
}

void clean(MediaInfo& info) {
  std::erase_if(info.extra, [](const auto& kv) { return kv.first.empty() || kv.second.empty(); });
  auto positive = [](std::optional<double>& v) {
    // The finite test is what drops infinity, which would pass the comparison with zero.
    if (v && !(std::isfinite(*v) && *v > 0)) v.reset();
  };
  positive(info.duration_secs);
  positive(info.frame_rate);
}

}  // namespace

bool is_bmff(io::Bytes head) {
  if (head.size() < 8) return false;
  static constexpr std::string_view kTypes[] = {"ftyp", "free", "jP  ", "mdat", "moov",
                                                "pnot", "skip", "uuid", "wide"};
  bool known = false;
  for (auto t : kTypes) known = known || starts(head, 4, t);
  uint32_t size = io::be32(head, 0);
  // Sizes 0 and 1 are special values in this format (to the end of the file, and a 64-bit size
  // that follows), while 2 to 7 could not even cover the 8-byte box header.
  return known && !(size >= 2 && size <= 7);
}

Result<MediaInfo> probe_src(io::Src& src, std::string_view ext) {
  MediaInfo info;
  std::vector<uint8_t> head;
  // The lambda catches the early returns of KV_TRY in `st`, so the record filled so far survives a
  // failed read.
  Status st = [&]() -> Status {
    KV_TRY(io::Bytes h, src.read(0, 64));
    // Dispatch reads from the source again while still using the head, so it works on its own
    // copy.
    head.assign(h.begin(), h.end());
    return dispatch(src, io::Bytes(head.data(), head.size()), ext, info);
  }();
  KV_CHECK(io::soft(st));
  clean(info);
  return info;
}

Result<MediaInfo> probe(const std::string& path) {
  // Without blocking: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context("couldn't open " + path);
  // Declared before the source, so every return below closes the descriptor, and does so after the
  // source is gone.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error(path + " is a folder");
  // A FIFO or device that the non-blocking open let through is turned away here, before anything
  // is read.
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  std::string ext = extension_of(path);
  auto src = io::Src::open_fd(fd);
  if (!src.ok()) return src.error().context("couldn't read " + path);
  auto r = probe_src(*src, ext);
  if (!r.ok()) return r.error().context("couldn't read " + path);
  return r;
}

}  // namespace kv::media

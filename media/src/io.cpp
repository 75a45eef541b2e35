/*
 * Gives the media readers bounded access to a file or an in-memory buffer, plus the conversion of
 * raw fields to text. `Src` keeps one window of bytes in `buf_`, whose first byte sits at file
 * offset `start_`. A read is answered from that window when it fits whole; otherwise `fill`
 * replaces the window and the answer is a view into the new one. Any read can therefore invalidate
 * the previous view, and `vec` exists for bytes that must outlast it.
 */
#include "media/src/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/src/unicode.h"

namespace kv::media::io {

// This kind and the one in `eof` are the two that `is_soft` accepts, so `soft` can turn either
// into "no value".
Error malformed() { return Error("malformed media header", ErrorKind::InvalidData); }
Error eof() { return Error("unexpected end of file", ErrorKind::UnexpectedEof); }

// Seeking to the end moves the descriptor's position, which does not disturb later reads because
// `pread` takes its own offset. The length is measured once, and a pipe fails here because it
// cannot seek.
Result<Src> Src::open_fd(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Error::from_errno(errno);
  Src s;
  s.fd_ = fd;
  s.len_ = static_cast<uint64_t>(end);
  return s;
}

// Keeps a view and copies nothing, so the caller's bytes must outlive the `Src`.
Src Src::from_bytes(std::string_view bytes) {
  Src s;
  s.in_memory_ = true;
  s.mem_ = bytes;
  s.len_ = bytes.size();
  return s;
}

Result<size_t> Src::fill(uint64_t offset, size_t size) {
  ++refills_;
  buf_.resize(size);
  size_t got = 0;
  if (in_memory_) {
    got = offset < mem_.size() ? std::min<uint64_t>(size, mem_.size() - offset) : 0;
    if (got) std::memcpy(buf_.data(), mem_.data() + offset, got);
  } else {
    while (got < size) {
      ssize_t n = ::pread(fd_, buf_.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        // `errno` is saved before the cleanup can change it. Emptying the window keeps `read` from
        // serving bytes that were never filled in.
        int e = errno;
        buf_.clear();
        start_ = 0;
        return Error::from_errno(e);
      }
      // The file may have shrunk since its length was taken; the short count is returned without
      // an error.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
  }
  bytes_read_ += got;
  buf_.resize(got);
  start_ = offset;
  return got;
}

Result<Bytes> Src::read(uint64_t offset, uint64_t length) {
  if (offset >= len_ || length == 0) return Bytes();
  uint64_t n = std::min({length, len_ - offset, kMaxRead});
  // Comparing by subtraction avoids overflow. With 16384 bytes held from offset 0, a request for 8
  // bytes at 16380 finds 4 left, so the window is refilled starting at 16380.
  if (offset >= start_ && offset - start_ <= buf_.size() && n <= buf_.size() - (offset - start_)) {
    return Bytes(buf_.data() + (offset - start_), n);
  }
  uint64_t size = std::min(len_ - offset, std::max(n, kMinFill));
  KV_TRY(size_t got, fill(offset, static_cast<size_t>(size)));
  return Bytes(buf_.data(), std::min<uint64_t>(n, got));
}

Result<uint32_t> Src::be32(uint64_t offset) {
  KV_TRY(Bytes b, read(offset, 4));
  if (b.size() < 4) return eof();
  return io::be32(b, 0);
}

Result<std::vector<uint8_t>> Src::vec(uint64_t offset, uint64_t length) {
  KV_TRY(Bytes b, read(offset, length));
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::string fourcc_str(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t c = static_cast<uint8_t>(code >> shift);
    if (c >= 0x20 && c <= 0x7E) {
      s.push_back(static_cast<char>(c));
    } else if (c == 0xA9) {
      s += "\xC2\xA9";
    } else {
      s.push_back('?');
    }
  }
  return std::string(unicode::trim(s));
}

std::optional<std::string> text(std::string_view bytes) {
  bytes = bytes.substr(0, 1024);
  size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::string decoded = unicode::from_utf8_lossy(bytes);
  std::string out(unicode::trim(decoded));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> text(Bytes bytes) {
  return text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> utf16(Bytes bytes, bool little_endian) {
  size_t units = std::min<size_t>(bytes.size() / 2, 512);
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint16_t u = little_endian ? le16(bytes, 2 * i) : be16(bytes, 2 * i);
    if (u == 0) break;
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint16_t lo = 0;
      if (i + 1 < units) lo = little_endian ? le16(bytes, 2 * i + 2) : be16(bytes, 2 * i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high unit
        // without a low one becomes U+FFFD, and the unit after it is decoded on its own.
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      c = 0xFFFD;
    }
    unicode::append_utf8(out, c);
  }
  std::string trimmed(unicode::trim(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void put(std::map<std::string, std::string>& extra, const std::string& key,
         const std::optional<std::string>& value) {
  if (!value || extra.count(key)) return;
  extra.emplace(key, *value);
}

}  // namespace kv::media::io

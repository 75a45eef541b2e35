/*
 * Turns the helper's steps, results and end mark into bytes, and bytes back into messages. The
 * writing functions each return one complete record, while `take` parses the front of a growing
 * buffer through a Reader that remembers running short. The caller adds bytes to the buffer as
 * they arrive and calls `take` until it gives none. A record is removed only once it is whole, so
 * an incomplete one is parsed again from its start next time.
 */
#include "preview/src/wire.h"

#include <algorithm>

#include "core/src/helper.h"

namespace kv::preview::wire {

namespace {

// A length above this (256 MiB) is refused at once; otherwise `take` would keep waiting for bytes
// that may never come.
constexpr uint32_t kMaxField = 256u << 20;

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

struct Reader {
  const std::string& b;
  size_t at = 0;
  bool short_ = false;
  bool have(size_t n) {
    // `at` never passes the end, so the subtraction can't wrap. Once set, `short_` stays set and
    // all later reads give 0 or empty text, so callers can test it once at the end.
    if (b.size() - at < n) short_ = true;
    return !short_;
  }
  uint8_t u8() { return have(1) ? uint8_t(b[at++]) : 0; }
  uint32_t u32() {
    if (!have(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  uint16_t u16() {
    if (!have(2)) return 0;
    uint16_t v = uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
    at += 2;
    return v;
  }
  std::string text(size_t n) {
    if (!have(n)) return {};
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

std::string request(const std::vector<std::string>& words) { return helper::words(words); }

std::optional<std::vector<std::string>> read_request(int fd) { return helper::read_words(fd); }

std::string step(std::string_view text, uint32_t seconds) {
  std::string s = "S";
  // Both fields are 16 bits wide: 70000 seconds is sent as 65535, and the text is cut to the
  // length written before it.
  uint16_t secs = uint16_t(std::min<uint32_t>(seconds, 0xFFFF));
  s.push_back(char(secs & 0xFF));
  s.push_back(char(secs >> 8));
  uint16_t n = uint16_t(std::min<size_t>(text.size(), 0xFFFF));
  s.push_back(char(n & 0xFF));
  s.push_back(char(n >> 8));
  s.append(text.substr(0, n));
  return s;
}

std::string result(uint32_t index, const Result<Preview>& r) {
  std::string s = "R";
  put32(s, index);
  if (r.ok()) {
    s.push_back(1);
    put32(s, r->width);
    put32(s, r->height);
    put32(s, uint32_t(r->jpeg.size()));
    s.append(reinterpret_cast<const char*>(r->jpeg.data()), r->jpeg.size());
    return s;
  }
  s.push_back(0);
  s.push_back(char(r.error().kind()));
  std::vector<const Error*> chain;
  // The limit of 32 keeps the count within its single byte; deeper causes are left out.
  for (const Error* e = &r.error(); e && chain.size() < 32; e = e->cause()) chain.push_back(e);
  s.push_back(char(chain.size()));
  for (const Error* e : chain) {
    put32(s, uint32_t(e->message().size()));
    s.append(e->message());
  }
  return s;
}

std::string end() { return "E"; }

Result<std::optional<Message>> take(std::string& buf) {
  using R = std::optional<Message>;
  if (buf.empty()) return R();
  Reader r{buf};
  char tag = char(r.u8());
  Message m;
  if (tag == 'E') {
    m = End{};
  } else if (tag == 'S') {
    uint16_t seconds = r.u16();
    uint16_t n = r.u16();
    m = Step{r.text(n), seconds};
  } else if (tag == 'R') {
    Entry e;
    e.index = r.u32();
    // A record that ends before this byte reads as 0 and takes the error branch; what is built
    // there is discarded by the `short_` test below.
    if (r.u8() == 1) {
      Preview p;
      p.width = r.u32();
      p.height = r.u32();
      uint32_t n = r.u32();
      if (n > kMaxField) return Error("the preview helper sent a bad message");
      std::string bytes = r.text(n);
      p.jpeg.assign(bytes.begin(), bytes.end());
      e.value = std::move(p);
    } else {
      uint8_t k = r.u8();
      // A kind beyond the last known one becomes Other, so the enum never holds an undeclared
      // value.
      auto kind = k <= uint8_t(ErrorKind::UnexpectedEof) ? ErrorKind(k) : ErrorKind::Other;
      uint8_t count = r.u8();
      std::vector<std::string> texts;
      for (uint8_t i = 0; i < count && !r.short_; ++i) {
        uint32_t n = r.u32();
        if (n > kMaxField) return Error("the preview helper sent a bad message");
        texts.push_back(r.text(n));
      }
      // Guarantees that back() has an element, also when the record is cut short or its count is
      // 0.
      if (texts.empty()) texts.push_back("the preview helper sent an empty error");
      Error err(texts.back(), kind);
      // Rebuilds the chain from the inside out: for texts a, b, c the error starts as c, is
      // wrapped in b and then in a.
      for (size_t i = texts.size() - 1; i-- > 0;) err = err.context(texts[i]);
      e.value = std::move(err);
    }
    m = std::move(e);
  } else {
    return Error("the preview helper sent a bad message");
  }
  if (r.short_) return R();
  buf.erase(0, r.at);
  return R(std::move(m));
}

}  // namespace kv::preview::wire

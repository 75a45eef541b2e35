// kelvarun-preview: renders requests of the preview engine in a process of its own, so a
// decoder that crashes or hangs takes only this process down.
//   kelvarun-preview serve                    requests on standard input (preview/src/wire.h)
//   kelvarun-preview render PATH MAX_PX       one request, answered on standard output
//   kelvarun-preview frames PATH MAX_PX MS...

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "preview/src/engine.h"
#include "preview/src/wire.h"

namespace {

using namespace kv::preview;

// Where answers go: standard output as the helper started, kept apart by main() from what
// decoder libraries print on standard output themselves.
int g_out = 1;

void send(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(g_out, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    at += size_t(n);
  }
}

template <class T>
bool number(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Answers one request: its steps, each entry as soon as it is known, then the end mark.
bool serve(const std::vector<std::string>& words) {
  uint32_t max_px = 0;
  if (words.size() < 3 || (words[0] != "render" && words[0] != "frames") || !number(words[2], max_px)) return false;
  std::vector<uint64_t> times;
  if (words[0] == "frames") {
    for (size_t i = 3; i < words.size(); ++i) {
      uint64_t t = 0;
      if (!number(words[i], t)) return false;
      times.push_back(t);
    }
  }
  std::vector<bool> sent(words[0] == "render" ? 1 : times.size(), false);
  local::Watch w;
  w.step = [](std::string_view step, uint32_t seconds) { send(wire::step(step, seconds)); };
  w.frame = [&](size_t i, const kv::Result<Preview>& r) {
    if (i < sent.size() && !sent[i]) {
      send(wire::result(uint32_t(i), r));
      sent[i] = true;
    }
  };
  if (words[0] == "render") {
    w.frame(0, local::render(words[1], max_px, w));
  } else {
    auto all = local::render_frames(words[1], times, max_px, w);
    for (size_t i = 0; i < all.size(); ++i) w.frame(i, all[i]);
  }
  send(wire::end());
  return true;
}

// Some decoders size their buffers from the bitstream rather than from the container we check
// (an AV1 frame inside an AVIF, say), so a hostile file could make this process take all of the
// machine's memory. Past this cap an allocation fails and the decoder reports an error. The
// sanitizers reserve far more address space than this, so their builds go without.
void cap_memory() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_NO_MEMORY_CAP
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(KV_NO_MEMORY_CAP)
  constexpr rlim_t kCap = rlim_t(4) << 30;
  rlimit r{};
  if (getrlimit(RLIMIT_DATA, &r) == 0 && (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > kCap)) {
    r.rlim_cur = kCap;
    setrlimit(RLIMIT_DATA, &r);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  cap_memory();
  // Some decoders print diagnostics on standard output; they go to standard error instead.
  if (int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3); out >= 0 && ::dup2(2, 1) == 1) g_out = out;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "serve") {
    while (auto words = wire::read_request(0)) {
      if (!serve(*words)) return 2;
      // Give a big picture's memory back before waiting for the next request.
      malloc_trim(0);
    }
    return 0;
  }
  if (!serve(args)) {
    std::fprintf(stderr, "usage: kelvarun-preview serve | render PATH MAX_PX | frames PATH MAX_PX MS...\n");
    return 2;
  }
  return 0;
}

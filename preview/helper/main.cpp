// kelvarun-preview: renders one request of the preview engine in a process of its own and
// writes the outcome to standard output (preview/src/wire.h).
//   kelvarun-preview render PATH MAX_PX
//   kelvarun-preview frames PATH MAX_PX MS...

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "preview/src/engine.h"
#include "preview/src/wire.h"

namespace {

void send(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(1, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    at += size_t(n);
  }
}

template <class T>
bool number(const char* text, T& out) {
  std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv::preview;
  std::vector<std::string> args(argv + 1, argv + argc);
  uint32_t max_px = 0;
  if (args.size() < 3 || (args[0] != "render" && args[0] != "frames") || !number(argv[3], max_px)) {
    std::fprintf(stderr, "usage: kelvarun-preview render PATH MAX_PX | frames PATH MAX_PX MS...\n");
    return 2;
  }
  std::vector<bool> sent;
  local::Watch w;
  w.step = [](std::string_view step, bool fresh) { send(wire::step(step, fresh)); };
  w.frame = [&](size_t i, const kv::Result<Preview>& r) {
    if (i < sent.size() && !sent[i]) {
      send(wire::result(uint32_t(i), r));
      sent[i] = true;
    }
  };
  if (args[0] == "render") {
    sent.assign(1, false);
    w.frame(0, local::render(args[1], max_px, w));
  } else {
    std::vector<uint64_t> times;
    for (size_t i = 3; i < args.size(); ++i) {
      uint64_t t = 0;
      if (!number(argv[i + 1], t)) {
        std::fprintf(stderr, "kelvarun-preview: bad time %s\n", argv[i + 1]);
        return 2;
      }
      times.push_back(t);
    }
    sent.assign(times.size(), false);
    auto all = local::render_frames(args[1], times, max_px, w);
    for (size_t i = 0; i < all.size(); ++i) w.frame(i, all[i]);
  }
  send(wire::end());
  return 0;
}

// kvtool preview: the preview engine from outside.
//   preview render FILE --max N -o OUT.jpg
//   preview frames FILE --at MS[,MS...] --max N -o PREFIX   (writes PREFIX-<ms>.jpg)
//   preview luma JPEG                                        (the 256-byte signature as hex)
//   preview distance A.jpg B.jpg

#include <charconv>
#include <iostream>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "preview/src/preview.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using kv::json::Json;

// Renders previews of files and compares pictures by their luma signatures. Rendering commands go
// through the option parser and write JPEG files; the signature commands take plain file names and
// write none. Results are printed as JSON lines, one per frame when several times are asked for.
int fail(const std::string& text) {
  std::cerr << "kvtool: " << text << '\n';
  return 1;
}

template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be the number. "12px" stops before the end, a value too large for T sets
  // an error, and a minus sign is refused for the unsigned types used here.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// --max falls back to 512. The times stay text because only frames reads them.
struct Options {
  std::string file, out, at;
  uint32_t max = 512;
};

// On failure the result is empty and `error` holds the text for the user. An option given last
// without its value ends up in the final branch as an unexpected argument, and so does a second
// file name.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--max" && has_value) {
      // The target is 32 bits wide, so 4294967296 is refused rather than wrapped.
      if (!number(args[++i], o.max)) {
        error = "--max needs a number";
        return std::nullopt;
      }
    } else if (a == "-o" && has_value) {
      o.out = args[++i];
    } else if (a == "--at" && has_value) {
      o.at = args[++i];
    } else if (o.file.empty() && !a.starts_with("-")) {
      o.file = a;
    } else {
      error = "unexpected argument: " + a;
      return std::nullopt;
    }
  }
  if (o.file.empty()) {
    error = "which file?";
    return std::nullopt;
  }
  return o;
}

kv::Status save(const std::string& path, const kv::preview::Preview& p) {
  // The JPEG bytes are only viewed as characters, not copied.
  return kv::fs::write_atomic(path, std::string_view(reinterpret_cast<const char*>(p.jpeg.data()), p.jpeg.size()));
}

kv::Result<std::vector<uint8_t>> signature_of(const std::string& path) {
  KV_TRY(std::string bytes, kv::fs::read_file(path));
  return kv::preview::luma_signature({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

int render(const Options& o) {
  if (o.out.empty()) return fail("render needs -o OUT.jpg");
  auto p = kv::preview::render(o.file, o.max);
  if (!p.ok()) return fail(p.error().to_string());
  if (auto s = save(o.out, *p); !s.ok()) return fail(s.error().to_string());
  Json j = Json::object();
  j["width"] = p->width;
  j["height"] = p->height;
  j["bytes"] = p->jpeg.size();
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
}

int frames(const Options& o) {
  if (o.out.empty() || o.at.empty()) return fail("frames needs --at MS[,MS...] and -o PREFIX");
  std::vector<uint64_t> times;
  for (size_t start = 0; start <= o.at.size();) {
    size_t comma = std::min(o.at.find(',', start), o.at.size());
    uint64_t t = 0;
    // "0,1500" gives 0 and 1500. An empty entry is an error, so "100," is refused for the empty
    // piece after its comma.
    if (!number(std::string_view(o.at).substr(start, comma - start), t)) return fail("--at needs milliseconds");
    times.push_back(t);
    start = comma + 1;
  }
  auto all = kv::preview::render_frames(o.file, times, o.max);
  for (size_t i = 0; i < all.size(); ++i) {
    Json j = Json::object();
    // Results are matched to the requested times by position.
    j["ms"] = times[i];
    if (all[i].ok()) {
      std::string path = o.out + "-" + std::to_string(times[i]) + ".jpg";
      // A file that can't be written ends the command at once, and frames already saved stay on
      // disk. A frame that can't be rendered only gets an error in its own line; the rest continue
      // and the exit code stays 0.
      if (auto s = save(path, *all[i]); !s.ok()) return fail(s.error().to_string());
      j["width"] = all[i]->width;
      j["height"] = all[i]->height;
      j["bytes"] = all[i]->jpeg.size();
      j["file"] = path;
    } else {
      j["error"] = all[i].error().to_string();
    }
    kvtool::print_json_line(kv::json::compact(j));
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return kvtool::usage_error("preview needs render, frames, luma or distance");
  const std::string& what = args[0];
  // The two signature commands are handled before parse, which would refuse a second file name.
  if (what == "luma" && args.size() == 2) {
    auto sig = signature_of(args[1]);
    if (!sig.ok()) return fail(sig.error().to_string());
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t b : *sig) {
      // High half first: 0xa3 gives 10, "a", then 3, so 256 bytes become 512 characters.
      text.push_back(hex[b >> 4]);
      text.push_back(hex[b & 15]);
    }
    Json j = Json::object();
    j["luma"] = text;
    kvtool::print_json_line(kv::json::compact(j));
    return 0;
  }
  if (what == "distance" && args.size() == 3) {
    auto a = signature_of(args[1]);
    if (!a.ok()) return fail(a.error().to_string());
    auto b = signature_of(args[2]);
    if (!b.ok()) return fail(b.error().to_string());
    Json j = Json::object();
    j["distance"] = kv::preview::signature_distance(*a, *b);
    kvtool::print_json_line(kv::json::compact(j));
    return 0;
  }
  if (what != "render" && what != "frames") return kvtool::usage_error("unknown preview command: " + what);
  std::string error;
  auto o = parse(args, error);
  if (!o) return kvtool::usage_error(error);
  // Only render and frames get this far, so anything that isn't render is frames.
  return what == "render" ? render(*o) : frames(*o);
}

kvtool::Register reg("preview",
                     {{"render FILE --max N -o OUT.jpg", "one preview of a file"},
                      {"frames FILE --at MS[,MS...] --max N -o PREFIX", "video frames"},
                      {"luma JPEG", "the 256-byte luma signature as hex"},
                      {"distance A.jpg B.jpg", "how far apart two pictures' signatures are"}},
                     run);

}  // namespace

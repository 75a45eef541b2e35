// kvtool vision: image analysis from outside.
//   vision analyze FILE [--text fast|accurate] [--faces]

#include <iostream>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "tools/kvtool/registry.h"
#include "vision/src/vision.h"

namespace KV_UNITY_ID {

using kv::json::Json;

// Analyses one picture and prints its labels, text lines and faces as a single JSON line. The
// words are checked first, so a wrong option is reported before the file is opened; then the whole
// file is read into memory and handed to the vision library. A failure on the way prints a message
// on standard error, nothing on standard output, and gives status 1.
int fail(const std::string& text) {
  std::cerr << "kvtool: " << text << '\n';
  return 1;
}

int analyze(const std::vector<std::string>& args) {
  std::string file;
  kv::vision::AnalyzeOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --text as the last word fails this test and falls through to the unexpected argument
    // message. Without --text the library's default level stays.
    if (a == "--text" && i + 1 < args.size()) {
      const std::string& level = args[++i];
      if (level == "fast") o.text = kv::vision::TextLevel::Fast;
      else if (level == "accurate") o.text = kv::vision::TextLevel::Accurate;
      else return fail("--text takes fast or accurate");
    } else if (a == "--faces") {
      o.faces = true;
    } else if (file.empty() && !a.starts_with("-")) {
      file = a;
    } else {
      return fail("unexpected argument: " + a);
    }
  }
  if (file.empty()) return fail("which file?");
  auto bytes = kv::fs::read_file(file);
  if (!bytes.ok()) return fail(bytes.error().to_string());
  // Passes a pointer and a length into `bytes`, which therefore has to stay alive during the call.
  auto a = kv::vision::analyze({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, o);
  if (!a.ok()) return fail(a.error().to_string());
  Json out = Json::object();
  // The arrays are created before the loops, so a picture with nothing found still prints [] and
  // not a missing key.
  out["labels"] = Json::array();
  for (const auto& l : a->labels) out["labels"].push_back({{"name", l.name}, {"confidence", l.confidence}});
  out["text"] = Json::array();
  for (const auto& t : a->text) {
    out["text"].push_back({{"text", t.text},
                           {"x", t.x},
                           {"y", t.y},
                           {"width", t.width},
                           {"height", t.height},
                           {"confidence", t.confidence}});
  }
  out["faces"] = a->faces;
  kvtool::print_json_line(kv::json::compact(out));
  return 0;
}

kvtool::Register reg("vision",
                     {{"analyze FILE [--text fast|accurate] [--faces]", "text lines and face count of a picture"}},
                     [](const std::vector<std::string>& args) -> int {
                       if (!args.empty() && args[0] == "analyze") return analyze(args);
                       return kvtool::usage_error("usage: kvtool vision analyze FILE [--text fast|accurate] [--faces]");
                     });

}  // namespace

// kvtool probe FILE...: the media facts of each file, one JSON line per file.

#include "core/src/json.h"
#include "media/src/info.h"
#include "media/src/kind.h"
#include "media/src/probe.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

// Probes the given files in order and prints a compact JSON object for each, with either its info
// or an error. A file that fails only sets the exit status to 1, so the files after it are still
// probed.
int run(const std::vector<std::string>& args) {
  if (args.empty()) return kvtool::usage_error("probe needs at least one file");
  int status = 0;
  for (const std::string& path : args) {
    kv::json::Json line = kv::json::Json::object();
    line["file"] = path;
    line["kind"] = std::string(kv::media::kind_text(kv::media::kind_of(path)));
    auto info = kv::media::probe(path);
    if (info.ok()) {
      // Readers can tell the outcome by the key: "info" and "error" don't occur together.
      line["info"] = kv::media::MediaInfo::serialize(*info);
    } else {
      line["error"] = info.error().to_string();
      status = 1;
    }
    kvtool::print_json_line(kv::json::compact(line));
  }
  return status;
}

kvtool::Register reg("probe", {{"FILE...", "media facts of each file as JSON lines"}}, run);

}  // namespace

// kvtool browse: one folder of an indexed drive, sub-folders first, then files.

#include <iostream>

#include "core/src/json.h"
#include "index/src/index.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using Args = std::vector<std::string>;
using kv::json::Json;

// Opens the media index as a reader, lists one folder of one drive and prints each entry as a JSON
// line of its own, in the order list_dir returns them. Without PATH the folder passed on is the
// empty string. A failure to open or list is reported on standard error with status 1, before any
// entry is printed.
kvtool::Register browse_cmd("browse", {{"DRIVE [PATH]", "one folder of an indexed drive, sub-folders first"}}, [](const Args& args) {
  if (args.empty() || args.size() > 2) return kvtool::usage_error("usage: kvtool browse DRIVE [PATH]");
  auto idx = kv::index::Index::open_default(kv::index::Opening::Reader);
  if (!idx.ok()) {
    std::cerr << "kvtool: " << idx.error().context("couldn't open the media index").to_string() << '\n';
    return 1;
  }
  auto entries = (*idx)->list_dir(args[0], args.size() > 1 ? args[1] : "");
  if (!entries.ok()) {
    std::cerr << "kvtool: " << entries.error().to_string() << '\n';
    return 1;
  }
  for (const auto& e : *entries) {
    Json j = Json::object();
    // Absent values become null, so each line carries the same four keys.
    j["hit"] = e.hit ? kv::index::to_json(*e.hit) : Json(nullptr);
    j["mtime"] = e.mtime ? Json(*e.mtime) : Json(nullptr);
    j["name"] = e.name;
    j["path"] = e.path;
    kvtool::print_json_line(kv::json::compact(j));
  }
  return 0;
});

}  // namespace

// kvtool semantic: the image-text model from outside.
//   embed-image --model DIR FILE   the unit image vector as one JSON array
//   embed-text --model DIR TEXT    the unit text vector
//   tokens --model DIR TEXT        the token ids the text tower gets
//   tags --model DIR FILE          the picture's tags with their probabilities, best first

#include <cstdio>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "semantic/src/model.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using kv::json::Json;

// Tags asked of a picture, as the embed stage asks them of a thumbnail (a video's tags,
// merged from several pictures, go up to 8).
constexpr uint32_t kMaxTags = 5;

int fail(const kv::Error& e) {
  std::fprintf(stderr, "kvtool: %s\n", e.to_string().c_str());
  return 1;
}

Json vector_json(const std::vector<float>& v) {
  Json out = Json::array();
  for (float f : v) out.push_back(f);
  return out;
}

int run(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[1] != "--model")
    return kvtool::usage_error("usage: kvtool semantic embed-image|embed-text|tokens|tags --model DIR ARG");
  const std::string& what = args[0];
  const std::string& arg = args[3];
  if (what != "embed-image" && what != "embed-text" && what != "tokens" && what != "tags")
    return kvtool::usage_error("unknown semantic command " + what);
  auto model = kv::semantic::Model::load(args[2]);
  if (!model.ok()) return fail(model.error());
  const kv::semantic::Model& m = **model;
  if (what == "embed-text") {
    auto v = m.embed_text(arg);
    if (!v.ok()) return fail(v.error());
    kvtool::print_json_line(kv::json::compact(vector_json(*v)));
    return 0;
  }
  if (what == "tokens") {
    auto ids = m.tokens(arg);
    if (!ids.ok()) return fail(ids.error());
    kvtool::print_json_line(kv::json::compact(Json(*ids)));
    return 0;
  }
  auto bytes = kv::fs::read_file(arg);
  if (!bytes.ok()) return fail(bytes.error().context("couldn't read " + arg));
  auto v = m.embed_image(*bytes);
  if (!v.ok()) return fail(v.error());
  if (what == "embed-image") {
    kvtool::print_json_line(kv::json::compact(vector_json(*v)));
    return 0;
  }
  auto tags = m.tags_for(*v, kMaxTags);
  if (!tags.ok()) return fail(tags.error());
  Json out = Json::array();
  for (const auto& t : *tags) out.push_back({{"label", t.label}, {"probability", t.probability}});
  kvtool::print_json_line(kv::json::compact(out));
  return 0;
}

kvtool::Register reg("semantic",
                     {{"embed-image --model DIR FILE", "unit image vector"},
                      {"embed-text --model DIR TEXT", "unit text vector"},
                      {"tokens --model DIR TEXT", "token ids of a text"},
                      {"tags --model DIR FILE", "tags of a picture with their probabilities"}},
                     run);

}  // namespace

// kvtool search: the parsed form of a search text, and searches of the media index.

#include <charconv>
#include <iostream>

#include "core/src/json.h"
#include "index/src/enrich/lazy_embedder.h"
#include "index/src/index.h"
#include "semantic/src/index_embedder.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using Args = std::vector<std::string>;
using kv::json::Json;
namespace ki = kv::index;

// Has two paths, chosen by the first argument. "parse" shows as JSON how a text is read, without
// opening the index; any other first word is itself the query, and the rest are options in pairs.
// A search opens the index for reading, attaches the embedder unless the mode is keyword, and
// prints the hits as one JSON line. A model that doesn't load isn't fatal here: the index is told
// of it and the search still runs.
constexpr const char* kUsage =
    "kvtool search parse TEXT\n"
    "kvtool search QUERY [--mode auto|keyword|semantic] [--sort WORD] [--limit N] [--offset N]";

int fail(const std::string& text) {
  std::cerr << "kvtool: " << text << '\n';
  return 1;
}

// Turns a parsed query into JSON. Each filter carries its code and negation, plus the fields its
// variant uses, so the branch taken decides which keys appear.
Json parsed_json(const ki::ParsedQuery& q) {
  Json j = Json::object();
  Json words = Json::array();
  for (const auto& w : q.words) words.push_back(Json{{"text", w.text}, {"negated", w.negated}});
  j["words"] = std::move(words);
  Json filters = Json::array();
  for (const auto& [f, neg] : q.filters) {
    Json o = Json::object();
    // The enum's number is printed, here and for cmp and sort, so reordering those enums changes
    // the output.
    o["code"] = static_cast<int>(f.variant);
    o["negated"] = neg;
    if (f.variant == ki::Filter::Kind) {
      Json kinds = Json::array();
      for (auto k : f.kinds) kinds.push_back(std::string(kv::media::kind_text(k)));
      o["kinds"] = std::move(kinds);
      o["raw"] = f.raw;
    } else if (f.variant == ki::Filter::Extension || f.variant == ki::Filter::Drive) {
      o["list"] = f.list;
    } else if (f.is_text()) {
      o["text"] = f.text;
    } else if (f.is_cmp()) {
      o["cmp"] = static_cast<int>(f.cmp.op);
      Json values = Json::array({f.cmp.value});
      // Only a range has an upper bound: 10 to 20 gives [10,20], while other comparisons give one
      // value.
      if (f.cmp.op == ki::Cmp::Range) values.push_back(f.cmp.high);
      o["values"] = std::move(values);
    } else {
      o["yes"] = f.yes;
    }
    filters.push_back(std::move(o));
  }
  j["filters"] = std::move(filters);
  // Null says that the text names no sort.
  j["sort"] = q.sort ? Json(static_cast<int>(*q.sort)) : Json(nullptr);
  return j;
}

// The whole text must be a number. from_chars refuses an empty text, a sign and overflow; the end
// check refuses "12x", though `out` is then already 12, so it counts only when this returns true.
bool number(const std::string& text, uint64_t& out) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

// Needs at least one argument, which the registered handler checks before calling.
int run_search(const Args& args) {
  ki::SearchOptions opts;
  opts.query = args[0];
  // Steps over option and value together, so an option left without a value is found before args[i
  // + 1] is read.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return fail("missing value after " + args[i]);
    const std::string& v = args[i + 1];
    if (args[i] == "--mode") {
      if (v == "auto") opts.mode = ki::SearchMode::Auto;
      else if (v == "keyword") opts.mode = ki::SearchMode::Keyword;
      else if (v == "semantic") opts.mode = ki::SearchMode::Semantic;
      else return fail("unknown search mode " + v);
    } else if (args[i] == "--sort") {
      auto s = ki::query::parse_sort(v);
      if (!s) return fail("unknown sort " + v);
      opts.sort = *s;
    } else if (args[i] == "--limit") {
      if (!number(v, opts.limit)) return fail("not a number: " + v);
    } else if (args[i] == "--offset") {
      if (!number(v, opts.offset)) return fail("not a number: " + v);
    } else {
      return fail("unknown option " + args[i]);
    }
  }
  // A search only reads: a damaged index fails it, and stays where it is for the program.
  auto idx = ki::Index::open_default(ki::Opening::Reader);
  if (!idx.ok()) return fail(idx.error().context("couldn't open the media index").to_string());
  // Words may be searched by meaning, with the installed model as the program loads it; a
  // model that doesn't load is said, never taken for none installed.
  if (opts.mode != ki::SearchMode::Keyword) {
    // Three outcomes: an error, a null embedder when there is none to load, or one to attach. The
    // null case passes silently.
    auto lazy = ki::LazyEmbedder::load(kv::semantic::model_source(), std::chrono::seconds(60));
    if (!lazy.ok()) {
      (*idx)->set_model_failure(lazy.error().to_string());
      if (opts.mode == ki::SearchMode::Auto) std::cerr << "kvtool: search by meaning is off: " << lazy.error().to_string() << '\n';
    } else if (*lazy) {
      (*idx)->set_embedder(*lazy);
    }
  }
  auto found = (*idx)->search(opts);
  if (!found.ok()) return fail(found.error().to_string());
  Json hits = Json::array();
  for (const auto& h : found->hits) hits.push_back(ki::to_json(h));
  Json j = Json::object();
  j["count"] = found->hits.size();
  j["hits"] = std::move(hits);
  // Can stand beside hits, so a reader has to check it even when the exit status is 0.
  j["semantic_error"] = found->semantic_error ? Json(*found->semantic_error) : Json(nullptr);
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
}

kvtool::Register search_cmd("search",
                            {{"parse TEXT", "how the query language reads TEXT"},
                             {"QUERY [--mode auto|keyword|semantic] [--sort WORD] [--limit N] [--offset N]",
                              "search the index"}},
                            [](const Args& args) {
  if (args.empty()) return kvtool::usage_error(kUsage);
  // Tested before the query path, so "parse" as the first argument always means the subcommand.
  if (args[0] == "parse") {
    if (args.size() != 2) return kvtool::usage_error("usage: kvtool search parse TEXT");
    kvtool::print_json_line(kv::json::compact(parsed_json(ki::query::parse_query(args[1]))));
    return 0;
  }
  return run_search(args);
});

}  // namespace

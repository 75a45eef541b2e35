/*
 * Translates between the shim's JSON texts and the client's types: options become a compact
 * request object, and reply and info texts become structs. Each reader parses its text into nodes
 * and picks fields out by name, and the first one that fails ends the read with its error, so no
 * half-filled struct gets out. A transcription reply then takes a second step, in which its raw
 * results are cut into segments or its kind string is mapped to a SpeechError.
 */
#include "speech/src/reply.h"

#include <cmath>

#include "core/src/json.h"

namespace kv::speech {

namespace {

using json::Fields;
using json::Node;

// The deepest value read here sits five containers down (root, results, result, words, token), so
// 32 leaves room for nesting under unlisted keys while still bounding it.
constexpr json::ParseOptions kParse{.max_depth = 32};

Result<std::optional<std::string>> opt_string(const Fields& f, std::string_view name) {
  KV_TRY(const Node* n, f.optional(name));
  if (!n || n->is_null()) return std::optional<std::string>();
  KV_TRY(std::string s, json::get_string(*n));
  return std::optional<std::string>(std::move(s));
}

// Takes a pointer so that an absent field and a null element of a token array share one path.
Result<std::optional<double>> opt_number(const Node* n) {
  if (!n || n->is_null()) return std::optional<double>();
  KV_TRY(double d, json::get_f64(*n));
  return std::optional<double>(d);
}

Result<std::optional<double>> opt_number(const Fields& f, std::string_view name) {
  KV_TRY(const Node* n, f.optional(name));
  return opt_number(n);
}

Result<std::vector<std::string>> string_list(const Fields& f, std::string_view name) {
  std::vector<std::string> out;
  KV_TRY(const Node* n, f.optional(name));
  if (!n || n->is_null()) return out;
  if (!n->is_array()) return json::invalid_type(*n, "a sequence");
  for (const Node& item : n->items) {
    KV_TRY(std::string s, json::get_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Tokens are positional: text, start, end, confidence. The last three may be null but not left
// out, so ["hi", null, null, null] reads while ["hi"] is a length error.
Result<segment::Token> read_token(const Node& n) {
  if (!n.is_array()) return json::invalid_type(n, "a sequence of 4 elements");
  if (n.items.size() != 4) return json::invalid_length(n.items.size(), "a sequence of 4 elements", n.end);
  segment::Token t;
  KV_TRY(t.text, json::get_string(n.items[0]));
  KV_TRY(t.start, opt_number(&n.items[1]));
  KV_TRY(t.end, opt_number(&n.items[2]));
  KV_TRY(t.confidence, opt_number(&n.items[3]));
  return t;
}

Result<segment::RawResult> read_result(const Node& n) {
  KV_TRY(Fields f, Fields::of(n, "struct RawResult"));
  segment::RawResult r;
  KV_TRY(r.start, opt_number(f, "start"));
  KV_TRY(r.end, opt_number(f, "end"));
  KV_TRY(auto text, opt_string(f, "text"));
  // An absent text becomes empty; the segmenter then depends on the words, and drops the result if
  // they are blank too.
  r.text = text.value_or("");
  KV_TRY(const Node* words, f.optional("words"));
  if (words && !words->is_null()) {
    if (!words->is_array()) return json::invalid_type(*words, "a sequence");
    for (const Node& w : words->items) {
      KV_TRY(segment::Token t, read_token(w));
      r.words.push_back(std::move(t));
    }
  }
  return r;
}

}  // namespace

Result<Reply> read_reply(std::string_view text) {
  KV_TRY(Node root, json::parse(text, kParse));
  KV_TRY(Fields f, Fields::of(root, "struct Reply"));
  Reply r;
  KV_TRY(const Node* ok, f.required("ok"));
  KV_TRY(r.ok, json::get_bool(*ok));
  KV_TRY(r.kind, opt_string(f, "kind"));
  KV_TRY(r.error, opt_string(f, "error"));
  KV_TRY(r.locale, opt_string(f, "locale"));
  KV_TRY(r.duration, opt_number(f, "duration"));
  KV_TRY(r.audio_secs, opt_number(f, "audio_secs"));
  KV_TRY(const Node* results, f.optional("results"));
  if (results && !results->is_null()) {
    if (!results->is_array()) return json::invalid_type(*results, "a sequence");
    for (const Node& n : results->items) {
      KV_TRY(segment::RawResult one, read_result(n));
      r.results.push_back(std::move(one));
    }
  }
  return r;
}

Result<Info> read_info(std::string_view text) {
  KV_TRY(Node root, json::parse(text, kParse));
  KV_TRY(Fields f, Fields::of(root, "struct Info"));
  Info info;
  KV_TRY(const Node* available, f.required("available"));
  KV_TRY(info.available, json::get_bool(*available));
  KV_TRY(info.reason, opt_string(f, "reason"));
  KV_TRY(info.supported, string_list(f, "supported"));
  KV_TRY(info.installed, string_list(f, "installed"));
  KV_TRY(info.default_locale, opt_string(f, "default_locale"));
  return info;
}

std::string request_text(std::string_view path, const Options& options) {
  json::Json j = json::Json::object();
  j["install_assets"] = options.install_assets;
  j["locale"] = options.locale ? json::Json(*options.locale) : json::Json(nullptr);
  std::string ext;
  // A dot counts only if no slash follows it: "a.b/clip" has no extension, while "a.b/clip.BRAW"
  // gives "braw" after the ASCII-only lowering below.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    ext = path.substr(dot + 1);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  j["mime"] = ext == "braw" ? json::Json("video/quicktime") : json::Json(nullptr);
  j["path"] = std::string(path);
  if (options.speech_check) {
    // Whole seconds are written as an integer, so 3 s gives 3. Otherwise the whole and fractional
    // parts are converted apart and added: 2.5 s gives 2.0 + 0.5.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*options.speech_check).count();
    if (ns % 1'000'000'000 == 0) j["speech_check_secs"] = ns / 1'000'000'000;
    else j["speech_check_secs"] = double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
  } else {
    j["speech_check_secs"] = 0;
  }
  return json::compact(j);
}

// A reply with ok set yields a Transcript even if no segment comes out of it, and its kind and
// error are ignored. TimedOut is not produced here, because the client detects its own deadline
// before calling this.
Transcribed outcome(const Reply& reply) {
  if (reply.ok) {
    Transcript t;
    t.locale = reply.locale.value_or("");
    t.segments = segment::segments(reply.results);
    // Without a duration the analysed seconds stand in for it, and 0 if both are absent.
    t.duration = reply.duration ? *reply.duration : reply.audio_secs.value_or(0);
    t.audio_secs = reply.audio_secs.value_or(0);
    return t;
  }
  using K = SpeechError::Kind;
  std::string text = reply.error.value_or("unknown error");
  const std::string kind = reply.kind.value_or("");
  if (kind == "unavailable") return SpeechError{K::Unavailable, text};
  if (kind == "no_audio") return SpeechError{K::NoAudio, text};
  if (kind == "unreadable") return SpeechError{K::Unreadable, text};
  if (kind == "no_speech") return SpeechError{K::NoSpeech, text};
  // The shim's wording is dropped because SpeechError keeps an empty text for Cancelled.
  if (kind == "cancelled") return SpeechError{K::Cancelled, ""};
  // An absent or unknown kind ends up here, so a new kind string in the shim reads as Failed until
  // it is mapped above.
  return SpeechError{K::Failed, text};
}

}  // namespace kv::speech

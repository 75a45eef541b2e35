// kvtool speech: the speech engine from outside.
//   speech info
//   speech transcribe FILE [--locale L] [--check SECONDS] [--timeout SECONDS]

#include <charconv>
#include <cmath>
#include <iostream>

#include "core/src/json.h"
#include "speech/src/speech.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using kv::json::Json;

// Runs the speech engine from the command line and prints what it reports as one JSON line. The
// command words become an options object, the engine is called once and waited for, and its answer
// is copied out field by field. A wrong argument gives only a message on standard error, while a
// failure inside the engine also gives a JSON line with "ok" false and the kind of failure. Both
// end with status 1.
int fail(const std::string& text) {
  std::cerr << "kvtool: " << text << '\n';
  return 1;
}

// The whole text has to be a number: "5s" stops at the 's' and gives nothing, as does an empty
// string. !(v >= 0) also refuses NaN. The limit of 1e9 seconds is 1e18 nanoseconds, which still
// fits a signed 64-bit count (about 9.2e18), so the cast has room.
std::optional<kv::Clock::Duration> seconds(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 1e9) return std::nullopt;
  return std::chrono::duration_cast<kv::Clock::Duration>(std::chrono::duration<double>(v));
}

// Keeps the key in the output with a null value, so readers can count on it being there.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Returns 0 even when the engine is unavailable; callers have to read "available".
int info() {
  kv::speech::Info i = kv::speech::info();
  Json out = Json::object();
  out["available"] = i.available;
  out["reason"] = optional_text(i.reason);
  out["supported"] = i.supported;
  out["installed"] = i.installed;
  out["default_locale"] = optional_text(i.default_locale);
  kvtool::print_json_line(kv::json::compact(out));
  return 0;
}

// A kind without a name of its own comes out as "failed".
const char* kind_name(kv::speech::SpeechError::Kind k) {
  using K = kv::speech::SpeechError::Kind;
  switch (k) {
    case K::Unavailable: return "unavailable";
    case K::NoAudio: return "no_audio";
    case K::Unreadable: return "unreadable";
    case K::NoSpeech: return "no_speech";
    case K::Cancelled: return "cancelled";
    case K::TimedOut: return "timed_out";
    default: return "failed";
  }
}

int transcribe(const std::vector<std::string>& args) {
  std::string file;
  kv::speech::Options o;
  o.install_assets = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option standing last without its value matches none of the option branches and ends as an
    // unexpected argument, as does a second file name.
    bool has_value = i + 1 < args.size();
    if (a == "--locale" && has_value) {
      o.locale = args[++i];
    } else if ((a == "--check" || a == "--timeout") && has_value) {
      // `a` still refers to the option's own word after ++i, so the message and the choice below
      // name the right one.
      auto d = seconds(args[++i]);
      if (!d) return fail(a + " needs a number of seconds");
      (a == "--check" ? o.speech_check : o.timeout) = d;
    } else if (file.empty() && !a.starts_with("-")) {
      file = a;
    } else {
      return fail("unexpected argument: " + a);
    }
  }
  if (file.empty()) return fail("which file?");
  auto t = kv::speech::transcribe_with(file, o, [](double) { return true; });
  if (!t.ok()) {
    Json out = Json::object();
    out["ok"] = false;
    out["kind"] = kind_name(t.error().kind);
    out["error"] = t.error().to_string();
    kvtool::print_json_line(kv::json::compact(out));
    return fail(t.error().to_string());
  }
  Json out = Json::object();
  out["ok"] = true;
  out["locale"] = t->locale;
  // JSON has no NaN or infinity, so a length that isn't finite becomes null.
  out["duration"] = std::isfinite(t->duration) ? Json(t->duration) : Json(nullptr);
  out["audio_secs"] = std::isfinite(t->audio_secs) ? Json(t->audio_secs) : Json(nullptr);
  out["segments"] = Json::array();
  for (const auto& s : t->segments) {
    out["segments"].push_back({{"start_ms", s.start_ms},
                               {"end_ms", s.end_ms},
                               {"text", s.text},
                               {"confidence", s.confidence ? Json(*s.confidence) : Json(nullptr)}});
  }
  kvtool::print_json_line(kv::json::compact(out));
  return 0;
}

kvtool::Register reg("speech",
                     {{"info", "whether transcription can run, and the installed models"},
                      {"transcribe FILE [--locale L] [--check SECONDS] [--timeout SECONDS]",
                       "the timed transcript of a file, or why there is none"}},
                     [](const std::vector<std::string>& args) -> int {
                       if (args.size() == 1 && args[0] == "info") return info();
                       if (!args.empty() && args[0] == "transcribe") return transcribe(args);
                       return kvtool::usage_error(
                           "usage: kvtool speech info | transcribe FILE [--locale L] [--check SECONDS] "
                           "[--timeout SECONDS]");
                     });

}  // namespace

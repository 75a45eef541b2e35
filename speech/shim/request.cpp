// Reading the shim's request text, and writing its replies.

#include <stdexcept>

#include "core/src/unicode.h"
#include "speech/shim/internal.h"

namespace kv::speechshim {

// Turns the caller's JSON text into a Request and a Reply back into text. Either kind of exception
// from reading becomes a "bad request" reply in the C entry point, before a job thread starts.
std::string Failure::printed() const {
  return "Failure(kind: \"" + kind + "\", message: \"" + message + "\")";
}

Request read_request(std::string_view text) {
  std::string clean = unicode::from_utf8_lossy(text);
  Reply j;
  try {
    j = Reply::parse(clean);
  } catch (const Reply::exception& e) {
    throw std::runtime_error(e.what());
  }
  // A bare scalar such as 42 stops here, while a list passes and then fails below as a missing
  // path.
  if (!j.is_object() && !j.is_array()) throw std::runtime_error("the request is neither an object nor a list");
  auto path = j.is_object() ? j.find("path") : j.end();
  if (!j.is_object() || path == j.end() || !path->is_string()) throw Failure{"failed", "missing path"};
  Request r;
  r.path = path->get<std::string>();
  // An optional field of the wrong type counts as absent: "locale": 5 leaves it unset, so the job
  // uses the default locale.
  if (auto it = j.find("locale"); it != j.end() && it->is_string()) r.locale = it->get<std::string>();
  if (auto it = j.find("install_assets"); it != j.end() && it->is_boolean()) r.install_assets = it->get<bool>();
  if (auto it = j.find("speech_check_secs"); it != j.end() && it->is_number()) {
    r.speech_check_secs = it->get<double>();
  }
  if (auto it = j.find("mime"); it != j.end() && it->is_string()) r.mime = it->get<std::string>();
  return r;
}

Reply failure(const std::string& kind, const std::string& message) {
  return Reply{{"ok", false}, {"kind", kind}, {"error", message}};
}

std::string json_text(const Reply& reply) {
  try {
    // Without the replace handler, dump would throw on invalid UTF-8.
    return reply.dump(-1, ' ', false, Reply::error_handler_t::replace);
  } catch (const std::exception&) {
    return R"({"ok":false,"kind":"failed","error":"couldn't encode the result"})";
  }
}

}  // namespace kv::speechshim

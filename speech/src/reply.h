#pragma once
// The shim's reply texts as the client reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "speech/src/speech.h"

namespace kv::speech {

struct Reply {
  bool ok = false;
  std::optional<std::string> kind, error, locale;
  std::optional<double> duration, audio_secs;
  std::vector<segment::RawResult> results;
};

// A listed key given twice, a missing "ok" or a value of the wrong type makes the text
// unreadable; keys not listed are ignored and null counts as absent.
Result<Reply> read_reply(std::string_view text);
Result<Info> read_info(std::string_view text);

// The request text for one transcription, keys in byte order.
std::string request_text(std::string_view path, const Options& options);

// What a reply comes to.
Transcribed outcome(const Reply& reply);

}  // namespace kv::speech

// kelvarun-speech: runs the speech shim in a process of its own, so that a file that
// crashes or hangs the audio decoders takes only this process down.
//   kelvarun-speech serve SHIM   requests on standard input, answers on standard output
// Requests and answers are lists of words (core/src/helper.h):
//   ["info"]                  -> ["reply", text]
//   ["transcribe", request]   -> ["progress", seconds] ... then ["reply", text]
// Each progress report waits for the parent's ["go"] or ["stop"]. A reply without its
// text means the shim gave none.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/helper.h"
#include "speech/src/speech.h"

namespace {

using namespace kv;

// Where answers go: standard output as the helper started, kept apart by main() from what
// the recogniser and the decoders print on standard output themselves.
int g_out = 1;

void send(const std::vector<std::string>& words) {
  if (!helper::send_all(g_out, helper::words(words))) _exit(3);
}

int32_t progress(void*, double seconds) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, seconds);
  send({"progress", ec == std::errc() ? std::string(text, end) : "0"});
  auto answer = helper::read_words(0);
  if (!answer) _exit(0);  // the parent has gone
  return answer->size() == 1 && (*answer)[0] == "go" ? 0 : 1;
}

void reply(const speech::Shim& shim, char* text) {
  if (!text) {
    send({"reply"});
    return;
  }
  std::string owned(text);
  shim.free(text);
  send({"reply", owned});
}

}  // namespace

int main(int argc, char** argv) {
  // The recogniser prints diagnostics on standard output; they go to standard error instead.
  if (int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3); out >= 0 && ::dup2(2, 1) == 1) g_out = out;
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: kelvarun-speech serve SHIM\n");
    return 2;
  }
  Result<speech::Shim> shim = speech::load_shim({argv[2]});
  while (auto words = helper::read_words(0)) {
    if (words->size() == 1 && (*words)[0] == "info") {
      if (shim.ok()) {
        reply(*shim, shim->info());
      } else {
        send({"reply", nlohmann::json{{"available", false}, {"reason", shim.error().to_string()}}.dump()});
      }
    } else if (words->size() == 2 && (*words)[0] == "transcribe") {
      if (shim.ok()) {
        reply(*shim, shim->transcribe((*words)[1].c_str(), progress, nullptr));
      } else {
        send({"reply", nlohmann::json{{"ok", false}, {"kind", "unavailable"}, {"error", shim.error().to_string()}}
                           .dump()});
      }
    } else {
      return 2;
    }
  }
  return 0;
}

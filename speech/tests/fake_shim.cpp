// A stand-in speech shim for the helper tests. The request's file decides what happens:
//   a name containing "crash"   the process dies of a segmentation fault
//   a name containing "hang"    it reports progress once, then never again nor answers
//   anything else               progress twice, then one segment "words of NAME"
// The info reply says it is available.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

extern "C" {

__attribute__((visibility("default"))) char* tarvolk_speech_info(void) {
  return ::strdup(R"({"available":true,"supported":["en-US"],"installed":["en-US"],"default_locale":"en-US"})");
}

__attribute__((visibility("default"))) char* tarvolk_speech_transcribe(const char* request,
                                                                        int32_t (*progress)(void*, double),
                                                                        void* ctx) {
  std::string path = nlohmann::json::parse(request).at("path").get<std::string>();
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.find("crash") != std::string::npos) {
    // A real fault, not one the sanitizers turn into an exit.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (progress(ctx, 0) != 0) return ::strdup(R"({"ok":false,"kind":"cancelled","error":"stopped"})");
  if (name.find("hang") != std::string::npos) {
    for (;;) ::pause();
  }
  if (progress(ctx, 0.25) != 0) return ::strdup(R"({"ok":false,"kind":"cancelled","error":"stopped"})");
  nlohmann::json reply = {{"ok", true},
                          {"locale", "en-US"},
                          {"duration", 2.0},
                          {"results", {{{"start", 0.5}, {"end", 1.5}, {"text", "words of " + name}}}}};
  return ::strdup(reply.dump().c_str());
}

__attribute__((visibility("default"))) void tarvolk_speech_free(char* text) { std::free(text); }

__attribute__((visibility("default"))) void tarvolk_speech_end_retention(void) {}
}

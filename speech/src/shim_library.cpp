// Loading the speech shim library: in the program for tests and kvtool, and in the speech
// helper kelvarun-speech, which links nothing else of the speech engine.

#include <dlfcn.h>
#include <unistd.h>

#include "speech/src/speech.h"

namespace kv::speech {

namespace {
constexpr const char* kShimName = "libtarvolk-speech-shim.so";
}  // namespace

Result<Shim> load_shim(const std::vector<std::string>& paths) {
  std::string tried;
  for (const std::string& path : paths) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) continue;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      tried = ::dlerror();
      continue;
    }
    Shim s;
    s.info = reinterpret_cast<decltype(s.info)>(::dlsym(lib, "tarvolk_speech_info"));
    s.transcribe = reinterpret_cast<decltype(s.transcribe)>(::dlsym(lib, "tarvolk_speech_transcribe"));
    s.free = reinterpret_cast<decltype(s.free)>(::dlsym(lib, "tarvolk_speech_free"));
    s.end_retention = reinterpret_cast<decltype(s.end_retention)>(::dlsym(lib, "tarvolk_speech_end_retention"));
    if (!s.info || !s.transcribe || !s.free || !s.end_retention) {
      ::dlclose(lib);
      return Error("the speech shim " + path + " lacks its functions");
    }
    return s;  // stays loaded for the life of the process
  }
  return Error("no speech shim (" + std::string(kShimName) + ")" + (tried.empty() ? "" : ": " + tried));
}

}  // namespace kv::speech

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "core/src/unicode.h"
#include "speech/src/reply.h"
#include "speech/src/speech.h"

namespace kv::speech {

namespace {

constexpr const char* kShimName = "libtarvolk-speech-shim.so";
constexpr const char* kNoReply = R"({"ok":false,"kind":"failed","error":"no reply from the speech shim"})";

// A reply text of the shim as an owned text, handed back to the shim.
std::string take(const Shim& shim, char* text) {
  if (!text) return kNoReply;
  std::string out = unicode::from_utf8_lossy(text);
  shim.free(text);
  return out;
}

// What the shim's progress calls see of one transcription; lives on the caller's stack.
struct ProgressContext {
  std::optional<Clock::TimePoint> deadline;
  const Progress* progress;
  const std::atomic<bool>* cancel;
  Clock* clock;
  bool timed_out = false;
};

int32_t on_progress(void* ctx, double seconds) {
  auto* c = static_cast<ProgressContext*>(ctx);
  if (*c->progress && !(*c->progress)(seconds)) return 1;
  if (c->cancel && c->cancel->load()) return 1;
  if (c->deadline && c->clock->now() >= *c->deadline) {
    c->timed_out = true;
    return 1;
  }
  return 0;
}

std::filesystem::path own_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace

std::string SpeechError::to_string() const {
  switch (kind) {
    case Kind::Unavailable: return "transcription unavailable: " + text;
    case Kind::Cancelled: return "transcription cancelled";
    case Kind::TimedOut: return "transcription timed out";
    default: return text;
  }
}

Error SpeechError::to_error() const {
  switch (kind) {
    case Kind::Unavailable: return Error(to_string(), ErrorKind::Unsupported);
    case Kind::Cancelled: return Error(to_string(), ErrorKind::Cancelled);
    case Kind::TimedOut: return Error(to_string(), ErrorKind::TimedOut);
    case Kind::NoAudio:
    case Kind::Unreadable:
    case Kind::NoSpeech: return Error(to_string(), ErrorKind::InvalidData);
    default: return Error(to_string());
  }
}

std::vector<std::string> shim_paths(const std::filesystem::path& program) {
  std::vector<std::string> out;
  if (!program.empty()) {
    std::filesystem::path dir = program.parent_path();
    out.push_back((dir / kShimName).string());
    out.push_back((dir / ".." / KV_SPEECH_SHIM_DIR / kShimName).lexically_normal().string());
  }
  // A program run from its build tree takes the shim built with it over an older one
  // installed on the same machine.
  out.push_back(KV_SPEECH_SHIM);
  out.push_back((std::filesystem::path(KV_INSTALL_PREFIX) / KV_SPEECH_SHIM_DIR / kShimName).string());
  return out;
}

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

Result<Shim> load_shim() {
  static const Result<Shim> shim = load_shim(shim_paths(own_program()));
  return shim;
}

Client::Client(Result<Shim> shim, Clock& clock) : shim_(std::move(shim)), clock_(clock) {}

bool Client::available() {
  std::call_once(available_once_, [this] { available_ = info().available; });
  return available_;
}

Info Client::info() {
  if (!shim_.ok()) return Info{.reason = shim_.error().to_string()};
  auto info = read_info(take(*shim_, shim_->info()));
  if (!info.ok()) return Info{.reason = "unreadable reply from the speech shim: " + info.error().to_string()};
  return std::move(info).value();
}

Transcribed Client::transcribe_with(std::string_view path, const Options& options, const Progress& progress) {
  if (!unicode::is_valid_utf8(path)) return SpeechError{SpeechError::Kind::Failed, "path isn't UTF-8"};
  if (!shim_.ok()) return SpeechError{SpeechError::Kind::Unavailable, shim_.error().to_string()};
  std::string request = request_text(path, options);
  ProgressContext ctx{.progress = &progress, .cancel = options.cancel.get(), .clock = &clock_};
  if (options.timeout) ctx.deadline = clock_.now() + *options.timeout;
  std::string text = take(*shim_, shim_->transcribe(request.c_str(), on_progress, &ctx));
  if (ctx.timed_out) return SpeechError{SpeechError::Kind::TimedOut, ""};
  auto reply = read_reply(text);
  if (!reply.ok()) {
    return SpeechError{SpeechError::Kind::Failed, "unreadable reply from the speech shim: " + reply.error().to_string()};
  }
  return outcome(*reply);
}

void Client::release_model() {
  if (shim_.ok()) shim_->end_retention();
}

Client& client() {
  static auto* c = new Client(load_shim());
  return *c;
}

}  // namespace kv::speech

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>

#include "core/src/helper.h"
#include "core/src/unicode.h"
#include "speech/src/reply.h"
#include "speech/src/speech.h"

namespace kv::speech {

namespace {

constexpr const char* kShimName = "libtarvolk-speech-shim.so";
constexpr const char* kHelperName = "kelvarun-speech";
constexpr const char* kCancelledReply = R"({"ok":false,"kind":"cancelled","error":"transcription cancelled"})";
// After a stop is asked, how long a helper has to answer before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a helper has to answer the availability question.
constexpr auto kInfoLimit = std::chrono::seconds(120);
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

std::string first_existing(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.empty() && ::access(p.c_str(), F_OK) == 0) return p;
  }
  return {};
}

// Runs one request in a helper and returns its reply text (none: the shim gave no reply).
// With `ctx`, the helper's progress reports go through `on_progress` and are answered;
// between them the deadline and the cancel flag are watched, so a helper that has gone
// quiet is killed when either comes. Without it, the helper has `limit` to answer.
Result<std::optional<std::string>> in_helper(helper::Pool& pool, const std::vector<std::string>& argv, Clock& clock,
                                             const std::vector<std::string>& request, ProgressContext* ctx,
                                             std::optional<Clock::TimePoint> limit) {
  using Reply = std::optional<std::string>;
  KV_TRY(helper::Process h, pool.start(argv, helper::words(request)));
  std::optional<Clock::TimePoint> stop_by;  // a stop was asked: the helper answers by then
  std::string buf;
  for (;;) {
    auto now = clock.now();
    if (ctx && ctx->deadline && now >= *ctx->deadline) {
      ctx->timed_out = true;
      helper::discard(h);
      return Reply(kCancelledReply);
    }
    if (ctx && !stop_by && ctx->cancel && ctx->cancel->load()) stop_by = now + kStopGrace;
    if (stop_by && now >= *stop_by) {
      helper::discard(h);
      return Reply(kCancelledReply);
    }
    if (limit && now >= *limit) {
      helper::discard(h);
      return Error("the speech helper didn't answer in time");
    }
    if (!helper::read_some(h, buf)) break;
    for (;;) {
      auto m = helper::take_words(buf);
      if (!m.ok()) {
        helper::discard(h);
        return Error("the speech helper sent a bad message");
      }
      if (!*m) break;
      const auto& w = **m;
      if (w.size() == 2 && w[0] == "progress") {
        double seconds = 0;
        std::from_chars(w[1].data(), w[1].data() + w[1].size(), seconds);
        bool stop = !ctx || on_progress(ctx, seconds) != 0;
        if (stop && !stop_by) stop_by = clock.now() + kStopGrace;
        // A helper that can't be told has gone; reading finds that out.
        helper::send_all(h.fd, helper::words({stop ? "stop" : "go"}));
      } else if (!w.empty() && w[0] == "reply" && w.size() <= 2 && buf.empty()) {
        Reply reply = w.size() == 2 ? Reply(w[1]) : Reply();
        pool.give_back(argv, h);
        return reply;
      } else {
        helper::discard(h);
        return Error("the speech helper sent a bad message");
      }
    }
  }
  // The helper went away in the middle of its request.
  int status = 0;
  helper::discard(h, &status);
  return Error("crashed: decoder crashed: " + helper::how_it_ended(status));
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

// A program run from its build tree takes the shim and helper built with it over older
// ones installed on the same machine.
std::vector<std::string> shim_paths(const std::filesystem::path& program) {
  return helper::private_paths(program, KV_SPEECH_SHIM_DIR, kShimName, KV_SPEECH_SHIM, KV_INSTALL_PREFIX);
}

std::vector<std::string> helper_paths(const std::filesystem::path& program) {
  return helper::private_paths(program, KV_SPEECH_SHIM_DIR, kHelperName, KV_SPEECH_HELPER, KV_INSTALL_PREFIX);
}

Result<Shim> load_shim() {
  static const Result<Shim> shim = load_shim(shim_paths(own_program()));
  return shim;
}

Client::Client(Result<Shim> shim, Clock& clock) : shim_(std::move(shim)), clock_(clock) {}

Client::Client(Helpers helpers, Clock& clock) : shim_(Error("no speech shim")), clock_(clock) {
  if (!helpers.shim.ok()) {
    shim_ = helpers.shim.error();
  } else if (helpers.program.empty()) {
    shim_ = Error("the speech helper kelvarun-speech isn't installed");
  } else {
    // One helper for each of the speech stage's two workers stays loaded between files.
    helpers_ = std::make_unique<helper::Pool>("the speech helper kelvarun-speech", 2);
    helper_argv_ = {helpers.program, "serve", *helpers.shim};
  }
}

Client::~Client() = default;

bool Client::available() {
  std::call_once(available_once_, [this] { available_ = info().available; });
  return available_;
}

Info Client::info() {
  std::string text;
  if (helpers_) {
    auto got = in_helper(*helpers_, helper_argv_, clock_, {"info"}, nullptr, clock_.now() + kInfoLimit);
    if (!got.ok()) return Info{.reason = got.error().to_string()};
    text = *got ? unicode::from_utf8_lossy(**got) : std::string(kNoReply);
  } else {
    if (!shim_.ok()) return Info{.reason = shim_.error().to_string()};
    text = take(*shim_, shim_->info());
  }
  auto info = read_info(text);
  if (!info.ok()) return Info{.reason = "unreadable reply from the speech shim: " + info.error().to_string()};
  return std::move(info).value();
}

Transcribed Client::transcribe_with(std::string_view path, const Options& options, const Progress& progress) {
  if (!unicode::is_valid_utf8(path)) return SpeechError{SpeechError::Kind::Failed, "path isn't UTF-8"};
  if (!helpers_ && !shim_.ok()) return SpeechError{SpeechError::Kind::Unavailable, shim_.error().to_string()};
  std::string request = request_text(path, options);
  ProgressContext ctx{.progress = &progress, .cancel = options.cancel.get(), .clock = &clock_};
  if (options.timeout) ctx.deadline = clock_.now() + *options.timeout;
  std::string text;
  if (helpers_) {
    auto got = in_helper(*helpers_, helper_argv_, clock_, {"transcribe", request}, &ctx, std::nullopt);
    if (ctx.timed_out) return SpeechError{SpeechError::Kind::TimedOut, ""};
    if (!got.ok()) return SpeechError{SpeechError::Kind::Failed, got.error().to_string()};
    text = *got ? unicode::from_utf8_lossy(**got) : std::string(kNoReply);
  } else {
    text = take(*shim_, shim_->transcribe(request.c_str(), on_progress, &ctx));
  }
  if (ctx.timed_out) return SpeechError{SpeechError::Kind::TimedOut, ""};
  auto reply = read_reply(text);
  if (!reply.ok()) {
    return SpeechError{SpeechError::Kind::Failed, "unreadable reply from the speech shim: " + reply.error().to_string()};
  }
  return outcome(*reply);
}

void Client::release_model() {
  if (helpers_) {
    helpers_->clear();
  } else if (shim_.ok()) {
    shim_->end_retention();
  }
}

Client& client() {
  static auto* c = [] {
    std::filesystem::path program = own_program();
    Result<std::string> shim = first_existing(shim_paths(program));
    if (shim->empty()) shim = Error("no speech shim (" + std::string(kShimName) + ")");
    return new Client(Helpers{first_existing(helper_paths(program)), std::move(shim)});
  }();
  return *c;
}

}  // namespace kv::speech

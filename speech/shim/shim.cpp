// The speech shim's C interface: requests in, replies out, the job on a thread of its own
// while the caller waits, reporting progress and passing on a stop.

#include "speech/shim/shim.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "speech/shim/internal.h"

namespace kv::speechshim {

namespace {

using namespace std::chrono_literals;

constexpr auto kProgressEvery = 250ms;
// How long a stopped job may take to answer before the caller gets "stopped".
constexpr auto kStopGrace = 20s;

// Hands one reply from the job thread to the waiting caller.
class Waiter {
 public:
  void put(Reply r) {
    std::lock_guard lock(mu_);
    value_ = std::move(r);
    cv_.notify_all();
  }
  // The reply when it came within `limit`.
  std::optional<Reply> wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }
  Reply wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> value_;
};

char* dup(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Runs `work` on a thread of its own; the thread keeps what it shares alive, so a
// caller that stopped waiting leaves nothing behind for it to touch.
template <class Work>
std::shared_ptr<Waiter> start(Work work) {
  auto waiter = std::make_shared<Waiter>();
  std::thread([waiter, work = std::move(work)]() mutable { waiter->put(work()); }).detach();
  return waiter;
}

}  // namespace

}  // namespace kv::speechshim

using namespace kv::speechshim;

extern "C" {

__attribute__((visibility("default"))) char* tarvolk_speech_info(void) {
  return dup(json_text(start([] { return speech_info(); })->wait()));
}

__attribute__((visibility("default"))) char* tarvolk_speech_transcribe(const char* request,
                                                                      int32_t (*progress)(void*, double), void* ctx) {
  Request req;
  try {
    req = read_request(request ? std::string_view(request) : std::string_view());
  } catch (const Failure& f) {
    return dup(json_text(failure("failed", "bad request: " + f.printed())));
  } catch (const std::exception& e) {
    return dup(json_text(failure("failed", std::string("bad request: ") + e.what())));
  }
  if (progress && progress(ctx, 0.0) != 0) return dup(json_text(failure("cancelled", "stopped")));
  auto job = std::make_shared<Job>();
  auto waiter = start([job, req] { return transcribe(req, *job); });
  for (;;) {
    if (auto reply = waiter->wait_for(kProgressEvery)) return dup(json_text(*reply));
    if (progress && progress(ctx, job->seconds()) != 0) break;
  }
  job->cancel();
  if (auto reply = waiter->wait_for(kStopGrace)) return dup(json_text(*reply));
  return dup(json_text(failure("cancelled", "stopped")));
}

__attribute__((visibility("default"))) void tarvolk_speech_free(char* text) { std::free(text); }

__attribute__((visibility("default"))) void tarvolk_speech_end_retention(void) {
  start([] {
    end_retention();
    return Reply(true);
  })->wait();
}

}  // extern "C"

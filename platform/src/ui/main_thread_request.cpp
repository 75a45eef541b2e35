/*
 * Carries one request from an asking thread to the main thread and its outcome back, through a
 * State both sides share. The phase goes from Waiting to Taken to Done, or from Waiting to GivenUp
 * when the asker's time runs out. Each change is made under the mutex, so taking and giving up
 * can't both succeed. Destroying an unfinished request finishes it with an error, which spares the
 * asker the rest of its wait.
 */
#include "platform/src/ui/main_thread_request.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/clock_wait.h"

namespace kv::platform::ui {

struct MainThreadRequest::State {
  enum class Phase { Waiting, Taken, GivenUp, Done };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Waiting;
  std::optional<Status> outcome;
};

MainThreadRequest::~MainThreadRequest() {
  std::lock_guard lock(state_->mu);
  if (state_->phase == State::Phase::Waiting) {
    state_->outcome = Error("the program is quitting");
  } else if (state_->phase == State::Phase::Taken) {
    state_->outcome = Error("the program quit before saying how it went");
  } else {
    // Already answered or given up, so there is no one left to tell.
    return;
  }
  state_->phase = State::Phase::Done;
  state_->cv.notify_all();
}

bool MainThreadRequest::take() {
  std::lock_guard lock(state_->mu);
  if (state_->phase != State::Phase::Waiting) return false;
  state_->phase = State::Phase::Taken;
  // Ends the asker's first wait, so the finish limit starts counting from here.
  state_->cv.notify_all();
  return true;
}

void MainThreadRequest::answer(Status status) {
  std::lock_guard lock(state_->mu);
  if (state_->phase != State::Phase::Taken) return;
  state_->phase = State::Phase::Done;
  state_->outcome = std::move(status);
  state_->cv.notify_all();
}

Status ask_main_thread(Clock& clock, std::string_view what,
                       const std::function<bool(std::shared_ptr<MainThreadRequest>)>& post,
                       std::chrono::seconds take_limit) {
  using Phase = MainThreadRequest::State::Phase;
  auto state = std::make_shared<MainThreadRequest::State>();
  // The asker keeps only the state, not the request; holding the request would put off the
  // destructor that reports a dropped one.
  if (!post(std::shared_ptr<MainThreadRequest>(new MainThreadRequest(state)))) return Error("the program is quitting");
  std::unique_lock lock(state->mu);
  // The phase may change before this wait begins, and the predicate notices that. A request
  // destroyed untaken is Done, which ends both waits.
  const bool taken =
      wait_until(clock, state->cv, lock, clock.now() + take_limit, [&] { return state->phase != Phase::Waiting; });
  if (!taken) {
    // Given up under the lock the main thread takes it with: it never acts on it now.
    state->phase = Phase::GivenUp;
    return Error("the program didn't take " + std::string(what) + " within " + std::to_string(take_limit.count()) +
                 " s (a dialog may be waiting for an answer), so it was dropped");
  }
  if (!wait_until(clock, state->cv, lock, clock.now() + kFinishLimit, [&] { return state->phase == Phase::Done; })) {
    return Error("the program took " + std::string(what) + " but didn't say how it went within " +
                 std::to_string(kFinishLimit.count()) + " s; it may still be carried out");
  }
  return *state->outcome;
}

}  // namespace kv::platform::ui

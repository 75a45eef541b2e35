#pragma once
// Requests from outside (the control socket, a second copy handing its link over) to the
// program's main thread, under one rule: a request is carried out before its answer says
// ok, or dropped before its answer says it failed, never both.
//
// The asker posts the request and waits on the program's clock. The main thread takes it
// before acting on it; a request it hasn't taken within kTakeLimit (a dialog waiting for
// its user holds the main thread) is given up, and the main thread, finding it given up,
// drops it. The asker's clients wait longer than all of this (kClientLimit), so the answer
// they get is the program's own.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/src/clock.h"
#include "core/src/error.h"

namespace kv::platform::ui {

// How long a request waits for the main thread to take it; after that it is dropped.
inline constexpr std::chrono::seconds kTakeLimit{20};
// How long a request the main thread took may take to say how it went.
inline constexpr std::chrono::seconds kFinishLimit{20};
// How long a client of the control socket waits for its answer.
inline constexpr std::chrono::seconds kClientLimit = kTakeLimit + kFinishLimit + std::chrono::seconds(10);
// How long a desktop action of the Library window (the clipboard) waits for the main thread
// to take it: its page waits for the answer, and the desktop's dialogs keep the main loop
// running, so a main thread that takes longer is stuck.
inline constexpr std::chrono::seconds kDesktopTakeLimit{5};

// One request as the main thread holds it. Dropped without being taken (the main loop is
// gone), it is answered as not carried out.
class MainThreadRequest {
 public:
  ~MainThreadRequest();
  MainThreadRequest(const MainThreadRequest&) = delete;
  MainThreadRequest& operator=(const MainThreadRequest&) = delete;

  // Called on the main thread before acting on the request: false when its asker has given
  // up, and then nothing may be done.
  bool take();
  // How the request went, once taken (later calls do nothing).
  void answer(Status status);

  struct State;

 private:
  friend Status ask_main_thread(Clock&, std::string_view,
                                const std::function<bool(std::shared_ptr<MainThreadRequest>)>&, std::chrono::seconds);
  explicit MainThreadRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Posts a request with `post` (false when the main loop is gone) and waits on `clock` for
// how it went; the main thread has `take_limit` to take it. `what` names it in the errors
// ("the choice").
Status ask_main_thread(Clock& clock, std::string_view what,
                       const std::function<bool(std::shared_ptr<MainThreadRequest>)>& post,
                       std::chrono::seconds take_limit = kTakeLimit);

}  // namespace kv::platform::ui

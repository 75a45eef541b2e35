#pragma once
// The main loop's handler: owns the App, starts it on the first tick, refreshes at each
// reached deadline, and hands every posted event to its App method.

#include <optional>
#include <string>
#include <vector>

#include "platform/src/ui/main_loop.h"
#include "tray/src/main/app.h"

namespace kv::shell {

class LoopHandler {
 public:
  LoopHandler(App& app, platform::ui::LoopControl& control) : app_(app), control_(control) {}

  // The loop's start: App::start, the Library window when asked for, the first deadline.
  void on_start();
  // The deadline was reached: refresh, then wait 5 s from now.
  void on_deadline();
  // One event from the channel. Events never move the deadline.
  void on_message(LoopMessage&& message);

  bool exiting() const { return exiting_; }

 private:
  void on_user_event(UserEvent&& event);
  void exit();

  App& app_;
  platform::ui::LoopControl& control_;
  bool exiting_ = false;
};

// The scheme of a URL in lower case, or none when the text has no valid scheme.
std::optional<std::string> url_scheme(const std::string& url);

// Opens each of `urls` that the program opens as a link, in order; others are ignored.
void open_links(App& app, const std::vector<std::string>& urls);

// Whether the program opens `text` as a received link: a kelvarun: link, or a share link
// as the program copies it (the share page's address, "#", then the ticket).
bool opens_as_link(const std::string& text);

}  // namespace kv::shell

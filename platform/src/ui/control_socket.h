#pragma once
// The control socket: the headless status item's way to the outside. A Unix stream
// socket in the configuration folder (mode 0600), one compact JSON request per line,
// one JSON answer line each:
//   {"op":"menu"}                 -> {"ok":true,"tooltip":..,"notice":..,"menu":[..]}
//   {"op":"choose","item":"ID_OR_TITLE"} -> {"ok":true,"id":".."}  (a menu choice; an id no item
//                                  of the menu has any more is refused, and a hand-off to
//                                  the desktop that failed answers its error)
//   {"op":"open-url","url":".."}  -> {"ok":true}                  (a URL-open event)
//   {"op":"open-library"}         -> {"ok":true}                  (the Library window to the screen)
//   {"op":"quit"}                 -> {"ok":true}
//   {"op":"invite"}               -> {"ok":true,"ticket":".."}    (a device pairing invite)
//   {"op":"dialog"}               -> {"ok":true,"dialog":{"id":N,..}|null} (the dialog waiting
//                                  for its user, with the id no other dialog takes)
//   {"op":"answer","dialog":N,"button":N|"Text","text":..,"path":..,"row":N} -> {"ok":true}
//                                  (an answer for any dialog but the waiting one is refused)
//   {"op":"clipboard"}            -> {"ok":true,"text":".."}
//   {"op":"set-clipboard","text":".."} -> {"ok":true}  (on the desktop's clipboard before any
//                                  choice sent after it is made)
//   {"op":"desktop"}              -> {"ok":true,"requests":["open ..","reveal .."]}
//   {"op":"add-computer","ticket":".."} -> {"ok":true}        (pairing started; an invite that
//                                  can't be used is refused)
//   {"op":"mounts"}               -> {"ok":true,"mounts":[..]}
//   {"op":"revoke-share","id":".."} -> {"ok":true,"revoked":".."} (the share turned off: its
//                                  link served no more, its recipients cut off, the menu
//                                  redrawn)
// Failures answer {"ok":false,"error":"..."}. The server runs on a thread of its own, so it
// answers even while the main thread is busy, and answers each request on a thread of its
// own, so that a request waiting for the main thread holds up no other. What reaches the
// main thread follows one rule (main_thread_request.h): carried out before its answer says
// ok, or dropped before its answer says it failed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/json.h"
#include "platform/src/ui/desktop.h"
#include "platform/src/ui/dialogs.h"
#include "platform/src/ui/main_thread_request.h"
#include "platform/src/ui/status_item.h"

namespace kv::platform::ui {

// "Kelvarun.sock" in the configuration folder.
std::filesystem::path control_socket_path(const std::filesystem::path& config_dir);

// Called on the server's threads, several at a time.
struct ControlHandlers {
  std::shared_ptr<ShownMenu> shown;
  // Posts the choice of the item with this id; false when the main loop is gone.
  std::function<bool(const std::string& id)> choose;
  // When set, used in place of `choose`: makes the choice and answers how it went (a hand-off
  // to the desktop once it worked or failed; others once taken).
  std::function<Status(const std::string& id)> carry_out;
  // Opens a link as the desktop's URL-open event does; how it went.
  std::function<Status(const std::string& url)> open_url;
  // Opens the Library window or brings it to the screen; how it went.
  std::function<Status()> open_library;
  std::function<bool()> quit;
  // A fresh pairing invite's text.
  std::function<Result<std::string>()> invite;
  // The dialogs answered from outside (none: the program shows its own).
  std::shared_ptr<AutomationDialogs> dialogs;
  // The program's clipboard and what it asked the desktop to open.
  std::shared_ptr<HeadlessDesktop> desktop;
  // Puts a text on the desktop's clipboard on the main thread, in order with the choices
  // posted after it; false when the main loop is gone. None: `desktop` keeps it.
  std::function<bool(const std::string& text)> set_clipboard;
  // Pairs with the computer of an invite ticket and mounts it (the outcome shows in the
  // menu); fails at once for a text that isn't an invite this computer can use.
  std::function<Status(const std::string& ticket)> add_computer;
  // Turns a share off, as the menu's own choice does, once the main thread has done it.
  std::function<Status(const std::string& id)> revoke_share;
  // The mounted computers: [{"name", "id", "folder"}].
  std::function<json::Json()> mounts;
};

// Answers one request line (used by the server; public for tests).
json::Json answer_control_request(const ControlHandlers& handlers, const std::string& line);

class ControlServer {
 public:
  // Binds the socket at `path` with mode 0600 (replacing a file left there, so call it
  // only while holding the single-instance lock) and starts answering.
  static Result<std::unique_ptr<ControlServer>> start(const std::filesystem::path& path, ControlHandlers handlers);
  // The same, with the clock of its clients' idle time: a client that neither sends nor
  // reads for 30 s is let go, and with 16 clients a newcomer takes the place of the one
  // quiet the longest, so `kvtool ctl` always gets in. The clock must outlive the server.
  static Result<std::unique_ptr<ControlServer>> start(const std::filesystem::path& path, ControlHandlers handlers,
                                                      Clock& clock);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  ControlServer() = default;
  void serve();

  std::filesystem::path path_;
  ControlHandlers handlers_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int answered_fd_ = -1;  // an asker has an answer ready
  Clock* clock_ = &system_clock();
  std::thread thread_;
};

// Sends one request to the socket at `path` and reads its answer, within `limit` on `clock`.
// Fails when nothing listens there (nothing_listens), or with kind TimedOut.
Result<json::Json> control_request(const std::filesystem::path& path, const json::Json& request, Clock& clock,
                                   Clock::Duration limit);

// Whether a failure of control_request says that nothing listens at the socket (yet).
bool nothing_listens(const Error& error);

}  // namespace kv::platform::ui

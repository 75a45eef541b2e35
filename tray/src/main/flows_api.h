#pragma once
// The records of the menus and user flows that the event loop carries unchanged, and
// the operations of those flows that the application shell calls. The shell calls only
// this; the flows implement it on `App`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/src/ui/menu_model.h"
#include "remote/src/shares_api.h"

namespace kv::mount {
struct SavedComputer;
}

namespace kv::shell {

class App;
struct UserEvent;

namespace account {
// The signed-in account of account.json.
struct SavedAccount {
  std::string account;
  std::optional<std::string> email;
  std::string token;
  std::string service;
  std::string certificate;  // this computer's device certificate
  bool operator==(const SavedAccount&) const = default;
};
// The e-mail sign-in used for people shares (share-sign-in.json).
struct DownloadSignIn {
  std::string email;
  std::string service;
  std::string token;
  std::string account;
  bool operator==(const DownloadSignIn&) const = default;
};
// An e-mail code sign-in under way; with the people share being opened when it is for
// a download.
struct EmailAttempt {
  std::string email;
  std::string attempt;
  std::optional<remote::EmailShareTicket> ticket;
};
}  // namespace account

// A received link share waiting for the user's answer, and its people-share form.
struct Offer {
  remote::ShareTicket ticket;
};
struct EmailOffer {
  remote::EmailShareTicket ticket;
};
// What the sharing computer says about the offered item.
struct ItemDetails {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t expires = 0;  // Unix seconds; the largest value: no end
};

namespace links {
// A download's state: the first three while it runs.
struct Connecting {};
struct Waiting {
  std::string reason;
};
struct Progress {
  std::string name;
  uint64_t done = 0, total = 0;
};
struct Downloaded {
  std::filesystem::path path;
  size_t skipped = 0;  // entries left out for their names
};
struct Failed {
  std::string message;
  bool kept = false;  // the whole item waits in the work folder to be saved again
};
using State = std::variant<Connecting, Waiting, Progress, Downloaded, Failed>;

// A running download task (it stops at its next suspension point once aborted).
class Task {
 public:
  virtual ~Task() = default;
  virtual void abort() = 0;
};

// One entry of the download list.
struct Download {
  remote::ShareLink link;
  std::optional<std::string> name;
  State state;
  std::shared_ptr<Task> task;  // the running task's handle; none once it ended

  const std::string& id() const;
  bool running() const { return state.index() <= 2; }
  // The menu line: "{name} — {state}".
  std::string line() const;
};
// One entry of share-downloads.json.
struct SavedDownload {
  std::string link;
  std::optional<std::string> name;
};
}  // namespace links

class Flows {
 public:
  virtual ~Flows() = default;

  // The whole status-item menu; fills `menu_actions`, `menu_built` and `shown_download_lines`.
  virtual platform::ui::Menu build_menu(App& app) = 0;
  // Performs the item's action; true only for Quit, after `App::shut_down` has run.
  virtual bool handle_menu(App& app, const std::string& id) = 0;
  // The handlers of every user event but Menu, ShutDown and Library.
  virtual void handle_event(App& app, UserEvent&& event) = 0;
  // The menu lines of the downloads, in order.
  virtual std::vector<std::string> download_lines(const App& app) = 0;

  virtual std::optional<account::SavedAccount> load_account(const std::filesystem::path& config_dir) = 0;
  virtual std::optional<account::DownloadSignIn> load_download_sign_in(const std::filesystem::path& config_dir) = 0;
  virtual std::vector<links::SavedDownload> load_downloads(const std::filesystem::path& config_dir) = 0;

  virtual void activate_account(App& app, account::SavedAccount saved) = 0;
  virtual void spawn_mount(App& app, const mount::SavedComputer& computer, bool open_after) = 0;
  virtual void start_share_links(App& app, bool wait) = 0;
  virtual void start_download(App& app, remote::ShareLink link, std::optional<std::string> name) = 0;
  // Opens a received share link (the status item exists by now).
  virtual void open_link(App& app, const std::string& text) = 0;
  // The status item's monochrome icon.
  virtual platform::ui::Icon icon() = 0;
  // Called at the start of every refresh.
  virtual void refreshed(App&) {}
  // Ends the flows' background tasks (shutdown, and before the App goes).
  virtual void stop_tasks(App&) {}
  // Called once at start, once the configuration folder is known.
  virtual void starting(App&) {}
};

}  // namespace kv::shell

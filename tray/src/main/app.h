#pragma once
// App: the application's whole state, owned by the main thread. Background work never
// touches it; it posts a UserEvent and the loop hands it to the App method of that name.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "account/src/account_api.h"
#include "core/src/clock.h"
#include "core/src/keep_aside.h"
#include "core/src/settings.h"
#include "index/src/indexer_api.h"
#include "mount/src/mounts_api.h"
#include "platform/src/ui/dialogs.h"
#include "platform/src/ui/status_item.h"
#include "remote/src/server_api.h"
#include "remote/src/shares_api.h"
#include "tray/src/library/library_api.h"
#include "tray/src/main/flows_api.h"
#include "tray/src/main/runtime.h"
#include "tray/src/main/system.h"
#include "tray/src/main/user_event.h"

namespace kv::shell {

// The time limits of the shell; tests shorten nothing, they move a FakeClock.
struct Timing {
  std::chrono::seconds refresh{5};
  std::chrono::seconds notice{60};
  std::chrono::seconds watchdog{6};
  std::chrono::seconds mounts_stop{5};
  std::chrono::seconds server_stop{2};
  // The longest the main thread waits for remote access to start.
  std::chrono::seconds server_start{20};
  // The longest the main thread waits for the server's endpoints to move home.
  std::chrono::seconds relay_move{20};
  std::chrono::seconds embedder_idle{60};
  // How long a panel has to take the status item's icon before the user is told none did.
  std::chrono::seconds panel_wait{5};
};

// Everything the shell calls in other subsystems. A missing service is not part of this
// build: its steps are skipped (the index, remote access) or do nothing.
struct Services {
  Clock* clock = &system_clock();
  std::shared_ptr<System> system;
  std::shared_ptr<remote::RemoteAccess> remote;
  std::shared_ptr<remote::ShareLinks> share_links;
  std::shared_ptr<mount::Mounts> mounts;
  std::shared_ptr<index::IndexService> index;
  std::shared_ptr<kv::account::AccountService> account;
  library::LibraryFactory library;
  std::shared_ptr<Flows> flows;
  // The modal dialogs (scripted answers by default, so nothing blocks).
  std::shared_ptr<platform::ui::Dialogs> dialogs;
  // Makes the status item (the headless backend by default).
  std::function<Result<std::unique_ptr<platform::ui::StatusItem>>(platform::ui::Icon, std::string tooltip,
                                                                 platform::ui::Menu, std::optional<std::string>)>
      make_status_item;
  // Writes one line to standard error (tests capture it).
  std::function<void(const std::string&)> print;
  // Ends the process at once (the watchdog); `_exit` by default.
  std::function<void(int)> exit_process;
  // The configuration folder (settings::config_dir by default).
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // Reads an environment variable (tests give their own).
  std::function<std::optional<std::string>(const char*)> getenv;
  Timing timing;
};

// The running server as other threads see it (the control socket's invites).
struct ServerSlot {
  std::mutex mu;
  std::shared_ptr<remote::Server> server;
};

// The indexer slot: shared with the indexer start thread, the Library window and shutdown.
struct IndexerSlot {
  std::mutex mu;
  std::unique_ptr<index::RunningIndexer> indexer;
};

// A cell bound once on first use and then shared.
template <class T>
struct OnceCell {
  std::mutex mu;
  std::shared_ptr<T> value;
};
struct Endpoint;  // a bound network endpoint of the client side

enum class MountStateKind { Connecting, Mounted, Offline };
struct RemoteComputer {
  mount::SavedComputer saved;
  bool from_account = false;
  MountStateKind state = MountStateKind::Connecting;
  std::unique_ptr<mount::Mount> mount;  // Mounted
  std::string error;                    // Offline
};

struct Notice {
  std::string text;
  std::optional<Clock::TimePoint> until;
};

class App {
 public:
  // Builds the state: the Library host, the runtime and a few saved records. Starts no
  // service. Fails only when the runtime can't start.
  static Result<std::unique_ptr<App>> create(EventProxy proxy, Services services);
  ~App();

  // The first tick's start-up.
  void start();
  // Reads the machine's state again; rebuilds the menu when something changed, the
  // notice expired or `force`.
  void refresh(bool force);
  std::string index_line();
  // Asks the running indexer, if any, for a full scan of every drive.
  void update_index();
  void update_keep_awake();
  void open_library(std::optional<library::LibraryEvent> event);
  // Turns SIGTERM and SIGINT into an orderly stop.
  void quit_on_signal(EventProxy proxy);
  // The orderly stop, with its time limits; the watchdog ends the process at its limit.
  void shut_down();
  // Arms the quit watchdog (once per process); called by every road to quitting, so that
  // a main thread stuck anywhere still ends.
  void arm_watchdog();
  // Dismisses the dialog waiting for its user and every later one (the program is quitting).
  void close_dialogs();

  // Tells the running server the active account (`account`, with `certificate` and the
  // service's trusted keys), or that there is none; nothing without a server.
  void tell_server_account();
  // Records for the relay choice whether an account is saved, then moves the running
  // server's endpoints to the home relay that choice gives and waits for the move.
  void move_relay_home(bool on_account);

  // Menu and flows.
  platform::ui::Menu build_menu();
  void rebuild_menu();
  void show_notice(std::string text);
  // Says how the choice being handled went to whoever made it from outside (once; later
  // calls do nothing).
  void answer_choice(Status status) {
    if (auto answer = std::move(choice_answer)) answer->answer(std::move(status));
  }
  std::shared_ptr<platform::ui::MainThreadRequest> choice_answer;
  bool handle_menu(const std::string& id);
  // Queues the link while no status item exists; otherwise opens it.
  void open_share_link(const std::string& text);
  // Hands a user event to its handler (Menu, ShutDown and Library are the loop's).
  void handle_event(UserEvent&& event);
  // Whether the loop's Library host claims this menu id.
  bool library_handle_menu(const std::string& id);
  // Drops the status item (it disappears at once).
  void remove_status_item() { status_item.reset(); }

  Services& services() { return services_; }
  Clock& clock() { return *services_.clock; }
  const Timing& timing() const { return services_.timing; }
  void print(const std::string& line) { services_.print(line); }

  // Fields shared with the menus and user flows.
  EventProxy proxy;
  std::unique_ptr<platform::ui::StatusItem> status_item;
  std::vector<Drive> drives;
  ShareStatus share_status;
  std::optional<std::string> home_address;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<remote::Server> server;
  std::shared_ptr<ServerSlot> server_slot = std::make_shared<ServerSlot>();
  remote::Devices devices;
  std::shared_ptr<index::OpenIndex> index;
  std::shared_ptr<IndexerSlot> indexer = std::make_shared<IndexerSlot>();
  std::string index_text;
  std::shared_ptr<OnceCell<Endpoint>> client_endpoint = std::make_shared<OnceCell<Endpoint>>();
  std::shared_ptr<remote::KnownAddrs> known_addrs;
  std::vector<RemoteComputer> computers;
  std::optional<account::SavedAccount> account;
  std::shared_ptr<std::shared_mutex> certificate_lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<std::string> certificate = std::make_shared<std::string>();
  bool has_account_task = false;
  std::optional<std::string> shown_code;
  std::set<remote::EndpointKey> announced_devices;
  std::shared_ptr<const kv::account::Trust> trust;  // the account service's keys
  std::optional<Notice> notice;
  // Damaged state files kept aside, shown in the menu until dismissed.
  std::vector<kv::fs::SetAside> set_aside;
  // Hears of every damaged state file kept aside while the program runs, on any thread.
  std::unique_ptr<kv::fs::SetAsideListener> set_aside_listener;
  // Shows one in the menu, once however often it is told.
  void add_set_aside(kv::fs::SetAside aside);
  // Takes the line of a file said unreadable out of the menu: it reads again.
  void drop_unread(const std::filesystem::path& path);
  settings::Settings settings;
  std::unique_ptr<KeepAwake> keep_awake;
  // When to ask first whether a panel shows the status item's icon; asked again at every
  // refresh after that.
  std::optional<Clock::TimePoint> ask_panel_at;
  bool panel_asked = false;
  // No panel shows the status item: its menu is in the Library window's menu bar.
  bool menu_in_window = false;
  // The lines the window was given last.
  std::vector<std::string> window_lines;
  // Puts the status menu in the Library window, kept current from then on, or takes it away.
  void show_menu_in_window(bool shown);
  // Why keeping awake failed at the last try, while it keeps failing: it is tried again at
  // every later call, and said again only when the reason changes.
  std::optional<std::string> keep_awake_failure;
  // The user has reached the program: chosen from its menu or had the Library window.
  bool reached = false;
  std::map<std::string, std::function<void(App&)>> menu_actions;
  std::unique_ptr<library::Library> library;
  std::vector<remote::Share> shares;
  std::shared_ptr<OnceCell<Endpoint>> link_share_endpoint = std::make_shared<OnceCell<Endpoint>>();
  std::shared_ptr<OnceCell<Endpoint>> email_share_endpoint = std::make_shared<OnceCell<Endpoint>>();
  std::vector<links::Download> downloads;
  std::optional<account::DownloadSignIn> download_sign_in;
  std::vector<std::string> pending_links;
  std::vector<std::string> shown_download_lines;
  Clock::TimePoint menu_built{};
  // When this run of the program began (Unix seconds).
  uint64_t started_at = 0;
  bool signing_in = false;
  bool sharing_busy = false;

 private:
  explicit App(Services services) : services_(std::move(services)) {}
  std::optional<std::filesystem::path> config_dir() const;
  void start_indexer_thread();

  Services services_;
  std::atomic<bool> watchdog_armed_{false};
};

// The loop's indexing-status source over a share of the slot.
library::StatusSource status_of(std::shared_ptr<IndexerSlot> slot);

// The first `n` characters (Unicode scalar values) of `text`, the last replaced by "…"
// when the text is longer.
std::string truncate(const std::string& text, size_t n);

// An error text as a sentence for an alert: its first character in upper case (full
// Unicode mapping) and a final "." unless it ends with one already; "" gives ".". A
// text that starts with a peer's words in a run of their own (unicode::peer_words) is
// capitalised inside the run; the stop follows the run unless the words end with one.
std::string sentence(const std::string& text);

}  // namespace kv::shell

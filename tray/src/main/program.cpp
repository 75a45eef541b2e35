#include "tray/src/main/program.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <variant>

#include "core/src/say.h"
#include "core/src/settings.h"
#include "core/src/unicode.h"
#include "platform/src/ui/control_socket.h"
#include "platform/src/ui/main_loop.h"
#include "platform/src/autostart/xdg_autostart.h"
#include "platform/src/gtk/gtk_ui.h"
#include "tray/src/flows/flows.h"
#include "tray/src/flows/menu.h"
#include "tray/src/flows/share_tasks.h"
#include "tray/src/main/event_loop.h"

namespace kv::shell {

using namespace std::chrono_literals;

namespace {

// What the control socket reaches besides the menu: the dialogs when they are answered
// from outside, and the desktop's clipboard and opens.
struct Outside {
  std::shared_ptr<platform::ui::AutomationDialogs> dialogs;
  std::shared_ptr<platform::ui::HeadlessDesktop> desktop;
  // Where the tray icon's choices go, once the loop's channel exists.
  std::shared_ptr<std::function<void(const std::string&)>> chosen =
      std::make_shared<std::function<void(const std::string&)>>();
};

// The tray icon and the headless item side by side: the desktop shows one, the control
// socket reads the other.
class BothItems final : public platform::ui::StatusItem {
 public:
  BothItems(std::unique_ptr<platform::ui::StatusItem> tray, std::unique_ptr<platform::ui::StatusItem> headless)
      : tray_(std::move(tray)), headless_(std::move(headless)) {}
  void set_menu(platform::ui::Menu menu, std::optional<std::string> notice) override {
    tray_->set_menu(menu, notice);
    headless_->set_menu(std::move(menu), std::move(notice));
  }
  std::optional<bool> on_a_panel() const override { return tray_->on_a_panel(); }

 private:
  std::unique_ptr<platform::ui::StatusItem> tray_, headless_;
};

void fill_defaults(Services& s, const std::shared_ptr<platform::ui::ShownMenu>& shown, Outside& outside) {
  if (!s.print) {
    // A line may carry a peer's words (a computer's or a device's name, its reasons): no
    // control character of theirs reaches the terminal.
    s.print = [](const std::string& line) { write_stderr_line(unicode::without_controls(line)); };
  }
  if (!s.exit_process) {
    s.exit_process = [](int code) {
      std::fflush(nullptr);
      ::_exit(code);
    };
  }
  if (!s.getenv) {
    s.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  if (!s.config_dir) s.config_dir = [] { return settings::config_dir(); };
  if (!s.system) s.system = real_system();
  if (!s.account) s.account = kv::account::make_account_service();
  // Dialogs are answered over the control socket (TARVOLK_DIALOGS=automation, or no
  // display) or shown on the desktop with the tray icon.
  bool automation = s.getenv("TARVOLK_DIALOGS") == std::optional<std::string>("automation");
  bool desktop = !automation && platform::ui::gtk_ready().ok();
  if (!s.dialogs) {
    if (desktop) {
      s.dialogs = platform::ui::gtk_dialogs();
    } else {
      outside.dialogs = std::make_shared<platform::ui::AutomationDialogs>();
      s.dialogs = outside.dialogs;
    }
  }
  outside.desktop = automation ? std::make_shared<platform::ui::HeadlessDesktop>()
                    : desktop  ? platform::ui::gtk_desktop()
                               : platform::ui::gio_desktop();
  if (!s.flows) {
    FlowOptions o;
    o.mounts = s.mounts;
    o.desktop = outside.desktop;
    o.autostart_enabled = [] { return autostart::is_enabled(); };
    o.set_autostart = [](bool on) -> Status {
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return Error::from_errno(ec.value(), "couldn't find the program's own path");
      return autostart::set_enabled(on, self);
    };
    o.start_download_task = start_share_download;
    o.check_share = check_share_link;
    s.flows = menu_flows(std::move(o));
  }
  if (!s.make_status_item) {
    auto config_dir = s.config_dir;
    s.make_status_item = [shown, desktop, chosen = outside.chosen, config_dir](
                             platform::ui::Icon icon, std::string tooltip, platform::ui::Menu menu,
                             std::optional<std::string> notice) -> Result<std::unique_ptr<platform::ui::StatusItem>> {
      auto headless = std::make_unique<platform::ui::HeadlessStatusItem>(shown, icon, tooltip, menu, notice);
      auto dir = config_dir();
      if (!desktop || !dir) return std::unique_ptr<platform::ui::StatusItem>(std::move(headless));
      KV_TRY(auto tray, platform::ui::tray_status_item(
                            "kelvarun", std::move(icon), tooltip, std::move(menu), *dir / "icons",
                            [chosen](const std::string& id) {
                              if (*chosen) (*chosen)(id);
                            }));
      return std::unique_ptr<platform::ui::StatusItem>(std::make_unique<BothItems>(std::move(tray), std::move(headless)));
    };
  }
}

std::vector<std::string> links_among(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (opens_as_link(a)) links.push_back(a);
  return links;
}

// How long a copy that found the lock held tries again: the running copy may still be
// starting and not listen yet, and a kvtool command may be about to end.
constexpr auto kHolderWait = 5s;

// Hands the links over to the running copy, which opens them as links the desktop opens;
// without any (started from the desktop entry or the app menu), it has the running copy
// bring its Library window to the screen, the one window the program has when no tray
// shows its icon. `first` is the running copy's answer to the first request. The exit status.
int hand_over(const std::filesystem::path& socket, const std::vector<json::Json>& requests,
              Result<json::Json> first, size_t links, Services& s) {
  int failed = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    auto answer = i == 0 ? std::move(first) : platform::ui::control_request(socket, requests[i], *s.clock,
                                                                           platform::ui::kClientLimit);
    Status done = !answer                   ? Status(answer.error())
                  : (*answer)["ok"] == true ? ok()
                                            : Status(Error((*answer).value("error", std::string("it refused"))));
    if (done) continue;
    ++failed;
    s.print(links ? "Kelvarun: couldn't open the link in the running copy: " + done.error().to_string()
                  : "Kelvarun: couldn't bring the running copy's Library to the screen: " + done.error().to_string());
  }
  if (failed) return 1;
  if (links == 0) {
    s.print("Kelvarun is already running.");
  } else if (links == 1) {
    s.print("Kelvarun is already running; the link was opened in the running copy.");
  } else {
    s.print("Kelvarun is already running; the " + std::to_string(links) + " links were opened in the running copy.");
  }
  return 0;
}

// Another process held the lock as this copy started. Its holder is the running copy when
// it answers on its control socket: this copy hands its links over and ends. Anything else
// (a kvtool command on the folder) may end in a moment, so the lock is tried again for a
// while; after that this copy names what holds the folder and ends without running.
// The lock when it was taken after all, else the exit status.
std::variant<settings::InstanceLock, int> beside_holder(const std::vector<std::string>& links, Services& s) {
  const auto dir = s.config_dir();
  if (!dir) {
    s.print("Kelvarun: couldn't check for another running copy: " + settings::no_config_folder().to_string());
    return 1;
  }
  const auto socket = platform::ui::control_socket_path(*dir);
  std::vector<json::Json> requests;
  for (const auto& link : links) requests.push_back({{"op", "open-url"}, {"url", link}});
  if (links.empty()) requests.push_back({{"op", "open-library"}});
  const auto deadline = s.clock->now() + kHolderWait;
  for (;;) {
    if (auto again = settings::InstanceLock::acquire_in(*dir); again && again->has_value()) return std::move(**again);
    auto answer = platform::ui::control_request(socket, requests[0], *s.clock, platform::ui::kClientLimit);
    if (answer || !platform::ui::nothing_listens(answer.error()))
      return hand_over(socket, requests, std::move(answer), links.size(), s);
    if (s.clock->now() >= deadline) break;
    s.clock->sleep_for(100ms);
  }
  s.print("Kelvarun: couldn't start: " + settings::InstanceLock::holder_words(*dir) + " holds the settings folder " +
          dir->string() +
          " and doesn't answer as a running copy of Kelvarun; start Kelvarun again once it has ended");
  return 1;
}

}  // namespace

std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  static constexpr const char* kUsage =
      "Usage: kelvarun [URL]\n"
      "Runs Kelvarun in the tray; with a share link or a kelvarun: link, opens it in the running\n"
      "copy. Started again while it runs, it brings the running copy's Library window to the\n"
      "screen.\n"
      "  -h, --help  show this text\n"
      "  --version   show the version\n";
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs("Kelvarun " KV_PROGRAM_VERSION "\n", stdout);
      return 0;
    }
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "kelvarun: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    if (!opens_as_link(a)) {
      std::fprintf(stderr, "kelvarun: %s is neither an option nor a link Kelvarun opens\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  return std::nullopt;
}

int run_program(const std::vector<std::string>& args, Services services) {
  auto shown = std::make_shared<platform::ui::ShownMenu>();
  Outside outside;
  fill_defaults(services, shown, outside);
  Services& s = services;

  // 1. The configuration folder of the former name.
  if (auto moved = settings::migrate_from_old_name(); !moved) {
    s.print("Kelvarun: couldn't move settings from the old name: " + moved.error().to_string());
  }
  // 2. Endpoint keys go to the key store.
  if (s.remote) s.remote->keep_keys_in_keychain();
  // 3. The start-at-login entry of the former name.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto moved = s.system->migrate_autostart(self); !moved) {
      s.print("Kelvarun: couldn't move start at login from the old name: " + moved.error().to_string());
    }
  }
  // 4. One copy only.
  std::optional<settings::InstanceLock> lock;
  auto acquired = settings::InstanceLock::acquire();
  if (!acquired) {
    s.print("Kelvarun: couldn't check for another running copy: " + acquired.error().to_string());
  } else if (acquired->has_value()) {
    lock = std::move(**acquired);
  } else {
    auto beside = beside_holder(links_among(args), s);
    if (auto* code = std::get_if<int>(&beside)) return *code;
    lock = std::move(std::get<settings::InstanceLock>(beside));
  }
  // Links in a browser or from `gio open` start this program, wherever it was started from.
  if (!ec && lock) {
    if (auto registered = s.system->register_links(self); !registered) {
      s.print("Kelvarun: couldn't register for kelvarun: links: " + registered.error().to_string());
    }
  }

  // 5. The main loop and its channel.
  auto channel = std::make_shared<platform::ui::Channel<LoopMessage>>();
  platform::ui::MainLoop loop(*s.clock);
  // 6. The menu-event handler's proxy: the control socket's choices.
  EventProxy menu_proxy{platform::ui::Proxy<LoopMessage>(channel)};
  // 7. The application state.
  auto created = App::create(EventProxy(platform::ui::Proxy<LoopMessage>(channel)), std::move(services));
  if (!created) {
    write_stderr_line("failed to start the network runtime: " + created.error().to_string());
    return 1;
  }
  App& app = **created;
  // 8. Signals.
  app.quit_on_signal(EventProxy(platform::ui::Proxy<LoopMessage>(channel)));

  // The control socket, in place of the native status item's clicks and the desktop's
  // URL-open events.
  std::unique_ptr<platform::ui::ControlServer> control;
  if (auto dir = app.services().config_dir()) {
    platform::ui::ControlHandlers handlers;
    handlers.shown = shown;
    handlers.choose = [menu_proxy](const std::string& id) { return menu_proxy.post(ev::Menu{id}); };
    // What reaches the main thread from outside is carried out before its answer says ok,
    // or dropped before its answer says it failed (a dialog waiting for its user may hold
    // the main thread for as long as the user takes). A choice is answered once the main
    // thread took it, or found that it reaches nothing; a hand-off to the desktop once it
    // worked or failed.
    Clock* clock = &app.clock();
    handlers.carry_out = [menu_proxy, clock](const std::string& id) {
      return platform::ui::ask_main_thread(*clock, "the choice", [&](std::shared_ptr<platform::ui::MainThreadRequest> r) {
        return menu_proxy.post(ev::Menu{id, std::move(r)});
      });
    };
    // `work` runs on the main thread once it took the request, and answers it.
    auto on_main_thread = [menu_proxy, clock](std::string_view what,
                                              std::function<void(platform::ui::MainThreadRequest&)> work) {
      return platform::ui::ask_main_thread(*clock, what, [&](std::shared_ptr<platform::ui::MainThreadRequest> r) {
        return menu_proxy.post_call([work = std::move(work), r = std::move(r)] {
          if (r->take()) work(*r);
        });
      });
    };
    // A link is answered once taken, as a choice is: opening it may ask its user.
    handlers.open_url = [on_main_thread, &app](const std::string& url) {
      return on_main_thread("the link", [&app, url](platform::ui::MainThreadRequest& r) {
        r.answer(ok());
        open_links(app, {url});
      });
    };
    handlers.open_library = [on_main_thread, &app] {
      return on_main_thread("the request to show the Library", [&app](platform::ui::MainThreadRequest& r) {
        r.answer(ok());
        app.open_library(std::nullopt);
      });
    };
    handlers.invite = [slot = app.server_slot]() -> Result<std::string> {
      std::lock_guard lock(slot->mu);
      if (!slot->server) return Error("remote access is off");
      return slot->server->invite_text();
    };
    // Pairing by ticket runs on the runtime; its outcome comes back as an event that adds
    // and mounts the computer.
    handlers.add_computer = [&app, dir = *dir, slot = app.server_slot](const std::string& ticket) -> Status {
      auto mounts = app.services().mounts;
      if (!mounts) return Error("mounts aren't part of this build");
      std::optional<remote::EndpointKey> own;
      {
        std::lock_guard lock(slot->mu);
        if (slot->server) own = slot->server->endpoint_key();
      }
      KV_CHECK(usable_invite(ticket, own));
      auto task = [](std::shared_ptr<mount::Mounts> mounts, std::filesystem::path dir, std::string ticket,
                     std::string name, EventProxy proxy) -> asio::awaitable<void> {
        auto paired = co_await mounts->pair(dir, ticket, name);
        proxy.post(ev::PairedWith{std::move(paired)});
      };
      app.runtime->spawn(task(mounts, dir, ticket, app.services().system->computer_name(), app.proxy));
      return ok();
    };
    // A share turned off from outside goes through the main thread, which owns the shares
    // the menu shows: the link stops being served at once and the menu follows.
    handlers.revoke_share = [on_main_thread, &app](const std::string& id) {
      return on_main_thread("the request to turn the share off", [&app, id](platform::ui::MainThreadRequest& r) {
        if (!app.server) return r.answer(Error("remote access is off"));
        Status off = app.server->revoke_share(id);
        app.shares = app.server->shares();
        app.update_keep_awake();
        app.rebuild_menu();
        r.answer(std::move(off));
      });
    };
    handlers.mounts = [mounts = app.services().mounts]() {
      json::Json list = json::Json::array();
      if (!mounts) return list;
      for (const auto& r : mounts->running()) {
        json::Json j = json::Json::object();
        j["name"] = r.computer.name;
        std::string id;
        for (uint8_t b : r.computer.key) {
          id += "0123456789abcdef"[b >> 4];
          id += "0123456789abcdef"[b & 15];
        }
        j["id"] = id;
        j["folder"] = r.folder.string();
        list.push_back(std::move(j));
      }
      return list;
    };
    handlers.quit = [menu_proxy, &app] {
      app.arm_watchdog();
      app.close_dialogs();
      return menu_proxy.post(ev::ShutDown{});
    };
    handlers.dialogs = outside.dialogs;
    handlers.desktop = outside.desktop;
    // The program's copy at once, for `ctl clipboard`; the desktop's on the main thread,
    // before any choice sent after it (one reading the clipboard sees the text).
    handlers.set_clipboard = [menu_proxy, desktop = outside.desktop](const std::string& text) {
      desktop->remember(text);
      return menu_proxy.post_call([desktop, text] { (void)desktop->copy(text); });
    };
    auto started =
        platform::ui::ControlServer::start(platform::ui::control_socket_path(*dir), std::move(handlers), app.clock());
    if (started) {
      control = std::move(*started);
    } else {
      app.print("Kelvarun: couldn't open the control socket: " + started.error().to_string());
    }
  }
  *outside.chosen = [menu_proxy](const std::string& id) { menu_proxy.post(ev::Menu{id}); };
  // Links given on the command line arrive like links the desktop opens.
  if (auto links = links_among(args); !links.empty()) menu_proxy.post_urls(std::move(links));

  // 9. Run the loop.
  LoopHandler handler(app, loop);
  loop.on_start([&] { handler.on_start(); });
  loop.on_deadline([&] { handler.on_deadline(); });
  loop.watch_fd(channel->waker().fd(), [&] {
    channel->waker().drain();
    while (!handler.exiting()) {
      auto message = channel->try_take();
      if (!message) break;
      handler.on_message(std::move(*message));
    }
  });
  int code = loop.run();
  channel->close();
  control.reset();
  app.services().exit_process(code);
  return code;
}

}  // namespace kv::shell

#include "tray/src/main/program.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/src/settings.h"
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
    s.print = [](const std::string& line) {
      std::string out = line + "\n";
      (void)!::write(STDERR_FILENO, out.data(), out.size());
    };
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

// Sends one request to the running copy, which may still be starting and not listen yet:
// it is tried again for a while.
Status ask_running_copy(const std::filesystem::path& socket, const json::Json& request, Services& s) {
  const auto deadline = s.clock->now() + 5s;
  auto answer = platform::ui::control_request(socket, request, *s.clock, 5s);
  while (!answer && (answer.error().os_code() == ENOENT || answer.error().os_code() == ECONNREFUSED) &&
         s.clock->now() < deadline) {
    s.clock->sleep_for(100ms);
    answer = platform::ui::control_request(socket, request, *s.clock, 5s);
  }
  if (!answer) return answer.error();
  if ((*answer)["ok"] != true) return Error((*answer).value("error", std::string()));
  return ok();
}

// A second copy hands its links to the running one; started without any (from the
// desktop entry or the app menu), it has the running one bring its Library window to the
// screen, the one window the program has when no tray shows its icon.
void hand_over(const std::vector<std::string>& links, Services& s) {
  auto dir = s.config_dir();
  if (!dir) return;
  auto socket = platform::ui::control_socket_path(*dir);
  if (links.empty()) {
    if (auto shown = ask_running_copy(socket, {{"op", "open-library"}}, s); !shown) {
      s.print("Kelvarun: couldn't bring the running copy's Library to the screen: " + shown.error().to_string());
    }
    return;
  }
  for (const auto& link : links) {
    if (auto handed = ask_running_copy(socket, {{"op", "open-url"}, {"url", link}}, s); !handed) {
      s.print("Kelvarun: couldn't hand the link to the running copy: " + handed.error().to_string());
    }
  }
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
  } else if (!acquired->has_value()) {
    hand_over(links_among(args), s);
    s.print("Kelvarun is already running.");
    return 0;
  } else {
    lock = std::move(**acquired);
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
    std::string out = "failed to start the network runtime: " + created.error().to_string() + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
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
    // A hand-off to the desktop is answered once it worked or failed; any other choice once
    // the main thread took it (it may then wait on a dialog for as long as its user takes),
    // or found that it reaches nothing. A choice the main thread doesn't take in time, held
    // by a dialog, is dropped: it is never carried out after its answer said it wasn't.
    handlers.carry_out = [menu_proxy](const std::string& id) -> Status {
      auto answer = std::make_shared<ev::ChoiceAnswer>();
      auto outcome = answer->future();
      if (!menu_proxy.post(ev::Menu{id, answer})) return Error("the program is quitting");
      if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        if (answer->give_up())
          return Error("the program didn't take the choice within 20 s (a dialog may be waiting for an answer)");
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
          return Error("the program didn't carry out the choice within 20 s");
      }
      return outcome.get();
    };
    handlers.open_url = [menu_proxy](const std::string& url) { return menu_proxy.post_urls({url}); };
    handlers.open_library = [menu_proxy] { return menu_proxy.post(ev::Library{}); };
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
    handlers.revoke_share = [menu_proxy, &app](const std::string& id) -> Status {
      auto answer = std::make_shared<ev::ChoiceAnswer>();
      auto outcome = answer->future();
      if (!menu_proxy.post_call([&app, id, answer] {
            if (!app.server) return answer->give(Error("remote access is off"));
            Status off = app.server->revoke_share(id);
            app.shares = app.server->shares();
            app.update_keep_awake();
            app.rebuild_menu();
            answer->give(std::move(off));
          }))
        return Error("the program is quitting");
      if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return Error("the program didn't turn the share off within 20 s");
      try {
        return outcome.get();
      } catch (const std::future_error&) {
        return Error("the program is quitting");
      }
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
    handlers.quit = [menu_proxy, &app, dialogs = outside.dialogs] {
      app.arm_watchdog();
      // A dialog waiting for its user would hold the main thread: it closes.
      if (dialogs) dialogs->close_all();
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
    auto started = platform::ui::ControlServer::start(platform::ui::control_socket_path(*dir), std::move(handlers));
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

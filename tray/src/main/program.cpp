#include "tray/src/main/program.h"

#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/src/settings.h"
#include "platform/src/ui/control_socket.h"
#include "platform/src/ui/main_loop.h"
#include "tray/src/main/basic_flows.h"
#include "tray/src/main/event_loop.h"

namespace kv::shell {

using namespace std::chrono_literals;

namespace {

void fill_defaults(Services& s, const std::shared_ptr<platform::ui::ShownMenu>& shown) {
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
  if (!s.flows) s.flows = basic_flows(s.mounts);
  if (!s.make_status_item) {
    s.make_status_item = [shown](platform::ui::Icon icon, std::string tooltip, platform::ui::Menu menu,
                                 std::optional<std::string> notice)
        -> Result<std::unique_ptr<platform::ui::StatusItem>> {
      return std::unique_ptr<platform::ui::StatusItem>(std::make_unique<platform::ui::HeadlessStatusItem>(
          shown, std::move(icon), std::move(tooltip), std::move(menu), std::move(notice)));
    };
  }
}

std::vector<std::string> links_among(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (url_scheme(a) == std::optional<std::string>("kelvarun")) links.push_back(a);
  return links;
}

// A second copy hands its links to the running one.
void hand_over(const std::vector<std::string>& links, Services& s) {
  auto dir = s.config_dir();
  if (links.empty() || !dir) return;
  auto path = platform::ui::control_socket_path(*dir);
  for (const auto& link : links) {
    // The running copy may still be starting and not listen yet: try again for a while.
    const auto deadline = s.clock->now() + 5s;
    auto answer = platform::ui::control_request(path, {{"op", "open-url"}, {"url", link}}, *s.clock, 5s);
    while (!answer && (answer.error().os_code() == ENOENT || answer.error().os_code() == ECONNREFUSED) &&
           s.clock->now() < deadline) {
      s.clock->sleep_for(100ms);
      answer = platform::ui::control_request(path, {{"op", "open-url"}, {"url", link}}, *s.clock, 5s);
    }
    if (!answer) {
      s.print("Kelvarun: couldn't hand the link to the running copy: " + answer.error().to_string());
    } else if ((*answer)["ok"] != true) {
      s.print("Kelvarun: couldn't hand the link to the running copy: " + (*answer).value("error", std::string()));
    }
  }
}

}  // namespace

int run_program(const std::vector<std::string>& args, Services services) {
  auto shown = std::make_shared<platform::ui::ShownMenu>();
  fill_defaults(services, shown);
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
    handlers.open_url = [menu_proxy](const std::string& url) { return menu_proxy.post_urls({url}); };
    handlers.invite = [slot = app.server_slot]() -> Result<std::string> {
      std::lock_guard lock(slot->mu);
      if (!slot->server) return Error("remote access is off");
      return slot->server->invite_text();
    };
    // Pairing by ticket runs on the runtime; its outcome comes back as an event that adds
    // and mounts the computer.
    handlers.add_computer = [&app, dir = *dir](const std::string& ticket) -> Status {
      auto mounts = app.services().mounts;
      if (!mounts) return Error("mounts aren't part of this build");
      auto task = [](std::shared_ptr<mount::Mounts> mounts, std::filesystem::path dir, std::string ticket,
                     std::string name, EventProxy proxy) -> asio::awaitable<void> {
        auto paired = co_await mounts->pair(dir, ticket, name);
        proxy.post(ev::PairedWith{std::move(paired)});
      };
      app.runtime->spawn(task(mounts, dir, ticket, app.services().system->computer_name(), app.proxy));
      return ok();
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
      return menu_proxy.post(ev::ShutDown{});
    };
    auto started = platform::ui::ControlServer::start(platform::ui::control_socket_path(*dir), std::move(handlers));
    if (started) {
      control = std::move(*started);
    } else {
      app.print("Kelvarun: couldn't open the control socket: " + started.error().to_string());
    }
  }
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

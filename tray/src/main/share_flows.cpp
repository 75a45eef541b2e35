#include "tray/src/main/share_flows.h"

#include "remote/src/share/download.h"
#include "tray/src/flows/share_tasks.h"
#include "tray/src/main/app.h"

namespace kv::shell {

using namespace std::chrono_literals;

void start_share_links(App& app, bool wait) {
  if (!app.server) return;
  auto start = [](std::shared_ptr<remote::Server> server) -> asio::awaitable<Status> {
    co_return co_await server->start_sharing();
  };
  // Binding the endpoint takes a moment; the limit only guards against a stuck runtime.
  auto started = app.runtime->block_on(start(app.server), app.clock(), 60s);
  if (!started) return;
  if (!*started) {
    // Already running: nothing to start and nothing to wait for.
    if (started->error().message() == "already answering share links") return;
    app.services().print("Kelvarun: couldn't start share links: " + started->error().to_string());
    return;
  }
  // Give the endpoint up to 5 s to come online, so that the first link made works from
  // outside at once; whether it did is not an error.
  auto online = [](std::shared_ptr<remote::Server> server, Clock* clock) -> asio::awaitable<void> {
    const auto deadline = clock->now() + 5s;
    (void)co_await server->sharing_online(*clock, deadline);
  };
  if (wait) {
    (void)app.runtime->block_on(online(app.server, &app.clock()), app.clock(), 6s);
  } else {
    app.runtime->spawn(online(app.server, &app.clock()));
  }
}

void start_link_download(App& app, const remote::ShareLink& link) {
  auto dir = app.services().config_dir ? app.services().config_dir() : std::nullopt;
  const std::string id = std::visit([](const auto& t) { return t.id; }, link);
  if (!dir) {
    app.proxy.post(ev::DownloadEnded{id, Error("no settings folder, so downloads can't be kept")});
    return;
  }
  (void)start_share_download(FlowOptions::DownloadJob{link, std::nullopt, *dir / "Share Downloads" / id,
                                                     remote::share::downloads_folder(), id, app.proxy,
                                                     app.runtime->executor(), &app.clock(), {}});
}

}  // namespace kv::shell

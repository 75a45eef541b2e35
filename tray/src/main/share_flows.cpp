#include "tray/src/main/share_flows.h"

#include "remote/src/share/download.h"
#include "tray/src/flows/share_tasks.h"
#include "tray/src/main/app.h"

namespace kv::shell {

using namespace std::chrono_literals;

void start_share_links(App& app, bool wait) {
  if (!app.server) return;
  auto task = [](std::shared_ptr<remote::Server> server, std::function<void(const std::string&)> print)
      -> asio::awaitable<void> {
    Status s = co_await server->start_sharing();
    if (!s && s.error().message() != "already answering share links") {
      print("Kelvarun: couldn't start share links: " + s.error().to_string());
    }
  };
  auto print = app.services().print;
  if (wait) {
    (void)app.runtime->block_on(task(app.server, print), app.clock(), 5s);
  } else {
    app.runtime->spawn(task(app.server, print));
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

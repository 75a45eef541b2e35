#include "tray/src/main/share_flows.h"

#include "core/src/format.h"
#include "remote/src/share/download.h"
#include "tray/src/main/app.h"

namespace kv::shell {

namespace {

using namespace std::chrono_literals;
namespace share = remote::share;

// The client endpoint of link shares, bound on first use and kept until the program ends.
std::shared_ptr<share::EndpointCell> link_cell() {
  static auto cell = std::make_shared<share::EndpointCell>();
  return cell;
}

links::State state_of(const share::DownloadStatus& s) {
  switch (s.kind) {
    case share::DownloadStatus::Kind::Checking:
      return links::Connecting{};
    case share::DownloadStatus::Kind::Waiting:
      return links::Waiting{s.text};
    case share::DownloadStatus::Kind::Progress:
      return links::Progress{s.text, s.done, s.total};
  }
  return links::Connecting{};
}

}  // namespace

void start_share_links(App& app, bool wait) {
  if (!app.server) return;
  auto task = [](std::shared_ptr<remote::Server> server, std::function<void(const std::string&)> print)
      -> asio::awaitable<void> {
    Status s = co_await server->start_sharing();
    if (!s && s.error().message() != "already answering share links") {
      print("Kelvarun: couldn't start answering share links: " + s.error().to_string());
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
  auto proxy = app.proxy;
  const auto* ticket_text = std::get_if<remote::ShareTicket>(&link);
  auto ticket = ticket_text ? share::ShareTicket::from_str(ticket_text->text)
                            : Result<share::ShareTicket>(Error("Sign in with your email address to open this share."));
  if (!ticket) {
    proxy.post(ev::DownloadEnded{"", Error(ticket.error().message())});
    return;
  }
  auto dir = app.services().config_dir ? app.services().config_dir() : std::nullopt;
  if (!dir) {
    proxy.post(ev::DownloadEnded{ticket->id, Error("no settings folder, so downloads can't be kept")});
    return;
  }
  const std::string id = ticket->id;
  share::DownloadTask task;
  task.access = std::make_shared<share::LinkAccess>(std::move(*ticket));
  task.cell = link_cell();
  task.work = *dir / "Share Downloads" / id;
  task.destination = share::downloads_folder();
  task.report = [proxy, id](const share::DownloadStatus& s) mutable {
    proxy.post(ev::DownloadStatus{id, state_of(s)});
  };
  task.ended = [proxy, id](Result<share::Downloaded> r) mutable {
    if (!r) {
      proxy.post(ev::DownloadEnded{id, Error(r.error().to_string())});
      return;
    }
    proxy.post(ev::DownloadEnded{id, remote::Downloaded{r->name, r->path.string()}});
  };
  task.clock = &app.clock();
  app.runtime->spawn(share::run_download(std::move(task)));
}

}  // namespace kv::shell

// The download list: starting, following, ending and stopping downloads, and the saved
// list of unfinished ones.
#include <algorithm>

#include "core/src/settings.h"
#include "core/src/unicode.h"
#include "remote/src/share/download.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu_flows.h"
#include "tray/src/flows/records.h"

namespace kv::shell {

namespace {

std::string link_text(const remote::ShareLink& link) {
  return std::visit([](const auto& t) { return t.text; }, link);
}

// The pointer leads into app.downloads, so adding or erasing entries can leave it dangling; look
// the entry up again after such a call.
links::Download* find_download(App& app, const std::string& id) {
  for (auto& d : app.downloads)
    if (d.id() == id) return &d;
  return nullptr;
}

void remove_work(App& app, const std::string& id) {
  if (auto dir = app.services().config_dir()) {
    std::error_code ec;
    // The error_code overload reports failures without throwing, and the result is dropped: a
    // folder that can't be removed doesn't stop the caller.
    std::filesystem::remove_all(links::work_dir(*dir, id), ec);
  }
}

}  // namespace

// Replaces any entry with the same id, so the list holds one per share. A download that can't
// start still gets an entry, in the Failed state, so that the reason has a place in the list.
void MenuFlows::start_download(App& app, remote::ShareLink link, std::optional<std::string> name) {
  auto dir = config_dir(app);
  auto home = settings::home_dir();
  if (!dir || !home) return;
  std::string id = std::visit([](const auto& t) { return t.id; }, link);
  // Only one task may work in a download's folder: an earlier one stops first.
  for (auto& d : app.downloads) {
    if (d.id() == id && d.task) d.task->abort();
  }
  std::erase_if(app.downloads, [&](const links::Download& d) { return d.id() == id; });

  links::Download d{link, std::move(name), links::Connecting{}, nullptr};
  std::optional<account::DownloadSignIn> identity;
  bool people = std::holds_alternative<remote::EmailShareTicket>(link);
  if (people) identity = download_identity(app);
  if (people && !identity) {
    d.state = links::Failed{"Sign in to carry on: open the link again"};
  } else if (!o_.start_download_task) {
    d.state = links::Failed{"Downloads aren't part of this build yet"};
  } else {
    d.task = o_.start_download_task(FlowOptions::DownloadJob{link, identity, links::work_dir(*dir, id),
                                                            remote::share::downloads_folder(), id, app.proxy,
                                                            app.runtime->executor(), &app.clock(),
                                                            client_options(app)});
  }
  // The entry joins the list before saving, because save_downloads writes what app.downloads
  // holds. If that call first takes up the saved list, take_up_download then finds this id and
  // doesn't start it twice.
  app.downloads.push_back(std::move(d));
  save_downloads(app);
  app.rebuild_menu();
}

// Turns a saved line back into a download, trying the plain share ticket first and the e-mail
// ticket second. Text that is neither is passed over without a message.
void MenuFlows::take_up_download(App& app, const links::Saved& saved) {
  auto* share_links = app.services().share_links.get();
  if (!share_links) return;
  std::optional<remote::ShareLink> link;
  if (auto ticket = share_links->share_ticket_from_str(saved.link)) {
    link = std::move(*ticket);
  } else if (auto email = share_links->email_ticket_from_str(saved.link)) {
    link = std::move(*email);
  }
  if (!link) return;
  const std::string id = std::visit([](const auto& t) { return t.id; }, *link);
  // One running already goes on as it is.
  if (find_download(app, id)) return;
  start_download(app, std::move(*link), saved.name);
}

void MenuFlows::download_status(App& app, const std::string& id, links::State state) {
  links::Download* d = find_download(app, id);
  if (!d) return;
  bool learned = false;
  // The first progress report can supply a name the link came without. It is copied before `state`
  // is moved from below, and saved once so that a later start knows it too.
  if (const auto* p = std::get_if<links::Progress>(&state); p && !d->name) {
    d->name = p->name;
    learned = true;
  }
  // A report that comes in after the download stopped running must not replace its final state.
  if (d->running()) d->state = std::move(state);
  if (learned) save_downloads(app);
  // Progress can arrive often, so these reports rebuild the menu only when it is at least a second
  // old.
  if (app.clock().now() - app.menu_built >= std::chrono::seconds(1)) app.rebuild_menu();
}

void MenuFlows::download_ended(App& app, const std::string& id, Result<remote::Downloaded> result, bool kept) {
  links::Download* d = find_download(app, id);
  if (!d) return;
  d->task.reset();
  std::string label = d->name ? unicode::peer_words(*d->name, 60) : std::string("The shared item");
  // The outcome is kept in locals because save_downloads below can add entries, after which `d`
  // may no longer be valid.
  std::optional<std::filesystem::path> saved;
  size_t skipped = 0;
  if (result) {
    saved = result->path;
    skipped = result->skipped;
    d->state = links::Downloaded{result->path, skipped};
    // Named as it was saved: beside an earlier copy that is "greeting 2.wav", not "greeting.wav".
    if (saved->has_filename()) label = unicode::peer_words(saved->filename().string(), 60);
  } else {
    d->state = links::Failed{result.error().to_string(), kept};
  }
  save_downloads(app);
  app.rebuild_menu();
  if (!saved) {
    // The failure may be the sender's answer.
    dialogs::alert(dialogs(app), "\u201c" + label + "\u201d couldn't be downloaded",
                   unicode::peer_words(result.error().to_string(), 200), {"OK"});
    return;
  }
  std::string message = "It's in your Downloads folder.";
  if (skipped) message += " " + remote::share::skipped_text(skipped);
  size_t answer = dialogs::alert(dialogs(app), "\u201c" + label + "\u201d downloaded", message, {"Show in Files", "OK"});
  // Index 0 is "Show in Files"; "OK" gives 1 and a closed alert 2, and both leave it at that.
  if (answer == 0) handed_off(app, desktop().reveal(*saved), "couldn't show \u201c" + label + "\u201d in Files");
}

void MenuFlows::save_download_again(App& app, const std::string& id) {
  links::Download* d = find_download(app, id);
  if (!d || d->running()) return;
  // start_download takes the link and name by value, so the copies outlive the entry it erases.
  start_download(app, d->link, d->name);
}

// The task is told to abort before its work folder is removed. `id` is read again after the erase,
// so callers must not pass a reference to the entry's own id.
void MenuFlows::stop_download(App& app, const std::string& id) {
  auto it = std::find_if(app.downloads.begin(), app.downloads.end(), [&](const auto& d) { return d.id() == id; });
  if (it != app.downloads.end()) {
    if (it->task) it->task->abort();
    app.downloads.erase(it);
    remove_work(app, id);
  }
  save_downloads(app);
  app.rebuild_menu();
}

void MenuFlows::remove_download(App& app, const std::string& id) {
  std::erase_if(app.downloads, [&](const links::Download& d) { return d.id() == id; });
  remove_work(app, id);
  app.rebuild_menu();
}

void MenuFlows::save_downloads(App& app) {
  auto dir = config_dir(app);
  // take_up_download comes back here through start_download. The flag makes those inner calls
  // return at once, so a half-restored list is never written; the outer call writes it when all
  // are taken up.
  if (!dir || taking_up_downloads_) return;
  // The list couldn't be read at start: what it holds now starts as it would have then,
  // before the list is written.
  if (!downloads_read_) {
    auto found = links::read(*dir);
    if (!found) {
      app.print("Kelvarun: couldn't remember the downloads: " + found.error().to_string());
      // Returning here leaves the saved list as it is. Writing now would replace entries that
      // couldn't be read with just those in memory, and the next save tries the read again.
      return;
    }
    downloads_read_ = true;
    taking_up_downloads_ = true;
    for (const auto& saved : *found) take_up_download(app, saved);
    taking_up_downloads_ = false;
  }
  std::vector<links::Saved> list;
  // Running downloads start again at the next start, and so do those whose whole item
  // waits to be saved again: their task saves it without fetching anything.
  for (const auto& d : app.downloads) {
    const auto* failed = std::get_if<links::Failed>(&d.state);
    if (d.running() || (failed && failed->kept)) list.push_back({link_text(d.link), d.name});
  }
  if (auto saved = links::save(*dir, list); !saved) {
    app.print("Kelvarun: couldn't remember the downloads: " + saved.error().to_string());
  }
}

// Forgets the sign-in on disk first; if signed_out returns false, the one in memory and the
// running downloads stay as they were. Ending the session at the service comes later and its
// failure is only printed.
void MenuFlows::sign_out_of_downloads(App& app) {
  if (auto dir = config_dir(app);
      dir && !signed_out(app, account::forget_download_sign_in(*dir), "couldn't sign out of downloads")) {
    return;
  }
  if (auto gone = std::move(app.download_sign_in)) {
    // Moving out of a std::optional leaves it engaged, so the reset is what marks the app as
    // signed out.
    app.download_sign_in.reset();
    // The coroutine outlives this method and the lambda object, so it captures nothing and takes
    // everything by value: parameters live in the coroutine's own frame.
    auto task = [](kv::account::ClientOptions options, account::DownloadSignIn s,
                   std::function<void(const std::string&)> print) -> asio::awaitable<void> {
      auto client = kv::account::AccountClient::create(s.service, options);
      if (!client) {
        print("Kelvarun: couldn't end the download sign-in: " + client.error().to_string());
        co_return;
      }
      kv::account::Session session{s.token, s.account};
      auto op = client->sign_out(session);
      auto done = co_await std::move(op);
      if (!done) print("Kelvarun: couldn't end the download sign-in: " + done.error().to_string());
    };
    app.runtime->spawn(task(client_options(app), std::move(*gone), app.services().print));
  }
  // The ids are copied out first, since stop_download erases from the list this loop walks.
  std::vector<std::string> people;
  for (const auto& d : app.downloads)
    if (d.running() && std::holds_alternative<remote::EmailShareTicket>(d.link)) people.push_back(d.id());
  for (const auto& id : people) stop_download(app, id);
  app.show_notice("Signed out of downloads");
}

}  // namespace kv::shell

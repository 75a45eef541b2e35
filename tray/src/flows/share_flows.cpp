// The owner's sharing: link shares, people shares with their invitation e-mails and
// requests for access, and sharing drives on the home network.
#include <limits>
#include <thread>

#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu_flows.h"

namespace kv::shell {

namespace {

std::string with_stop(const Error& e) { return e.to_string() + "."; }

// Revokes the share. A failure is printed; one that turned the share off but couldn't
// save that is also told to the owner, as it would come back should the program end
// before a later save works.
void revoke(App& app, platform::ui::Dialogs& ui, const std::string& id, const std::string& printed,
            const std::string& title) {
  if (!app.server) return;
  auto off = app.server->revoke_share(id);
  if (off) return;
  app.print(printed + off.error().to_string());
  // The share is already off in this case, so the alert's title can say so in the past tense and
  // its text carries the save error. Other failures are printed only.
  if (off.error().message() == remote::kRevokeNotSavedText) {
    dialogs::alert(ui, title, sentence(off.error().to_string()), {"OK"});
  }
}

// The pointer leads into app.shares and goes stale once reload_shares replaces that list;
// allow_access copies the name out before its dialog and its reload. Null when no listed share has
// the id.
const remote::Share* find_share(const App& app, const std::string& id) {
  for (const auto& s : app.shares)
    if (s.id == id) return &s;
  return nullptr;
}

// Only exactly one is singular: 1 gives "1 person", 3 gives "3 people" and 0 gives "0 people".
std::string people_count(size_t n) { return n == 1 ? "1 person" : std::to_string(n) + " people"; }

// What the server would refuse to share, as the panels say it.
dialogs::Refuse unshareable(const App& app) {
  // The check keeps its own copy of the server pointer rather than a reference to the App. None
  // means the item may be chosen, a text is the reason it may not. With no server running nothing
  // is refused here, and the share call made later reports the problem instead.
  return [server = app.server](const std::filesystem::path& item) -> std::optional<std::string> {
    if (!server) return std::nullopt;
    Status can = server->can_share(item);
    if (can) return std::nullopt;
    return sentence(without_error_numbers(can.error().to_string()));
  };
}

}  // namespace

// With no server the list becomes empty rather than keeping old entries. The menu is built from
// app.shares, so the flows call this before they rebuild it.
void MenuFlows::reload_shares(App& app) { app.shares = app.server ? app.server->shares() : std::vector<remote::Share>{}; }

void MenuFlows::new_share_link(App& app) {
  // The item is chosen before sharing is started, so a cancelled panel leaves everything as it
  // was.
  auto choice = dialogs::choose_item_to_share(dialogs(app), start_folder(app), unshareable(app));
  if (!choice) return;
  start_share_links(app, true);
  // Checked after the start, since app.server can still be empty then; without this the next line
  // would go through a null pointer.
  if (!app.server) return;
  auto made = app.server->share_link(choice->path, std::chrono::seconds(choice->lifetime));
  if (!made) {
    dialogs::alert(dialogs(app), "Couldn't make a link", with_stop(made.error()), {"OK"});
    return;
  }
  // Copied before the dialog opens, because the dialog tells the user that the link is already on
  // the clipboard.
  copy_to_clipboard(app, made->link);
  reload_shares(app);
  app.update_keep_awake();
  app.rebuild_menu();
  // Refers into `made`, not into app.shares, so the reload above doesn't affect it. It stays valid
  // until this method returns.
  const remote::Share& s = made->share;
  // The time named is the whole lifetime, from creation to expiry, not what is left at the moment
  // the dialog is read.
  dialogs::alert(dialogs(app), "Link to \u201c" + s.name() + "\u201d copied",
                 "Paste it into a message to send it. For the next " + dialogs::time_left(s.created, s.expires) +
                     ", anyone with the link can download " +
                     (s.is_dir ? "the folder and everything in it" : "it") +
                     " straight from this computer, whenever it's awake with the drive plugged in. You can turn "
                     "the link off from the menu at any time.\n\nKelvarun doesn't keep a copy of the link, so send "
                     "it now (or make a new one later).",
                 {"OK"});
}

void MenuFlows::turn_off_share(App& app, const std::string& id, const std::string& name) {
  // The alert answers with the index of the pressed button: 0 is "Turn Off", and any other answer
  // leaves the share alone.
  if (dialogs::alert(dialogs(app), "Turn off the link to \u201c" + name + "\u201d?",
                     "Nobody can download with it any more, and downloads in progress stop now.",
                     {"Turn Off", "Cancel"}) != 0) {
    return;
  }
  // One text serves twice: as the title of revoke's alert and as the notice in the menu.
  const std::string done = "Link to \u201c" + name + "\u201d turned off";
  revoke(app, dialogs(app), id, "Kelvarun: couldn't turn off the link: ", done);
  reload_shares(app);
  app.update_keep_awake();
  app.show_notice(done);
}

// Gets the inviting account first, then the item and addresses, then makes the share, and only
// then sends the e-mails. The share exists by the time send_invitations runs, so a failed e-mail
// doesn't undo it; invited then hands the user the link to send by hand.
void MenuFlows::share_with_people(App& app) {
  auto account = account_for_inviting(app);
  if (!account) return;
  auto choice = dialogs::choose_item_to_share_with_people(dialogs(app), start_folder(app), unshareable(app));
  if (!choice) return;
  auto parsed = dialogs::parse_emails(choice->emails);
  // The parser returns either a text, which is the error to show, or the list of addresses.
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    dialogs::alert(dialogs(app), "Couldn't share", *error, {"OK"});
    return;
  }
  const auto& addresses = std::get<std::vector<std::string>>(parsed);
  // Stays none when no end was chosen, which gives access until the person is removed.
  std::optional<uint64_t> until;
  if (choice->until) {
    const uint64_t now = app.clock().unix_seconds();
    // The panel gives a length of time and the server wants a moment, both in seconds. With now at
    // 1000 and a choice of 600, access ends at 1600. The comparison is made by subtracting first,
    // as now + *choice->until could wrap round to a moment long past; a sum too large becomes the
    // largest value instead.
    until = *choice->until > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max()
                                                                         : now + *choice->until;
  }
  std::vector<remote::Person> people;
  for (const auto& a : addresses) people.push_back(remote::Person{a, until});
  start_share_links(app, true);
  if (!app.server) return;
  auto made = app.server->share_with_people(choice->path, people);
  if (!made) {
    dialogs::alert(dialogs(app), "Couldn't share", with_stop(made.error()), {"OK"});
    return;
  }
  reload_shares(app);
  app.update_keep_awake();
  app.rebuild_menu();
  send_invitations(app, *account, made->share, made->link, addresses);
}

// Extends a share that already exists, so there is no item to choose. The new people get no end
// date, as the dialog text promises.
void MenuFlows::add_people(App& app, const std::string& id, const std::string& name) {
  auto account = account_for_inviting(app);
  if (!account) return;
  auto typed = dialogs::ask_text(dialogs(app), "Share \u201c" + truncate(name, 60) + "\u201d with more people",
                                 "Type their email addresses, separated by commas. They keep access until you remove "
                                 "them.",
                                 "Email addresses", "Share");
  if (!typed) return;
  auto parsed = dialogs::parse_emails(*typed);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    dialogs::alert(dialogs(app), "Couldn't share", *error, {"OK"});
    return;
  }
  const auto& addresses = std::get<std::vector<std::string>>(parsed);
  if (!app.server) return;
  std::vector<remote::Person> people;
  for (const auto& a : addresses) people.push_back(remote::Person{a, std::nullopt});
  auto changed = app.server->add_people_to(id, people);
  // Folds two steps into one result: a failed add passes its error on, and the link is asked for
  // only after a successful add. A good link therefore means that `changed` holds a share too,
  // which the dereference further down relies on.
  Result<std::string> link = changed ? app.server->people_link(id) : Result<std::string>(changed.error());
  if (!link) {
    dialogs::alert(dialogs(app), "Couldn't share", with_stop(link.error()), {"OK"});
    return;
  }
  reload_shares(app);
  app.rebuild_menu();
  send_invitations(app, *account, *changed, *link, addresses);
}

// Answers a request for access. The address is shown whole in the question, unlike the shortened
// ones in notices, because the owner has to compare it letter by letter.
void MenuFlows::allow_access(App& app, const std::string& id, const std::string& email) {
  const remote::Share* listed = find_share(app, id);
  // Copied and shortened before the dialog. A share that is no longer listed gives an empty name,
  // and the question is still asked.
  std::string name = listed ? truncate(listed->name(), 60) : std::string();
  size_t answer = dialogs::alert(
      dialogs(app), "Allow " + email + " to download \u201c" + name + "\u201d?",
      "Only this exact address gets access:\n\n" + email +
          "\n\nCheck it's the person you expect: a look-alike address is a different person. They get an email with "
          "the link, and keep access until you remove them.",
      {"Allow", "Cancel"});
  if (answer != 0 || !app.server) return;
  auto changed = app.server->add_people_to(id, {remote::Person{email, std::nullopt}});
  Result<std::string> link = changed ? app.server->people_link(id) : Result<std::string>(changed.error());
  // Reloaded before the result is looked at: the person may have been added even though fetching
  // the link failed, and the list has to show that.
  reload_shares(app);
  if (!link) {
    dialogs::alert(dialogs(app), "Couldn't allow access", with_stop(link.error()), {"OK"});
    return;
  }
  // Invitations go out through an account that has an e-mail address. Without one the access
  // stands, but the owner sees only a notice and no e-mail is sent.
  if (app.account && app.account->email) {
    send_invitations(app, *app.account, *changed, *link, {email});
  } else {
    app.show_notice("Shared with " + truncate(email, 40));
  }
}

void MenuFlows::ignore_request(App& app, const std::string& id, const std::string& email) {
  if (app.server) {
    if (auto ignored = app.server->ignore_request(id, email); !ignored) {
      app.print("Kelvarun: couldn't ignore the request: " + ignored.error().to_string());
    }
  }
  // Done whether or not the server took the change, so that the menu shows the requests as the
  // server now holds them.
  reload_shares(app);
  app.rebuild_menu();
}

void MenuFlows::remove_person(App& app, const std::string& id, const std::string& email, const std::string& name) {
  if (dialogs::alert(dialogs(app), "Remove " + truncate(email, 60) + " from \u201c" + truncate(name, 60) + "\u201d?",
                     "They can't download it any more, and a download in progress stops now.",
                     {"Remove", "Cancel"}) != 0) {
    return;
  }
  if (app.server) {
    if (auto removed = app.server->remove_person_from(id, email); !removed) {
      app.print("Kelvarun: couldn't remove access: " + removed.error().to_string());
    }
  }
  reload_shares(app);
  app.show_notice("Removed " + truncate(email, 40));
}

void MenuFlows::copy_people_link(App& app, const std::string& id) {
  // Sharing is started first, since the link is asked of the running server and not taken from
  // app.shares.
  start_share_links(app, true);
  if (!app.server) return;
  auto link = app.server->people_link(id);
  if (!link) {
    app.print("Kelvarun: couldn't copy the link: " + link.error().to_string());
    return;
  }
  copy_to_clipboard(app, *link);
  app.show_notice("Link copied. It only works for the people you shared with.");
}

void MenuFlows::stop_sharing(App& app, const std::string& id, const std::string& name) {
  if (dialogs::alert(dialogs(app), "Stop sharing \u201c" + truncate(name, 60) + "\u201d?",
                     "Nobody it was shared with can download it any more, and downloads in progress stop now.",
                     {"Stop Sharing", "Cancel"}) != 0) {
    return;
  }
  // Goes through the same revoke as a link share; only the texts differ. The alert's title allows
  // the name 60 characters, the notice 40.
  revoke(app, dialogs(app), id, "Kelvarun: couldn't stop sharing: ",
         "Stopped sharing \u201c" + truncate(name, 60) + "\u201d");
  reload_shares(app);
  app.update_keep_awake();
  app.show_notice("Stopped sharing \u201c" + truncate(name, 40) + "\u201d");
}

// Sends the e-mails in the background and returns at once. The outcome comes back as ev::Invited,
// with the name and link inside it, so invited can offer the link without looking the share up
// again.
void MenuFlows::send_invitations(App& app, const account::SavedAccount& account, const remote::Share& share,
                                 const std::string& link, const std::vector<std::string>& emails) {
  app.show_notice("Emailing " + people_count(emails.size()) + "\u2026");
  // The lambda captures nothing, and everything it needs is a parameter taken by value. Those
  // copies live in the coroutine's frame until it ends, whereas captures would go with the lambda
  // object when this method returns. It must not be given a reference to the App.
  auto task = [](EventProxy proxy, kv::account::ClientOptions options, account::SavedAccount account, std::string id,
                 std::string name, std::string link, std::vector<std::string> emails) -> asio::awaitable<void> {
    auto client = kv::account::AccountClient::create(account.service, options);
    if (!client) {
      proxy.post(ev::Invited{name, link, Error(client.error().to_string())});
      co_return;
    }
    kv::account::Session session{account.token, account.account};
    auto op = client->invite_to_share(session, id, name, link, emails);
    auto outcome = co_await std::move(op);
    // Keeps only the text of the error, as the two early exits of this task do.
    if (!outcome) outcome = Error(outcome.error().to_string());
    proxy.post(ev::Invited{std::move(name), std::move(link), std::move(outcome)});
  };
  app.runtime->spawn(task(app.proxy, client_options(app), account, share.id, share.name(), link, emails));
}

void MenuFlows::invited(App& app, const std::string& full_name, const std::string& link,
                        const Result<kv::account::InviteOutcome>& result) {
  const std::string name = truncate(full_name, 60);
  // A full success needs both a result and an empty list of failures. If two e-mails went out and
  // one failed, the alert below appears and names just the failed address.
  if (result && result->failed.empty()) {
    std::string to = result->sent.size() == 1 ? truncate(result->sent[0], 40)
                                               : std::to_string(result->sent.size()) + " people";
    app.show_notice("Shared \u201c" + name + "\u201d with " + to);
    return;
  }
  std::string detail;
  if (!result) {
    detail = result.error().to_string();
  } else {
    std::string failed;
    // The separator goes in front of each address but the first, so failures a and b read "a, b".
    for (const auto& a : result->failed) failed += (failed.empty() ? "" : ", ") + a;
    detail = "The email couldn't be sent to " + failed + ".";
  }
  // Removes the "Emailing" notice before the alert opens, so the menu doesn't claim that sending
  // is still going on.
  app.notice.reset();
  app.rebuild_menu();
  copy_to_clipboard(app, link);
  dialogs::alert(dialogs(app), "\u201c" + name + "\u201d is shared, but the email didn't go out",
                 detail +
                     "\n\nThe link is on the clipboard: send it to them yourself. It only works for the people you "
                     "shared with, after they sign in with their email.",
                 {"OK"});
}

// Allows one change of drive sharing at a time: a call made while another runs does nothing. The
// flag stays set until share_finished clears it, so the thread's event has to arrive for a further
// change to start.
void MenuFlows::start_share(App& app, const std::filesystem::path& path, const std::string& name, bool share) {
  if (app.sharing_busy) return;
  app.sharing_busy = true;
  // Set directly: the drive's name is shown whole, and the notice stays until the change ends.
  if (!app.notice) app.notice = Notice{};
  app.notice->text = share ? "Sharing " + name + "\u2026" : "Stopping sharing for " + name + "\u2026";
  app.rebuild_menu();
  // The std::thread constructor throws std::system_error when no thread can be started, and that
  // is all the handler covers. An exception leaving the thread's own function would end the
  // program instead.
  try {
    // The change can wait on a password prompt, so it runs on a thread of its own. The thread is
    // detached and gets copies, never the App itself; its way back is the posted event.
    std::thread([system = app.services().system, proxy = app.proxy, path, name, share] {
      Status done = system->change_sharing(path, name, share);
      // A dismissed password prompt isn't an error: it ends like a change that worked.
      std::optional<std::string> error;
      if (!done && !sharing::is_cancelled(done.error())) error = done.error().to_string();
      proxy.post(ev::ShareFinished{name, std::move(error)});
    }).detach();
  } catch (const std::system_error&) {
    app.print("failed to spawn thread");
    app.services().exit_process(1);
  }
}

void MenuFlows::share_finished(App& app, const std::string& name, const std::optional<std::string>& error) {
  app.sharing_busy = false;
  // No error stands for a change that worked and also for a dismissed password prompt. Both simply
  // take the notice away.
  if (!error) {
    app.notice.reset();
  } else {
    app.print("Kelvarun: couldn't change sharing for " + name + ": " + *error);
    // The notice may have been cleared while the change ran, so a new one is made when needed.
    if (!app.notice) app.notice = Notice{};
    // Whole: the menu gives a long notice as many lines as it takes.
    app.notice->text = without_error_numbers("Couldn't change sharing for " + name + ": " + *error);
  }
  app.refresh(true);
}

}  // namespace kv::shell

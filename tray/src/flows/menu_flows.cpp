/*
 * Turns the App's state into a status menu and carries out what is chosen on it. build_menu keeps
 * the action of each enabled item under its id in actions_; handle_menu looks a chosen id up there
 * and passes a copy to perform, which sends each kind of action to its flow. The callbacks
 * build_menu puts in app.menu_actions reach perform directly, by the same ids. handle_event is the
 * matching dispatcher for posted events. Whoever made a choice through handle_menu is answered
 * once: before perform for most ids, or with the outcome for those hands_off names.
 */
#include "tray/src/flows/menu_flows.h"

#include <unistd.h>

#include "core/src/clock_wait.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/records.h"
#include "tray/src/icon/icon.h"
#include "tray/src/main/share_flows.h"

namespace kv::shell {

namespace {

// Joins lambdas into one callable, so that std::visit picks the one whose parameter matches the
// alternative held. An alternative that no lambda takes is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Returns true when the whole of `d` passed and false when stopped. The answer comes from
// stopped_, still under the lock, and not from how the wait ended, so a stop that lands right at
// the deadline counts as a stop.
bool Stopper::wait(Clock& clock, Clock::Duration d) {
  std::unique_lock lock(mu_);
  wait_until(clock, cv_, lock, clock.now() + d, [&] { return stopped_; });
  return !stopped_;
}

// The object has to be owned by a shared_ptr: build_menu's callbacks hold weak_from_this(), which
// would be empty otherwise, and choices made through them would do nothing.
std::shared_ptr<Flows> menu_flows(FlowOptions options) {
  if (!options.desktop) options.desktop = std::make_shared<platform::ui::HeadlessDesktop>();
  return std::make_shared<MenuFlows>(std::move(options));
}

// Covers an object dropped without stop_tasks. Either pointer may be null.
MenuFlows::~MenuFlows() {
  if (account_task_) account_task_->stop();
  if (sign_in_stopper_) sign_in_stopper_->stop();
}

platform::ui::Dialogs& MenuFlows::dialogs(App& app) {
  // Without a backend every dialog is dismissed at once: nothing may block unseen.
  static platform::ui::ScriptedDialogs none;
  // `none` is static, so the reference stays valid after the call; every App without a backend
  // shares it.
  return app.services().dialogs ? *app.services().dialogs : none;
}

// Gives the outcome of a hand-off to whoever chose it, on both paths, since handle_menu leaves
// these ids unanswered. `failed` is a phrase without a capital or full stop ("couldn't copy to the
// clipboard"): it is put before the cause in the log, and sentence() shapes the text for the
// notice.
void MenuFlows::handed_off(App& app, const Status& done, const std::string& failed) {
  if (!done) {
    // The user reads why in the desktop's plain words; the system's own go to the log.
    app.print("Kelvarun: " + done.error().context(failed).to_string());
    Error said = platform::ui::said_plainly(failed, done.error());
    app.show_notice(sentence(said.message()));
    app.answer_choice(said);
    return;
  }
  app.answer_choice(ok());
}

void MenuFlows::open_with_system(App& app, const std::string& target) {
  const std::filesystem::path path(target);
  // A path ending in a slash has an empty filename, so the whole target is named: "/media/usb"
  // gives "usb", "/media/usb/" gives "/media/usb/".
  const std::string name = path.filename().empty() ? target : path.filename().string();
  handed_off(app, desktop().open(target), "couldn't open \u201c" + name + "\u201d");
}

void MenuFlows::copy_to_clipboard(App& app, const std::string& text) {
  handed_off(app, desktop().copy(text), "couldn't copy to the clipboard");
}

// Works on a copy, so o_.account_client keeps the executor it was given. app.runtime must exist by
// the time this is called.
kv::account::ClientOptions MenuFlows::client_options(App& app) const {
  // The exchanges run on the runtime's blocking pool, so none outlives the runtime.
  kv::account::ClientOptions options = o_.account_client;
  options.blocking = app.runtime->blocking_pool().get_executor();
  return options;
}

// Builds the menu and replaces both ways into its actions, actions_ and app.menu_actions, so that
// they hold the same ids as the menu returned. An id found only in an earlier menu no longer leads
// anywhere.
platform::ui::Menu MenuFlows::build_menu(App& app) {
  app.menu_built = app.clock().now();
  app.shown_download_lines = download_lines(app);
  MenuContext ctx;
  ctx.now = app.clock().unix_seconds();
  ctx.started = app.started_at;
  // The callback may be unset, which counts as not starting at login.
  ctx.start_at_login = o_.autostart_enabled && o_.autostart_enabled();
  auto service = app.services().getenv("TARVOLK_ACCOUNT_SERVICE");
  ctx.offer_browser_sign_in = service && !service->empty();
  std::map<std::string, Action> actions;
  auto menu = build_status_menu(app, ctx, actions);
  app.menu_actions.clear();
  // A strong pointer here would keep this object alive for as long as the App holds the callbacks.
  // Each one also has its own copy of the action, because the next build replaces the map.
  std::weak_ptr<MenuFlows> self = weak_from_this();
  for (const auto& [id, action] : actions) {
    app.menu_actions[id] = [self, action = action](App& a) {
      if (auto flows = self.lock()) flows->perform(a, action);
    };
  }
  // Moved only after the loop, which still reads from `actions`.
  actions_ = std::move(actions);
  return menu;
}

// Returns true only for Quit. An id without an action in the current menu, such as that of a
// disabled item or a plain line of text, does nothing and gives false.
bool MenuFlows::handle_menu(App& app, const std::string& id) {
  auto it = actions_.find(id);
  if (it == actions_.end()) return false;
  Action action = it->second;  // the menu may be rebuilt by what follows
  // Whoever chose it from outside waits for a hand-off's outcome; for any other choice it
  // is enough that it was taken (it may wait on a dialog).
  if (!hands_off(it->first)) app.answer_choice(ok());
  perform(app, action);
  return std::holds_alternative<act::Quit>(action);
}

// There is no catch-all lambda, so a new kind of Action doesn't compile until it is handled here.
// Handlers get references into `action`, and several rebuild the menu, so the caller must pass one
// that doesn't live in actions_.
void MenuFlows::perform(App& app, const Action& action) {
  std::visit(
      Overloaded{
          [&](const act::OpenLibrary&) { app.proxy.post(ev::Library{}); },
          [&](const act::OpenPath& a) { open_with_system(app, a.path.string()); },
          [&](const act::ShareOnHomeNetwork& a) { start_share(app, a.path, a.name, a.share); },
          [&](const act::CopyText& a) { copy_to_clipboard(app, a.text); },
          [&](const act::AddDevice&) { add_device(app); },
          [&](const act::AllowBackup& a) {
            // a.allowed is the state to set, not a flip, so choosing the same item twice ends in
            // the same state. The refresh below runs after a refusal too.
            if (app.server) {
              if (auto changed = app.server->set_backup_allowed(a.key, a.allowed); !changed) {
                app.print("Kelvarun: couldn't change backup permission: " + changed.error().to_string());
              }
            }
            app.refresh(true);
          },
          [&](const act::RemoveDevice& a) { remove_device(app, a.key, a.name); },
          [&](const act::ConnectComputer&) { connect_computer(app); },
          [&](const act::SignIn&) { sign_in(app); },
          [&](const act::SignOut&) { sign_out(app); },
          [&](const act::Reconnect& a) { reconnect(app, a.key); },
          [&](const act::RemoveComputer& a) { remove_computer(app, a.key); },
          [&](const act::ToggleKeepAwake&) {
            // The setting saved is the one shown, on what the file holds now; a refused save
            // changes nothing, and is the answer.
            const bool wanted = !app.settings.keep_awake_while_sharing;
            // Without a config folder `saved` holds that error, so it takes the same path as a
            // save that fails.
            auto dir = config_dir(app);
            auto saved = dir ? settings::Settings::change_in(
                                   *dir, [&](settings::Settings& s) { s.keep_awake_while_sharing = wanted; })
                             : Result<settings::Settings>(settings::no_config_folder());
            if (saved) {
              // Replaces all the settings, not just this one, with what change_in returned.
              app.settings = std::move(*saved);
              app.answer_choice(ok());
            } else {
              const Error refused = saved.error().context("couldn't save settings");
              app.print("Kelvarun: " + refused.to_string());
              app.answer_choice(refused);
            }
            // After a refused save app.settings still holds the old value, and that is what the
            // rebuilt menu shows.
            app.update_keep_awake();
            app.rebuild_menu();
          },
          [&](const act::ToggleStartAtLogin&) {
            // Asked again now, not taken from the menu: if the entry was removed since the menu
            // was built, `enabled` is false and this choice adds it back.
            bool enabled = o_.autostart_enabled && o_.autostart_enabled();
            Status changed = o_.set_autostart ? o_.set_autostart(!enabled)
                                              : Status(Error("start at login isn't reachable here"));
            if (!changed) app.print("Kelvarun: couldn't change start at login: " + changed.error().to_string());
            app.rebuild_menu();
          },
          [&](const act::UpdateIndex&) { app.update_index(); },
          [&](const act::Refresh&) { app.refresh(true); },
          [&](const act::Quit&) { app.shut_down(); },
          [&](const act::NewShareLink&) { new_share_link(app); },
          [&](const act::TurnOffShare& a) { turn_off_share(app, a.id, a.name); },
          [&](const act::SignInWithEmail&) { sign_in_with_email(app); },
          [&](const act::ShareWithPeople&) { share_with_people(app); },
          [&](const act::AddPeople& a) { add_people(app, a.id, a.name); },
          [&](const act::RemovePerson& a) { remove_person(app, a.id, a.email, a.name); },
          [&](const act::CopyPeopleLink& a) { copy_people_link(app, a.id); },
          [&](const act::StopSharing& a) { stop_sharing(app, a.id, a.name); },
          [&](const act::AllowAccess& a) { allow_access(app, a.id, a.email); },
          [&](const act::IgnoreRequest& a) { ignore_request(app, a.id, a.email); },
          [&](const act::OpenShareLink&) { open_text(app, desktop().paste(), true); },
          [&](const act::SignOutOfDownloads&) { sign_out_of_downloads(app); },
          [&](const act::Reveal& a) {
            handed_off(app, desktop().reveal(a.path),
                       "couldn't show \u201c" + a.path.filename().string() + "\u201d in Files");
          },
          [&](const act::StopDownload& a) { stop_download(app, a.id); },
          [&](const act::RemoveDownload& a) { remove_download(app, a.id); },
          [&](const act::DismissSetAside& a) {
            // Takes the entry off the list only; the file at kept_as is not touched.
            std::erase_if(app.set_aside, [&](const kv::fs::SetAside& s) { return s.kept_as == a.kept_as; });
            app.rebuild_menu();
          },
          [&](const act::AllowUnlistedDevices&) {
            if (app.server) {
              // A refusal is shown as a notice as well as logged, unlike one for the backup
              // permission above.
              if (auto allowed = app.server->allow_unlisted_devices(); !allowed) {
                app.print("Kelvarun: " + allowed.error().to_string());
                app.show_notice(sentence(allowed.error().message()));
              }
            }
            app.rebuild_menu();
          },
          [&](const act::SaveDownloadAgain& a) { save_download_again(app, a.id); },
      },
      action);
}

// Handlers take the event by non-const reference and move results out of it, so it must not be
// read afterwards. The last lambda ignores every event not named here, so a new kind of event
// compiles without a handler; a lambda naming the exact type is preferred to it.
void MenuFlows::handle_event(App& app, UserEvent&& event) {
  std::visit(Overloaded{
                 [&](ev::ShareFinished& e) { share_finished(app, e.drive, e.error); },
                 [&](ev::PairedWith& e) { paired_with(app, std::move(e.result)); },
                 [&](ev::Invited& e) { invited(app, e.name, e.link, e.result); },
                 [&](ev::Mounted& e) { mounted(app, std::move(e)); },
                 [&](ev::ShareOffered& e) { share_offered(app, e.offer.ticket, e.outcome); },
                 [&](ev::EmailShareOffered& e) { email_share_offered(app, e.offer.ticket, e.email, e.outcome); },
                 [&](ev::AccessAsked& e) { access_asked(app, e.error); },
                 [&](ev::SigninCode& e) { signin_code(app, e.code); },
                 [&](ev::SignedIn& e) { signed_in(app, std::move(e.result)); },
                 [&](ev::EmailCodeSent& e) { email_code_sent(app, std::move(e)); },
                 [&](ev::AskForEmailCode& e) { ask_for_email_code(app, std::move(e.attempt), std::move(e.message)); },
                 [&](ev::AccountComputersChanged& e) { account_computers_changed(app, std::move(e.computers)); },
                 [&](ev::CertificateRenewed& e) { certificate_renewed(app, e); },
                 [&](ev::DownloadSignedIn& e) { download_signed_in(app, e.offer.ticket, std::move(e.sign_in)); },
                 [&](ev::DownloadStatus& e) { download_status(app, e.id, std::move(e.state)); },
                 [&](ev::DownloadEnded& e) { download_ended(app, e.id, std::move(e.result), e.kept); },
                 [&](auto&) {},
             },
             event.v);
}

// One line per download, in the order of app.downloads: the same text build_status_menu gives
// their submenus.
std::vector<std::string> MenuFlows::download_lines(const App& app) {
  std::vector<std::string> lines;
  for (const auto& d : app.downloads) lines.push_back(d.line());
  return lines;
}

std::optional<account::SavedAccount> MenuFlows::load_account(const std::filesystem::path& dir) {
  return account::load(dir);
}

std::optional<account::DownloadSignIn> MenuFlows::load_download_sign_in(const std::filesystem::path& dir) {
  return account::load_download_sign_in(dir);
}

std::vector<links::SavedDownload> MenuFlows::load_downloads(const std::filesystem::path& dir) {
  std::vector<links::SavedDownload> out;
  auto read = links::read(dir);
  // Set before the early return, so that an empty list from a failed read can be told from one
  // that was really empty.
  downloads_read_ = read.ok();
  if (!read) return out;
  for (auto& s : *read) out.push_back({std::move(s.link), std::move(s.name)});
  return out;
}

// The `shell::` is needed: the bare name would find this member, which would call itself without
// end.
void MenuFlows::start_share_links(App& app, bool wait) { shell::start_share_links(app, wait); }

platform::ui::Icon MenuFlows::icon() { return icon::folder(); }

// An invite picture never outlives the run: its pairing code lives only in memory, so
// one found at start was left by a run that ended before it could remove it.
void MenuFlows::starting(App& app) { remove_invite_picture(app); }

void MenuFlows::refreshed(App& app) { forget_invite_picture(app); }

// The first external drive in the order of app.drives, or nothing when there is none.
std::optional<std::filesystem::path> MenuFlows::start_folder(const App& app) const {
  for (const auto& d : app.drives)
    if (d.external) return d.mount_point;
  return std::nullopt;
}

// Gives the account only when it has an email address. In the other cases the user is told why and
// the caller gets nothing, even when sign-in is started from here, so the caller must stop there.
std::optional<account::SavedAccount> MenuFlows::account_for_inviting(App& app) {
  const std::string title = "Sign in with your email to share with people";
  const std::string why = "The email they get says who shared it, so sharing with people needs an account with an "
                          "email address.";
  if (app.account && app.account->email) return app.account;
  // Signed in without an email address: the account has to be signed out first, so this only
  // explains and offers no sign-in button.
  if (app.account) {
    dialogs::alert(dialogs(app), title, why + " Sign out, then sign in with your email.", {"OK"});
    return std::nullopt;
  }
  // The alert returns the index of the button chosen, so 0 is "Sign In with Email…"; any other
  // result leaves things as they are.
  if (dialogs::alert(dialogs(app), title, why, {"Sign In with Email\u2026", "Cancel"}) == 0) sign_in_with_email(app);
  return std::nullopt;
}

// The pointers are kept, so the destructor calls stop() on the same objects again, and stop() has
// to allow that. Removing the picture here covers an orderly end; starting() covers a run that
// never got this far.
void MenuFlows::stop_tasks(App& app) {
  if (account_task_) account_task_->stop();
  if (sign_in_stopper_) sign_in_stopper_->stop();
  remove_invite_picture(app);
}

}  // namespace kv::shell

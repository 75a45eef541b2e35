// The account: browser and e-mail sign-in, activation with certificate renewal and the
// account's computers, sign-out, and the e-mail sign-in that opens people shares.
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "account/src/email.h"
#include "core/src/unicode.h"
#include "remote/src/known_addrs.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu_flows.h"
#include "tray/src/flows/records.h"

namespace kv::shell {

using namespace std::chrono_literals;
using kv::account::AccountClient;
using kv::account::Session;

namespace {

// Counted on the job's clock from the moment the sign-in page is opened. browser_steps looks at
// the deadline only after a poll that isn't done yet, so a sign-in finished just before the limit
// is still taken.
constexpr auto kSignInWait = 600s;
constexpr auto kPollEvery = 2s;
constexpr auto kAccountPass = 300s;
// Compared with the certificate's remaining seconds: 7.5 × 86,400 = 648,000. At one pass every 300
// s that leaves about 2,160 passes to retry a failing renewal before the certificate runs out.
constexpr uint64_t kRenewBefore = 648'000;  // 7.5 days
constexpr const char* kServerKey = "server.key";
constexpr const char* kNoEmail = "That isn't an email address. Type the address to sign in with.";

// Waits `d` on the clock on a blocking thread; false when stopped first.
asio::awaitable<bool> pause(asio::thread_pool& pool, Clock& clock, std::shared_ptr<Stopper> stopper, Clock::Duration d) {
  co_await asio::post(pool, asio::use_awaitable);
  co_return stopper->wait(clock, d);
}

// "AB-CD" for "ABCD": the halves of the code's bytes, an odd byte to the second.
std::string code_text(const std::string& code) { return code.substr(0, code.size() / 2) + "-" + code.substr(code.size() / 2); }

// The host of an https address (lower case), or none.
std::optional<std::string> https_host(const std::string& url, bool allow_http) {
  std::string scheme = unicode::to_lower(url.substr(0, url.find(':')));
  // Without "://" the text has no authority to read, so it gives none. Plain http counts only
  // where the caller allows it.
  if (url.find("://") == std::string::npos || (scheme != "https" && !(allow_http && scheme == "http"))) {
    return std::nullopt;
  }
  std::string rest = url.substr(url.find("://") + 3);
  // The authority ends at the first slash, question mark or hash, so a host followed directly by a
  // query is still cut at the right place.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before an '@' is user information, not the host, so an address with one is refused
  // rather than compared by the wrong part.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  // A bracketed IPv6 host is kept up to its bracket, because its own colons would otherwise end it
  // early: "[::1]:8443" gives "[::1]". Any other host ends at the colon before its port, so ports
  // take no part in check_page's comparison.
  std::string host = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                         : authority.substr(0, authority.find(':'));
  return unicode::to_lower(host);
}

// The page a sign-in opens must be the service's own, over https.
Status check_page(const std::string& url, const std::string& service) {
  // The page must be https, while the service's own address may be plain http: it is only read
  // here for its host. If either yields no host, the page is refused.
  auto page = https_host(url, false);
  auto own = https_host(service, true);
  if (!page || !own || *page != *own) {
    return Error("the account service sent a sign-in page that isn't its own (" + url + ")");
  }
  return ok();
}

std::string text_of(const Error& e) { return e.to_string(); }

// What the browser sign-in needs once sign_in has returned. The clock and the pool are plain
// pointers, so both must outlive the coroutine; the stopper is shared with MenuFlows, which keeps
// it in sign_in_stopper_.
struct SignInJob {
  EventProxy proxy;
  kv::account::ClientOptions options;
  std::shared_ptr<platform::ui::Desktop> desktop;
  std::array<uint8_t, 32> key{};
  std::string name;
  Clock* clock = nullptr;
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<Stopper> stopper;
};

// Runs the sign-in in order: start it, show the code, check and open the page, poll until the
// service reports it done, then register this computer for its certificate. Any failure is
// returned as the error, for browser_sign_in to post.
asio::awaitable<Result<account::SavedAccount>> browser_steps(SignInJob job) {
  std::string base = account::service_url();
  auto client = AccountClient::create(base, job.options);
  if (!client) co_return client.error();
  auto start_op = client->start_sign_in();
  auto started = co_await std::move(start_op);
  if (!started) co_return started.error();
  // Posted before the page opens, so the code to compare is already on its way to the menu when
  // the browser comes up.
  job.proxy.post(ev::SigninCode{code_text(started->code)});
  // Has to come before open(), which would hand whatever address the service sent to the desktop.
  if (auto checked = check_page(started->url, client->base()); !checked) co_return checked.error();
  if (auto opened = job.desktop->open(started->url); !opened) {
    co_return opened.error().context("couldn't open the sign-in page");
  }
  auto deadline = job.clock->now() + kSignInWait;
  std::optional<Session> session;
  while (!session) {
    auto poll_op = client->poll_sign_in(started->secret);
    auto polled = co_await std::move(poll_op);
    if (!polled) co_return polled.error();
    if (polled->done()) {
      session = polled->session;
      break;
    }
    // With a 600 s limit and a 2 s pause, a poll answered at 599 s is followed by one more round;
    // the first unfinished answer at or after 600 s ends the sign-in.
    if (job.clock->now() >= deadline) co_return Error("sign-in timed out; try again");
    auto wait_op = pause(*job.pool, *job.clock, job.stopper, kPollEvery);
    if (!co_await std::move(wait_op)) co_return Error("cancelled");
  }
  auto register_op = client->register_device(*session, job.key, job.name, kv::account::DeviceKind::Computer, true);
  auto certificate = co_await std::move(register_op);
  if (!certificate) co_return certificate.error();
  // The empty second field is the email address: this way of signing in doesn't supply one, unlike
  // the emailed code, which fills it in.
  co_return account::SavedAccount{session->account, std::nullopt, session->token, base, *certificate};
}

// Success and failure both end in a SignedIn event, which matters because signed_in is what clears
// signing_in. The proxy is copied out first, since the job is moved into browser_steps.
asio::awaitable<void> browser_sign_in(SignInJob job) {
  auto proxy = job.proxy;
  auto steps = browser_steps(std::move(job));
  auto result = co_await std::move(steps);
  proxy.post(ev::SignedIn{std::move(result)});
}

// The account task's own copies, apart from the clock and the pool, which must outlive it. Without
// a `key` the task skips renewal but still lists the computers. `own` is this computer's key, used
// to check the certificate and to leave this computer out of the list.
struct AccountJob {
  EventProxy proxy;
  kv::account::ClientOptions options;
  account::SavedAccount account;
  std::optional<std::array<uint8_t, 32>> key;
  kv::account::Trust trust;
  remote::EndpointKey own{};
  Clock* clock = nullptr;
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<Stopper> stopper;
  std::function<void(const std::string&)> print;
};

// Makes one pass at once and then one after each 300 s pause, until its stopper is stopped. A pass
// renews the certificate when needed and then lists the account's computers; errors are printed
// and the next pass tries again.
asio::awaitable<void> account_task(AccountJob job) {
  Session session{job.account.token, job.account.account};
  while (!job.stopper->stopped()) {
    auto client = AccountClient::create(job.account.service, job.options);
    if (!client) {
      job.print("Kelvarun: couldn't reach the account service: " + text_of(client.error()));
    } else {
      if (job.key) {
        auto checked = job.trust.check_peer(job.account.certificate, job.own, job.account.account);
        // A certificate that fails the check is renewed just like one that is running out. One
        // with 700,000 s left is kept; one with 600,000 s left is renewed.
        if (!checked || checked.value().remaining(*job.clock) < kRenewBefore) {
          auto renew_op = client->renew_certificate(session, *job.key);
          auto renewed = co_await std::move(renew_op);
          // The task may have been stopped while the request was under way, by a sign-out or by a
          // newer task; the answer is then dropped.
          if (job.stopper->stopped()) co_return;
          if (renewed) {
            // Updates the task's own copy, so the next pass judges the new certificate instead of
            // renewing the old one again. The app learns of it through the event, which names the
            // account so that certificate_renewed can discard a late one.
            job.account.certificate = *renewed;
            job.proxy.post(ev::CertificateRenewed{job.account.account, *renewed});
          } else {
            job.print("Kelvarun: couldn't renew the certificate: " + text_of(renewed.error()));
          }
        }
      }
      auto list_op = client->computers(session);
      auto listed = co_await std::move(list_op);
      if (job.stopper->stopped()) co_return;
      // An empty list is posted too, and makes account_computers_changed drop the account's
      // entries. A failed listing posts nothing, so the entries stay as they were.
      if (listed) {
        std::vector<kv::account::AccountComputer> others;
        for (auto& c : *listed)
          if (c.device != job.own) others.push_back(std::move(c));
        job.proxy.post(ev::AccountComputersChanged{std::move(others)});
      } else {
        job.print("Kelvarun: couldn't list the account's computers: " + text_of(listed.error()));
      }
    }
    auto wait_op = pause(*job.pool, *job.clock, job.stopper, kAccountPass);
    if (!co_await std::move(wait_op)) co_return;
  }
}

}  // namespace

// A sign-in made for downloads comes before the account's own; none when there is neither.
std::optional<account::DownloadSignIn> MenuFlows::download_identity(const App& app) const {
  if (app.download_sign_in) return app.download_sign_in;
  if (app.account) return account::download_sign_in_from(*app.account);
  return std::nullopt;
}

void MenuFlows::sign_in(App& app) {
  if (app.signing_in || app.account) return;
  auto dir = config_dir(app);
  if (!dir || !app.services().remote) return;
  // Loaded before any state changes, so a failure here leaves nothing to undo.
  auto key = app.services().remote->load_or_create_key(*dir / kServerKey);
  if (!key) {
    app.show_notice("Couldn't sign in: " + key.error().message());
    return;
  }
  // Stays set until signed_in clears it, and meanwhile turns away a second sign-in of either kind,
  // by browser or by email.
  app.signing_in = true;
  app.rebuild_menu();
  auto stopper = std::make_shared<Stopper>();
  // The job holds the same stopper: stopping it ends the pause between polls, and the sign-in then
  // fails as "cancelled".
  sign_in_stopper_ = stopper;
  app.runtime->spawn(browser_sign_in(SignInJob{app.proxy, client_options(app), o_.desktop, *key,
                                               app.services().system->computer_name(), &app.clock(),
                                               &app.runtime->blocking_pool(), stopper}));
}

void MenuFlows::signin_code(App& app, const std::string& code) {
  app.show_notice("Check that your browser shows the code " + code);
  app.shown_code = code;
  app.rebuild_menu();
}

// Where both ways of signing in to the account end, whether they worked or not. The waiting state
// is cleared first, so a failure leaves the user free to try again.
void MenuFlows::signed_in(App& app, Result<account::SavedAccount> result) {
  app.signing_in = false;
  app.shown_code.reset();
  if (!result) {
    std::string text = result.error().to_string();
    app.print("Kelvarun: couldn't sign in: " + text);
    app.show_notice("Couldn't sign in: " + text);
    return;
  }
  if (auto dir = config_dir(app)) {
    // A failed save is only printed: the sign-in still goes ahead for this run.
    if (auto saved = account::save(*dir, *result); !saved) {
      app.print("Kelvarun: couldn't remember the account: " + saved.error().to_string());
    }
  }
  bool serving = app.server != nullptr;
  activate_account(app, *result);
  app.move_relay_home(true);
  if (serving) {
    app.show_notice("Signed in. Your other computers will appear in your Kelvarun folder.");
  } else {
    // Without remote access the account waits for the next start.
    app.show_notice("Signed in. Your other computers appear once remote access runs again.");
  }
}

// Makes `saved` the current account: shares its certificate, tells the server and replaces the
// background task. It does nothing without a server, so app.account then stays empty.
void MenuFlows::activate_account(App& app, account::SavedAccount saved) {
  if (!app.server) return;
  {
    std::unique_lock lock(*app.certificate_lock);
    *app.certificate = saved.certificate;
  }
  // Set before tell_server_account(), which is passed no account and so has to find it in the app.
  app.account = saved;
  app.tell_server_account();
  // Starts again from the account devices already known, so these count as announced from the
  // outset.
  app.announced_devices.clear();
  for (const auto& [key, device] : app.devices)
    if (device.account) app.announced_devices.insert(key);
  std::optional<std::array<uint8_t, 32>> key;
  if (auto dir = config_dir(app); dir && app.services().remote) {
    if (auto loaded = app.services().remote->load_or_create_key(*dir / kServerKey)) key = *loaded;
  }
  // The earlier task has to stop first, or two would renew and list side by side. The new task
  // gets a stopper of its own, because the old one stays stopped.
  if (account_task_) account_task_->stop();
  account_task_ = std::make_shared<Stopper>();
  app.has_account_task = true;
  app.runtime->spawn(account_task(AccountJob{app.proxy, client_options(app), std::move(saved), key, *app.trust,
                                             app.server->endpoint_key(), &app.clock(), &app.runtime->blocking_pool(),
                                             account_task_, app.services().print}));
  app.rebuild_menu();
}

void MenuFlows::certificate_renewed(App& app, const ev::CertificateRenewed& renewed) {
  // A renewal that finishes after a sign-out or a switch belongs to an account that is
  // no longer this computer's: it must not replace the current certificate.
  if (!app.account || app.account->account != renewed.account) return;
  {
    // The certificate is kept twice: the shared copy, changed under its lock, and the one in
    // app.account, which is what gets saved. Both must change together.
    std::unique_lock lock(*app.certificate_lock);
    *app.certificate = renewed.token;
  }
  app.account->certificate = renewed.token;
  // If the write fails, the older certificate stays on disk while this run uses the new one.
  if (auto dir = config_dir(app)) (void)account::save(*dir, *app.account);
  app.tell_server_account();
}

// Gives true when the removal worked and shows nothing then. On failure it prints, shows a notice
// and answers the menu's choice with the error, so the caller only has to return.
bool MenuFlows::signed_out(App& app, const Status& removed, const std::string& failed) {
  if (removed) return true;
  const Error said = removed.error().context(failed);
  app.print("Kelvarun: " + said.to_string());
  app.show_notice(sentence(said.to_string()));
  app.answer_choice(said);
  return false;
}

void MenuFlows::sign_out(App& app) {
  if (!app.account) return;
  // The saved account goes first: if it can't be removed, nothing else is touched and the computer
  // stays signed in. Without a settings folder there is nothing to remove and the sign-out goes
  // on.
  if (auto dir = config_dir(app); dir && !signed_out(app, account::remove(*dir), "couldn't sign out")) return;
  // Kept after app.account is emptied, because its token and service address are still needed to
  // take this computer off the account.
  account::SavedAccount gone = std::move(*app.account);
  app.account.reset();
  if (account_task_) account_task_->stop();
  account_task_.reset();
  app.has_account_task = false;
  std::vector<p2p::EndpointId> gone_computers;
  for (auto it = app.computers.begin(); it != app.computers.end();) {
    // Computers paired by invite don't depend on the account and stay.
    if (!it->from_account) {
      ++it;
      continue;
    }
    // Has to come before erase(): it moves the running mount out of the entry and stops it in the
    // background.
    stop_mount_later(app, *it);
    gone_computers.push_back(p2p::EndpointId(it->saved.key));
    it = app.computers.erase(it);
  }
  // Their remembered addresses go too; forgetting writes a file, so not on this thread.
  if (app.known_addrs && !gone_computers.empty()) {
    // Inside this lambda `gone` is the list of endpoint ids, not the account of the same name
    // outside it.
    asio::post(app.runtime->blocking_pool(), [known = app.known_addrs, gone = std::move(gone_computers)] {
      for (const auto& peer : gone) known->forget(peer);
    });
  }
  app.tell_server_account();
  if (app.server) {
    // Everything comes in as a parameter, because a coroutine's frame keeps its parameters but not
    // a lambda's captures, and this lambda is destroyed long before the request ends. A failure is
    // only printed: the sign-out on this computer stands.
    auto remove = [](kv::account::ClientOptions options, account::SavedAccount a, remote::EndpointKey device,
                     std::function<void(const std::string&)> print) -> asio::awaitable<void> {
      auto client = AccountClient::create(a.service, options);
      if (!client) {
        print("Kelvarun: couldn't remove this computer from the account: " + text_of(client.error()));
        co_return;
      }
      Session session{a.token, a.account};
      auto op = client->remove_device(session, device);
      auto done = co_await std::move(op);
      if (!done) print("Kelvarun: couldn't remove this computer from the account: " + text_of(done.error()));
    };
    app.runtime->spawn(remove(client_options(app), gone, app.server->endpoint_key(), app.services().print));
  }
  app.announced_devices.clear();
  app.move_relay_home(false);
  app.show_notice("Signed out");
}

// Asks until the text is a usable address or the dialog is cancelled, which gives none. After a
// bad entry the explanation gives way to kNoEmail. The address returned is the normalized one, not
// the text as typed.
std::optional<std::string> MenuFlows::ask_for_email(App& app, const std::string& title, const std::string& message) {
  std::string shown = message;
  while (true) {
    auto typed = dialogs::ask_text(dialogs(app), title, shown, "name@example.com", "Send Code");
    if (!typed) return std::nullopt;
    if (auto address = email::normalize_email(*typed)) return address;
    shown = kNoEmail;
  }
}

void MenuFlows::sign_in_with_email(App& app) {
  if (app.signing_in || app.account) return;
  auto address = ask_for_email(app, "Sign in with your email",
                               "Kelvarun emails you a 6-digit code to sign in with. Your other computers sign in with "
                               "the same address, and see each other's drives.");
  if (!address) return;
  // Set only once an address is given, so a cancelled dialog leaves nothing to undo.
  app.signing_in = true;
  app.rebuild_menu();
  send_email_code(app, *address, std::nullopt);
}

// Works beside the account's sign-in: it neither checks nor sets signing_in. The ticket travels
// with the email attempt until download_signed_in opens it.
void MenuFlows::sign_in_to_download(App& app, remote::EmailShareTicket ticket, bool explained) {
  auto address = ask_for_email(
      app, "Sign in to download",
      explained ? "Type the address the invitation was sent to. Kelvarun emails it a 6-digit code."
                : "It's shared with an email address. Sign in with the address the invitation was sent to: Kelvarun "
                  "emails it a 6-digit code. Signing in only lets you download what's shared with that address.");
  if (!address) return;
  send_email_code(app, *address, std::move(ticket));
}

void MenuFlows::send_email_code(App& app, const std::string& address, std::optional<remote::EmailShareTicket> ticket) {
  auto task = [](EventProxy proxy, kv::account::ClientOptions options, std::string address,
                 std::optional<remote::EmailShareTicket> ticket) -> asio::awaitable<void> {
    // Whether a ticket came along decides the flow from here on: with one it is a download's
    // sign-in, without one the account's. It is noted before the ticket is moved away, and sent
    // separately because a failed result carries no ticket.
    bool for_download = ticket.has_value();
    auto client = AccountClient::create(account::service_url(), options);
    if (!client) {
      proxy.post(ev::EmailCodeSent{client.error(), for_download});
      co_return;
    }
    auto op = client->send_email_code(address);
    auto attempt = co_await std::move(op);
    if (!attempt) {
      proxy.post(ev::EmailCodeSent{attempt.error(), for_download});
      co_return;
    }
    proxy.post(ev::EmailCodeSent{account::EmailAttempt{address, *attempt, std::move(ticket)}, for_download});
  };
  app.runtime->spawn(task(app.proxy, client_options(app), address, std::move(ticket)));
}

void MenuFlows::email_code_sent(App& app, ev::EmailCodeSent&& event) {
  if (event.result) {
    ask_for_email_code(app, std::move(event.result.value()), std::nullopt);
    return;
  }
  if (!event.for_download) {
    signed_in(app, event.result.error());
    return;
  }
  // A download's sign-in failed: the account's own sign-in state is not this flow's.
  std::string text = event.result.error().to_string();
  app.print("Kelvarun: couldn't sign in: " + text);
  app.show_notice("Couldn't sign in: " + text);
}

// `note` is the reason the last code was refused; it replaces the first explanation when the
// question is asked again for the same attempt.
void MenuFlows::ask_for_email_code(App& app, account::EmailAttempt attempt, std::optional<std::string> note) {
  bool for_download = attempt.ticket.has_value();
  std::string message = note ? *note + "\n\nThe code was sent to " + attempt.email + "."
                             : "Kelvarun sent a 6-digit code to " + attempt.email + ". It works for 10 minutes.";
  auto code = dialogs::ask_text(dialogs(app), "Type the code from the email", message, "123456", "Sign In");
  if (!code) {
    // Cancelling the account's sign-in has to clear signing_in here, or sign_in and
    // sign_in_with_email would keep returning at once.
    if (!for_download) {
      app.signing_in = false;
      app.rebuild_menu();
    }
    return;
  }
  auto dir = config_dir(app);
  // Sends an error to the right end: a download's is only printed and shown, while the account's
  // goes through signed_in, which also clears signing_in.
  auto fail = [&](Error e) {
    if (for_download) {
      email_code_sent(app, ev::EmailCodeSent{std::move(e), true});
    } else {
      signed_in(app, std::move(e));
    }
  };
  if (!dir) return fail(Error("there's no settings folder"));
  std::optional<std::array<uint8_t, 32>> key;
  // Only the account's sign-in registers this computer, so only it needs the key. A download
  // leaves `key` empty, and the task returns before reading it.
  if (!for_download) {
    if (!app.services().remote) return fail(Error("remote access isn't part of this build"));
    auto loaded = app.services().remote->load_or_create_key(*dir / kServerKey);
    if (!loaded) return fail(Error(loaded.error().message()));
    key = *loaded;
  }
  auto task = [](EventProxy proxy, kv::account::ClientOptions options, account::EmailAttempt attempt,
                 std::optional<std::array<uint8_t, 32>> key, std::string code,
                 std::string name) -> asio::awaitable<void> {
    bool for_download = attempt.ticket.has_value();
    std::string base = account::service_url();
    auto client = AccountClient::create(base, options);
    if (!client) {
      proxy.post(ev::EmailCodeSent{client.error(), for_download});
      co_return;
    }
    auto verify_op = client->verify_email_code(attempt.attempt, code);
    auto verified = co_await std::move(verify_op);
    if (!verified) {
      std::string text = text_of(verified.error());
      // A mistyped code is told apart by the words of the error, so these must match the texts the
      // account client gives. The same attempt is then asked about again; any other error ends the
      // sign-in.
      if (text.find("isn't right") != std::string::npos || text.find("6 digits") != std::string::npos) {
        proxy.post(ev::AskForEmailCode{std::move(attempt), text});
      } else if (for_download) {
        proxy.post(ev::EmailCodeSent{verified.error(), true});
      } else {
        proxy.post(ev::SignedIn{verified.error()});
      }
      co_return;
    }
    if (for_download) {
      // A download stops here: no device is registered, no certificate is issued and the
      // computer's own account is left alone.
      proxy.post(ev::DownloadSignedIn{EmailOffer{*attempt.ticket},
                                      account::DownloadSignIn{verified->email, base, verified->token, verified->account}});
      co_return;
    }
    Session session = verified->session();
    auto register_op = client->register_device(session, *key, name, kv::account::DeviceKind::Computer, true);
    auto certificate = co_await std::move(register_op);
    if (!certificate) {
      proxy.post(ev::SignedIn{certificate.error()});
      co_return;
    }
    proxy.post(ev::SignedIn{account::SavedAccount{verified->account, verified->email, verified->token, base, *certificate}});
  };
  app.runtime->spawn(task(app.proxy, client_options(app), std::move(attempt), key, *code,
                          app.services().system->computer_name()));
}

void MenuFlows::download_signed_in(App& app, remote::EmailShareTicket ticket, account::DownloadSignIn sign_in) {
  if (auto dir = config_dir(app)) {
    if (auto saved = account::save_download_sign_in(*dir, sign_in); !saved) {
      app.print("Kelvarun: couldn't remember the sign-in: " + saved.error().to_string());
    }
  }
  // Set before open_email_link, so that download_identity already gives this sign-in when the
  // ticket is opened. If saving it failed above, it still holds for this run.
  app.download_sign_in = std::move(sign_in);
  app.rebuild_menu();
  open_email_link(app, std::move(ticket), true);
}

}  // namespace kv::shell

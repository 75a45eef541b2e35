// Sign-in by browser and by e-mail code, activation, renewal and sign-out, against the
// fake account service over TLS with a test CA, driven through the menu and dialogs.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/src/fs.h"
#include "platform/src/ui/main_thread_request.h"
#include "remote/src/known_addrs.h"
#include "tray/src/flows/records.h"
#include "tray/tests/service_flows.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

using platform::ui::Dialog;
using platform::ui::DialogAnswer;

// Stands for a user who fills in a dialog's text field and accepts it. Tests queue these in the
// order in which the dialogs come up.
DialogAnswer typed(std::string text) { return DialogAnswer{0, std::move(text), std::nullopt, 0}; }

// Masks off the file type, so a regular file of mode 0100600 gives 0600. A failed stat gives 0,
// which makes a comparison with 0600 fail.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the real flows against the fake service, with the test thread playing the main thread.
// SetUp points the program at the service before start_serving starts the flows; after that,
// events posted by other threads take effect only while the test pumps.
class AccountFlows : public ServiceFlowsShell {
 protected:
  void SetUp() override {
    ServiceFlowsShell::SetUp();
    env.set("TARVOLK_ACCOUNT_SERVICE", service->base);
    setvar("TARVOLK_ACCOUNT_SERVICE", service->base);
    env.set("TARVOLK_SERVICE_KEY", kv::account::key_text(service->service_pub));
    // No pending answers, so a sign-in can finish at its first poll; the time-out test raises
    // this.
    service->polls_before_done = 0;
    // The sign-in page is the service's own.
    service->on("/v1/signin/start", [this](const httplib::Request&, httplib::Response& res) {
      // The address begins with the service's own base, without which the program refuses to open
      // the page.
      res.set_content(json::compact({{"url", service->base + "/confirm?c=WXYZ1234"}, {"code", "WXYZ1234"},
                                     {"secret", "poll-secret"}}),
                      "application/json");
    });
  }
  // The tasks stop while app still exists, and the service goes last, so no task outlives what it
  // talks to. app is null when a test ended before starting the flows.
  void TearDown() override {
    if (app) real_flows->stop_tasks(*app);
    FlowsShell::TearDown();
    service.reset();
  }

  // Returns void because ASSERT_NE requires it; a failure there leaves this helper, not the
  // calling test. The test whose remote access fails to start calls start_flows directly, as it
  // has no server to give a key to.
  void start_serving() {
    start_flows();
    ASSERT_NE(remote->server, nullptr);
    remote->server->key = kv::account::public_key_of(remote->secret_key);
  }

  // Pumps events until `done` holds (real time, at most 10 s).
  template <class F>
  bool pump_while_not(F done) {
    // Measured on the real clock, since the service's replies arrive in real time whatever the
    // injected clock says. Running out of time only returns false, so the caller must assert the
    // result.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Keeps repeats, so that tests can count how often a path was asked for.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service->requests()) out.push_back(r.path);
    return out;
  }
  bool asked(const std::string& path) const {
    auto p = paths();
    return std::find(p.begin(), p.end(), path) != p.end();
  }

};

// One account's whole life in order: sign-in, mount, renewal, sign-out. Each stage builds on the
// state the one before it left.
TEST_F(AccountFlows, BrowserSignInSavesActivatesAndSignsOut) {
  start_serving();
  choose("Sign In with Apple\u2026");
  EXPECT_TRUE(app->signing_in);
  ASSERT_TRUE(pump_while_not([&] { return app->account.has_value(); })) << shown();
  EXPECT_FALSE(app->signing_in);
  // Compares the whole list, so a second opened page would fail too.
  EXPECT_EQ(desktop->requests(), std::vector<std::string>{"open " + service->base + "/confirm?c=WXYZ1234"});
  EXPECT_EQ(status_item->notice, "Signed in. Your other computers will appear in your Kelvarun folder.");
  EXPECT_TRUE(log->has("set on account true"));
  EXPECT_TRUE(log->has("server move_relay_home"));

  auto saved = account::load(dir);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->account, "acct-42");
  EXPECT_EQ(saved->email, std::nullopt);
  EXPECT_EQ(saved->service, service->base);
  EXPECT_EQ(mode_of(dir / "account.json"), 0600u);
  // With no address known, the key is left out of the file rather than written as null.
  EXPECT_EQ(fs::read_file(dir / "account.json")->find("\"email\""), std::string::npos);
  EXPECT_TRUE(log->has("server set_account acct-42 " + saved->certificate));
  EXPECT_NE(shown().find("+ Account: signed in"), std::string::npos) << shown();

  // The activation lists the account's computers; the one listed is mounted as one of the
  // account's, with this computer's certificate, not as a paired computer.
  // (The activation renews the service's short certificate first: the mount shows the
  // certificate current when it started.)
  ASSERT_TRUE(pump_while_not([&] {
    auto lines = log->lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("mount Attic in "); });
  }));
  EXPECT_TRUE(log->has("mount Attic in acct-42 with " + *app->certificate)) << json::compact(json::Json(log->lines()));
  // has() matches whole lines: the log does hold a line beginning with "mount Attic in", yet this
  // shorter one, the form without an account, must be absent.
  EXPECT_FALSE(log->has("mount Attic"));
  // U+2068 and U+2069 isolate the name's text direction, so a right-to-left name can't reorder the
  // rest of the row.
  EXPECT_NE(shown().find("+ \u2068Attic\u2069 \u2014 "), std::string::npos) << shown();
  // A renewal reaches the running mount's link, which reads the certificate per connect.
  handler->on_message(LoopMessage(UserEvent(ev::CertificateRenewed{"acct-42", "CERT-RENEWED"})));
  ASSERT_EQ(mounts->account_links.size(), 1u);
  {
    // The mount's link shares this certificate and may read it on another thread, hence the lock.
    // The block releases it before the sign-out below.
    std::shared_lock lock(mounts->account_links[0].certificate->mu);
    EXPECT_EQ(mounts->account_links[0].certificate->token, "CERT-RENEWED");
  }

  // The addresses remembered for the account's computer, beside those of another peer.
  app->known_addrs = std::make_shared<remote::KnownAddrs>(dir / remote::kKnownAddrsFile, std::vector<p2p::EndpointAddr>{});
  const auto attic = std::find_if(app->computers.begin(), app->computers.end(), [](const auto& c) { return c.from_account; });
  ASSERT_NE(attic, app->computers.end());
  // The random key stands for a peer outside the account, whose address must survive the sign-out.
  const p2p::EndpointId attic_id(attic->saved.key), other_id(p2p::SecretKey::generate().public_key());
  for (const auto& id : {attic_id, other_id})
    app->known_addrs->change(p2p::EndpointAddr{id, {"https://relay.test./"}, {}}, true);
  ASSERT_EQ(app->known_addrs->entries().size(), 2u);

  choose("Sign Out");
  // The account and its file are gone once choose returns; forgetting addresses and telling the
  // service happen in the background, so those checks pump.
  EXPECT_FALSE(app->account.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
  EXPECT_EQ(status_item->notice, "Signed out");
  EXPECT_TRUE(pump_while_not([&] { return app->known_addrs->entries().size() == 1; }));
  EXPECT_EQ(app->known_addrs->entries().front().id, other_id);
  // Read afresh from disk, to show that the removal was saved and not just made in memory.
  const auto on_disk = remote::known_addrs::read_file(dir / remote::kKnownAddrsFile);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk.front().id, other_id);
  EXPECT_TRUE(log->has("set on account false"));
  EXPECT_TRUE(log->has("server set_account none"));
  EXPECT_EQ(shown().find("Attic"), std::string::npos) << shown();
  EXPECT_TRUE(pump_while_not([&] { return asked("/v1/devices/remove"); }));
}

TEST_F(AccountFlows, BrowserSignInOpensOnlyTheServicesOwnHttpsPage) {
  // These differ from the service's page by host, by scheme, by a user name before the host, and
  // by not being a web address at all.
  const std::vector<std::string> pages = {"https://elsewhere.test/confirm", "http://127.0.0.1/confirm",
                                          "https://user@127.0.0.1/confirm", "file:///etc/passwd"};
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    service->on("/v1/signin/start", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(json::compact({{"url", page}, {"code", "AB12"}, {"secret", "s"}}), "application/json");
    });
    // The flows start in the first round only, so the log and request lists grow across rounds.
    // The error line names its page, while opened pages and polls must stay absent throughout.
    if (!app) start_serving();
    choose("Sign In with Apple\u2026");
    ASSERT_TRUE(pump_while_not([&] { return !app->signing_in; }));
    EXPECT_TRUE(desktop->requests().empty());
    EXPECT_TRUE(log->has("stderr Kelvarun: couldn't sign in: the account service sent a sign-in page that isn't its "
                         "own (" + page + ")"));
    EXPECT_FALSE(app->account.has_value());
    EXPECT_FALSE(asked("/v1/signin/poll"));
  }
}

TEST_F(AccountFlows, ASignInThatNeverEndsTimesOutAfterTenMinutes) {
  // Far more than can be used up: 600 s at one poll every 2 s is about 300.
  service->polls_before_done = 1'000'000;
  start_serving();
  // Read before the choice, so the time measured can't come out shorter than the sign-in's own
  // limit.
  auto started = clock->now();
  choose("Sign In with Apple\u2026");
  // Polls come every 2 s of the clock; move it until the sign-in gives up.
  while_time_runs([&] { pump_while_not([&] { return !app->signing_in; }); }, 1s, false);
  EXPECT_EQ(status_item->notice, "Couldn't sign in: sign-in timed out; try again");
  EXPECT_GE(clock->now() - started, 600s);
  auto all = paths();
  // The count depends on how real replies fall against the moved clock, so only two are required:
  // enough to show that a pending answer leads to another poll.
  EXPECT_GE(std::count(all.begin(), all.end(), std::string("/v1/signin/poll")), 2);
}

TEST_F(AccountFlows, EmailSignInRetriesAWrongCodeOnTheSameAttempt) {
  start_serving();
  dialogs->push(typed("not an address"));
  dialogs->push(typed("  Anna@example.com "));
  dialogs->push(typed("000000"));
  dialogs->push(typed("123456"));  // once the refused code comes back
  choose("Sign In with Email\u2026");
  EXPECT_TRUE(app->signing_in);
  ASSERT_TRUE(pump_while_not([&] { return app->account.has_value(); })) << status_item->notice.value_or("");

  auto shown_dialogs = dialogs->shown();
  ASSERT_EQ(shown_dialogs.size(), 4u);
  EXPECT_EQ(shown_dialogs[1].message, "That isn't an email address. Type the address to sign in with.");
  EXPECT_EQ(shown_dialogs[2].message, "Kelvarun sent a 6-digit code to anna@example.com. It works for 10 minutes.");
  EXPECT_EQ(shown_dialogs[3].message, "That code isn't right\n\nThe code was sent to anna@example.com.");
  EXPECT_EQ(shown_dialogs[3].buttons, (std::vector<std::string>{"Sign In", "Cancel"}));
  auto all = paths();
  // One start for four dialogs: the malformed address never reached the service, and the second
  // code was tried on the attempt already open.
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("/v1/email/start")), 1);
  EXPECT_EQ(app->account->email, "anna@example.com");
  EXPECT_EQ(account::load(dir)->email, "anna@example.com");
  EXPECT_NE(shown().find("+ Account: anna@example.com"), std::string::npos);
}

TEST_F(AccountFlows, CancellingTheCodeEndsTheAccountSignInButNotTheDownloadsOne) {
  start_serving();
  // The account path: cancelling the code dialog clears the sign-in.
  dialogs->push(typed("anna@example.com"));
  // One answer is queued for two dialogs, so the code dialog gets none, which counts as cancelling
  // it.
  choose("Sign In with Email\u2026");
  ASSERT_TRUE(pump_while_not([&] { return dialogs->shown().size() == 2; }));
  EXPECT_FALSE(app->signing_in);

  // A download's e-mail sign-in leaves a running account sign-in alone, also when it fails.
  app->signing_in = true;
  remote::EmailShareTicket ticket{"https://k/s#KVEMAIL1x", "x"};
  // The final true marks the attempt as a download's. Its code dialog again finds no queued answer
  // and is cancelled.
  handler->on_message(LoopMessage(UserEvent(ev::EmailCodeSent{account::EmailAttempt{"b@x.org", "a1", ticket}, true})));
  EXPECT_TRUE(app->signing_in);
  handler->on_message(LoopMessage(UserEvent(ev::EmailCodeSent{Error("That address can't sign in"), true})));
  EXPECT_TRUE(app->signing_in);
  EXPECT_EQ(status_item->notice, "Couldn't sign in: That address can't sign in");
}

TEST_F(AccountFlows, ALateRenewalForAnotherAccountIsDropped) {
  start_serving();
  account::SavedAccount mine{"acct-42", "anna@example.com", service->token, service->base, "CERT-A"};
  // Skips the sign-in, and activation alone writes no file, so the test saves the account itself.
  // The checks then cover both copies, in memory and on disk.
  real_flows->activate_account(*app, mine);
  ASSERT_TRUE(account::save(dir, mine).ok());
  // A renewal of an account signed out since, arriving late.
  handler->on_message(LoopMessage(UserEvent(ev::CertificateRenewed{"acct-old", "CERT-OLD"})));
  EXPECT_EQ(*app->certificate, "CERT-A");
  EXPECT_EQ(account::load(dir)->certificate, "CERT-A");
  // The matching account's renewal must still get through, which shows that the one above was
  // dropped for its account name.
  handler->on_message(LoopMessage(UserEvent(ev::CertificateRenewed{"acct-42", "CERT-B"})));
  EXPECT_EQ(*app->certificate, "CERT-B");
  EXPECT_EQ(account::load(dir)->certificate, "CERT-B");
}

// A sign-out whose saved sign-in stays signs nothing out: that file would sign this
// computer in again at the next start. The notice and standard error say why, naming the
// file, whoever chose it is answered so, and the sign-in stays.
TEST_F(AccountFlows, ASignOutWhoseFileStaysSaysSoAndSignsNothingOut) {
  start_serving();
  const account::SavedAccount mine{"acct-42", "anna@example.com", service->token, service->base, "CERT-A"};
  real_flows->activate_account(*app, mine);
  app->download_sign_in = account::download_sign_in_from(mine);
  // Both sign-ins are now active; the menu is rebuilt so that it offers both sign-outs.
  app->rebuild_menu();
  struct Case {
    std::string id, file, failed;
    std::function<bool()> signed_in;
  };
  const Case cases[] = {
      {"sign-out", "account.json", "couldn't sign out", [&] { return app->account.has_value(); }},
      {"sign-out-of-downloads", "share-sign-in.json", "couldn't sign out of downloads",
       [&] { return app->download_sign_in.has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A pipe in the file's place makes reading it fail, even for root. mkfifo also fails if the
    // path exists, which is why the account was activated but not saved.
    ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
    // Chosen from outside: its maker waits for how it went.
    Status told = ok();
    std::atomic<bool> answered{false};
    // ask_main_thread waits for an answer that only pumping gives, so it needs its own thread;
    // called on this one, it would block the loop it waits for.
    std::thread maker([&] {
      told = platform::ui::ask_main_thread(*clock, "the choice", [&](std::shared_ptr<platform::ui::MainThreadRequest> r) {
        return proxy().post(ev::Menu{c.id, std::move(r)});
      });
      // Set after told is written, so the pumping loop can't end before the result is there.
      answered = true;
    });
    while (!answered) {
      pump();
      std::this_thread::sleep_for(1ms);
    }
    // After the join, told can be read here without a lock.
    maker.join();
    // For the first case: "couldn't sign out: couldn't read account.json: it is a named pipe, not
    // a file".
    const std::string why = c.failed + ": couldn't read " + c.file + ": it is a named pipe, not a file";
    ASSERT_FALSE(told.ok());
    EXPECT_EQ(told.error().to_string(), why);
    EXPECT_TRUE(log->has("stderr Kelvarun: " + why));
    ASSERT_TRUE(status_item->notice);
    // rfind from position 0 tests the beginning only, which both cases share.
    EXPECT_EQ(status_item->notice->rfind("Couldn't sign out", 0), 0u) << *status_item->notice;
    EXPECT_NE(status_item->notice->find(c.file), std::string::npos) << *status_item->notice;
    EXPECT_TRUE(c.signed_in());
    // The same error as before shows that the pipe was neither removed nor replaced.
    EXPECT_EQ(fs::read_file(dir / c.file).error().to_string(), "it is a named pipe, not a file");
  }
}

TEST_F(AccountFlows, WithoutRemoteAccessTheNoticeSaysWhatHappened) {
  // Must be set before start_flows, which is when remote access is started.
  remote->start_fails = true;
  start_flows();
  // The finished sign-in is handed in directly, so no browser or service takes part. It must be
  // saved even though no server runs to use it.
  handler->on_message(LoopMessage(UserEvent(ev::SignedIn{account::SavedAccount{"acct-42", std::nullopt, "t", "https://s", "c"}})));
  EXPECT_TRUE(account::load(dir).has_value());
  EXPECT_EQ(status_item->notice, "Signed in. Your other computers appear once remote access runs again.");
}

}  // namespace
}  // namespace kv::shell::testing

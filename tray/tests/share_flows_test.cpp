// The sharing flows driven through the menu and its dialogs: link shares, people shares
// with their invitations (fake account service over TLS) and access requests, received
// links checked only once the user agreed, home-network sharing, and connecting to
// another computer by its invite.
#include <nlohmann/json.hpp>

#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"
#include "remote/src/ticket.h"
#include "tray/src/flows/records.h"
#include "tray/src/flows/share_tasks.h"
#include "tray/tests/service_flows.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

using platform::ui::Dialog;
using platform::ui::DialogAnswer;

// An answer that only presses a button; the fields after the first keep their defaults. In most
// dialogs here 0 agrees and 1 cancels, so a test that queues button(1) checks what happens when
// the user backs out.
DialogAnswer button(size_t n) { return DialogAnswer{n}; }
// An answer to a choosing panel: button 0 with the typed text, the chosen path and the selected
// row. In the share panels the row picks the lifetime: 0 is 24 hours, 1 is 7 days and 2 is 30
// days. The text holds the addresses when sharing with people.
DialogAnswer chosen(const std::filesystem::path& path, size_t row, std::string text = "") {
  return DialogAnswer{0, std::move(text), path, row};
}

// Stands in for a running download. Nothing works behind it, so abort has nothing to stop, and the
// "download ..." log line is the one trace that a task was started.
struct RecordedTask final : links::Task {
  void abort() override {}
};

// Fixture that runs the real flows but cuts off the network work of received links: downloads are
// logged and checks are collected, neither is carried out. A test therefore plays the result of a
// check itself by delivering ShareOffered or EmailShareOffered, and then looks at the dialog, the
// log and the notice.
class ShareFlows : public ServiceFlowsShell {
 protected:
  void SetUp() override {
    ServiceFlowsShell::SetUp();
    system->drives = {drive("Films", (dir / "films").string())};
    std::filesystem::create_directories(dir / "films" / "Trip");
    start_task = [this](FlowOptions::DownloadJob job) {
      std::string name = std::holds_alternative<remote::ShareTicket>(job.link) ? "link" : "people";
      log->add("download " + name + " " + job.id + (job.identity ? " as " + job.identity->email : ""));
      return std::make_shared<RecordedTask>();
    };
    // The job is kept, not run, so no outcome arrives unless the test delivers one. checks is
    // touched under checks_mu throughout, here and in the tests that look inside a job.
    check_task = [this](FlowOptions::CheckJob job) {
      std::lock_guard lock(checks_mu);
      checks.push_back(std::move(job));
    };
  }
  // The order matters: tasks are stopped while the app still exists, then the shell goes, and the
  // fake service goes last so that it outlives whatever might still be talking to it. The app is
  // missing when a test never started the flows, hence the check.
  void TearDown() override {
    if (app) real_flows->stop_tasks(*app);
    FlowsShell::TearDown();
    service.reset();
  }

  // The fake server is picked up after start_flows, and every test goes through here first.
  // Whatever the shell should find at its start, such as remote->initial_shares, has to be set
  // before this call.
  void start_sharing() {
    start_flows();
    server = remote->server;
    ASSERT_NE(server, nullptr);
  }
  // Signs in by writing the account straight into the app, with the fake service's own token and
  // base address so that invitations reach it. Passing nullopt gives an account without an email
  // address, which is a different case from no account at all.
  void sign_in_with_email(std::optional<std::string> email = "owner@example.org") {
    app->account = account::SavedAccount{service->account, email, service->token, service->base, "cert"};
  }
  // Hands the event to the handler directly on the test's thread, so its effects can be checked as
  // soon as this returns, without pumping.
  void deliver(UserEvent event) { handler->on_message(LoopMessage(std::move(event))); }
  void deliver_url(const std::string& url) { handler->on_message(LoopMessage(UrlOpen{{url}})); }
  // For results that come from background work: each pass pumps the loop and then compares the
  // whole notice. After 10 seconds it returns false and leaves the failing to the caller. A notice
  // that is replaced within a single pump is not seen.
  bool pump_until_notice(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (status_item->notice == text) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The reference points into shown_dialogs, which the next call overwrites, so it must not be
  // kept across calls. With no dialog shown yet it is an empty Dialog, and comparisons then fail
  // with a readable difference instead of reading past the end.
  const Dialog& last_dialog() {
    static Dialog none;
    shown_dialogs = dialogs->shown();
    return shown_dialogs.empty() ? none : shown_dialogs.back();
  }
  // Download tasks started so far (background threads may log in between).
  size_t downloads_started() const {
    // Counts over a copy of the whole log, which keeps growing during a test. Callers compare the
    // number before and after a step instead of expecting an absolute one.
    auto lines = log->lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("download ", 0) == 0; }));
  }
  size_t checks_made() {
    std::lock_guard lock(checks_mu);
    return checks.size();
  }

  std::shared_ptr<fakes::FakeServer> server;
  std::mutex checks_mu;
  std::vector<FlowOptions::CheckJob> checks;
  // Owns the copy that last_dialog returns a reference into.
  std::vector<Dialog> shown_dialogs;
};

TEST_F(ShareFlows, ALinkIsMadeCopiedAndExplainedForItsWholeLifetime) {
  start_sharing();
  struct Case {
    std::string item;
    // Row of the lifetime in the panel. The seconds below are what the server must be given for
    // it: 1 day is 86,400, 7 days are 604,800 and 30 days are 2,592,000.
    size_t row;
    uint64_t seconds;
    std::string words;
  };
  for (const Case& c : std::vector<Case>{
           {"Trip", 0, 86'400, "For the next 24 hours, anyone with the link can download the folder and everything in it"},
           {"clip.mov", 1, 604'800, "For the next 7 days, anyone with the link can download it straight from this computer"},
           {"clip.mov", 2, 2'592'000, "For the next 30 days, anyone with the link can download it straight"},
       }) {
    auto item = dir / "films" / c.item;
    // Two answers per round: the first goes to the panel, the second closes the alert saying that
    // the link was copied.
    dialogs->push(chosen(item, c.row));
    dialogs->push(button(0));
    choose("Share a Link\u2026");
    EXPECT_TRUE(log->has("server share link " + item.string() + " " + std::to_string(c.seconds))) << c.item;
    // rfind with position 0 can match only at the start, so this is a prefix check; the rest of
    // the link differs from share to share.
    EXPECT_EQ(desktop->paste().rfind("https://share.example/s#KVSHARE1", 0), 0u);
    EXPECT_EQ(last_dialog().title, "Link to \u201c" + c.item + "\u201d copied");
    EXPECT_NE(last_dialog().message.find(c.words), std::string::npos) << last_dialog().message;
  }
  // Index 0 is the very first panel, which has to open in the drive's folder before anything was
  // ever chosen.
  EXPECT_EQ(dialogs->shown()[0].start_folder, dir / "films");
  EXPECT_NE(shown().find("+ Trip \u2014 24 hours left\n  - On Films (off)\n  - Turn Off Link"), std::string::npos)
      << shown();
}

TEST_F(ShareFlows, TheShareEndpointStartsOnceAndGetsFiveSecondsToComeOnlineBeforeTheFirstLink) {
  start_sharing();
  for (const char* item : {"Trip", "clip.mov"}) {
    dialogs->push(chosen(dir / "films" / item, 0));
    dialogs->push(button(0));
    choose("Share a Link\u2026");
  }
  // Two links were made, so a count of 1 proves that the second one reused the running endpoint
  // and did not wait again.
  const auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "server start sharing"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "server sharing online wait 5000 ms"), 1);
  // at gives a line's position in the log, so the two comparisons fix the order: start, wait for
  // up to 5000 ms, then the first link.
  EXPECT_LT(log->at("server start sharing"), log->at("server sharing online wait 5000 ms"));
  EXPECT_LT(log->at("server sharing online wait 5000 ms"),
            log->at("server share link " + (dir / "films" / "Trip").string() + " 86400"));
}

TEST_F(ShareFlows, AMissedLinkSaysWhyAndACancelledPanelStartsNothing) {
  start_sharing();
  // No answer is queued, which the fake dialogs treat as a dismissal. The endpoint must not start
  // at this point, since it is needed only once an item was chosen.
  choose("Share a Link\u2026");  // the panel is dismissed
  EXPECT_FALSE(log->has("server start sharing"));

  // This error comes from making the share, not from the panel's own check, so the panel closes,
  // the endpoint starts, and the refusal arrives in an alert. The alert adds the full stop to the
  // server's words.
  server->share_error = "only files and folders on your external drives can be shared";
  dialogs->push(chosen("/etc/passwd", 1));
  choose("Share a Link\u2026");
  EXPECT_TRUE(log->has("server start sharing"));
  EXPECT_EQ(last_dialog().title, "Couldn't make a link");
  EXPECT_EQ(last_dialog().message, "only files and folders on your external drives can be shared.");
  EXPECT_TRUE(app->shares.empty());
}

// A panel takes nothing the server can't share: a drive's root chosen there is refused
// with the server's reason as a sentence, the panel stays open with it, and the item
// chosen next is shared. It used to close on the root and say why in an alert after.
TEST_F(ShareFlows, APanelRefusesAWholeDriveAndStaysOpenWithTheReason) {
  start_sharing();
  sign_in_with_email();
  {
    std::lock_guard lock(server->mu);
    // Maps a path to the reason it can't be shared. The panel asks about this before it accepts a
    // choice, unlike share_error, which is met only when the share is made.
    server->unshareable[dir / "films"] = "a whole drive can't be shared, only a file or folder on it";
  }
  struct Case {
    const char* panel;
    bool alert_after;  // the link's alert
  };
  // Both panels must refuse alike. They differ in what follows a success: the link panel shows an
  // alert that needs an answer, while sharing with people reports through the notice.
  for (const Case& c : {Case{"Share a Link\u2026", true}, Case{"Share with\u2026", false}}) {
    SCOPED_TRACE(c.panel);
    // The list of shown dialogs runs on over both rounds, so each round finds its own from this
    // offset.
    const size_t before = dialogs->shown().size();
    // The first answer picks the drive's root and the second a folder on it. Both carry an address
    // because the people panel needs one to get as far as sharing.
    dialogs->push(chosen(dir / "films", 1, "a@example.org"));
    dialogs->push(chosen(dir / "films" / "Trip", 1, "a@example.org"));
    if (c.alert_after) dialogs->push(button(0));
    choose(c.panel);
    // Nothing left in the queue shows that the panel came back for the second choice; had it
    // closed on the refusal, that answer would still be waiting.
    EXPECT_EQ(dialogs->left(), 0u);
    const auto shown = dialogs->shown();
    // The first showing has no refusal yet and the second carries the reason, turned into a
    // sentence with a capital and a full stop.
    ASSERT_GE(shown.size(), before + 2);
    EXPECT_EQ(shown[before].kind, Dialog::Kind::ChooseItem);
    EXPECT_EQ(shown[before].refused, "");
    EXPECT_EQ(shown[before + 1].kind, Dialog::Kind::ChooseItem);
    EXPECT_EQ(platform::ui::to_json(shown[before + 1])["refused"],
              "A whole drive can't be shared, only a file or folder on it.");
    // Held until the end of this pass, so it is free again before the next choose makes the flows
    // use the server.
    std::lock_guard lock(server->mu);
    ASSERT_FALSE(server->share_list.empty());
    EXPECT_EQ(server->share_list.back().path, (dir / "films" / "Trip").string());
  }
  for (const auto& d : dialogs->shown()) EXPECT_NE(d.title, "Couldn't make a link");
  std::lock_guard lock(server->mu);
  EXPECT_EQ(server->share_list.size(), 2u);
}

TEST_F(ShareFlows, TurningALinkOffAsksAndSaysSoEvenWhenItWasGoneAlready) {
  start_sharing();
  dialogs->push(chosen(dir / "films" / "clip.mov", 1));
  choose("Share a Link\u2026");
  // Backing out of the question must leave the link on: nothing is revoked and no notice appears.
  dialogs->push(button(1));
  choose("Turn Off Link");
  EXPECT_FALSE(log->has("server revoke s1"));
  EXPECT_EQ(status_item->notice, std::nullopt);

  dialogs->push(button(0));
  choose("Turn Off Link");
  EXPECT_TRUE(log->has("server revoke s1"));
  EXPECT_EQ(status_item->notice, "Link to \u201cclip.mov\u201d turned off");
  EXPECT_EQ(shown().find("Turn Off Link"), std::string::npos);

  // Gone behind the menu's back: the failure is printed, the notice still shown.
  dialogs->push(chosen(dir / "films" / "clip.mov", 1));
  choose("Share a Link\u2026");
  {
    std::lock_guard lock(server->mu);
    // Empties the server's list while the menu still shows the link, so the item can be chosen for
    // a share that no longer exists.
    server->share_list.clear();
  }
  dialogs->push(button(0));
  choose("Turn Off Link");
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't turn off the link: no such share"));
  EXPECT_EQ(status_item->notice, "Link to \u201cclip.mov\u201d turned off");
  // The question is still the last dialog, which proves that no failure alert came after it: the
  // link is off either way, so the owner has nothing to do.
  EXPECT_EQ(last_dialog().title, "Turn off the link to \u201cclip.mov\u201d?");

  // Off, but the store couldn't save it: the owner is told it is saved again later.
  dialogs->push(chosen(dir / "films" / "clip.mov", 1));
  choose("Share a Link\u2026");
  {
    std::lock_guard lock(server->mu);
    server->revoke_save_error = "No space left on device (os error 28)";
  }
  // One answer agrees to turn the link off, the other closes the alert about the failed save.
  dialogs->push(button(0));
  dialogs->push(button(0));
  choose("Turn Off Link");
  // The system's words reach the owner, its error number doesn't.
  const std::string told = "The link is off, but turning it off couldn't be saved; it is saved again later: No space "
                           "left on device.";
  EXPECT_EQ(last_dialog().title, "Link to \u201cclip.mov\u201d turned off");
  EXPECT_EQ(last_dialog().message, told);
  EXPECT_EQ(last_dialog().buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(status_item->notice, "Link to \u201cclip.mov\u201d turned off");
  EXPECT_EQ(shown().find("Turn Off Link"), std::string::npos);
}

TEST_F(ShareFlows, SharingWithPeopleNeedsAnEmailAccount) {
  start_sharing();
  // Nobody is signed in here, so the dialog offers to sign in; button 1 is its Cancel. Below, an
  // account without an address gets a plain message with OK, as signing in is not offered to it.
  dialogs->push(button(1));
  choose("Share with\u2026");
  EXPECT_EQ(last_dialog().buttons, (std::vector<std::string>{"Sign In with Email\u2026", "Cancel"}));
  sign_in_with_email(std::nullopt);
  choose("Share with\u2026");
  EXPECT_EQ(last_dialog().buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(dialogs->shown().size(), 2u);  // no panel was opened
  EXPECT_FALSE(log->has("server start sharing"));
}

TEST_F(ShareFlows, SharingWithPeopleGivesEveryoneTheSameEndAndEmailsThemOnce) {
  start_sharing();
  sign_in_with_email();
  // Every person's access ends at the same moment, worked out once from the shell's clock: row 1
  // gives now + 604,800. In the log line that number follows each address after an @.
  const uint64_t now = clock->unix_seconds();
  dialogs->push(chosen(dir / "films" / "Trip", 1, "a@example.org, B@example.org; a@example.org"));
  choose("Share with\u2026");
  const std::string until = std::to_string(now + 604'800);
  EXPECT_TRUE(log->has("server share with people " + (dir / "films" / "Trip").string() + " a@example.org@" + until +
                       " b@example.org@" + until));
  // This notice is there as soon as choose returns, while the request runs in the background; the
  // final one has to be waited for.
  EXPECT_EQ(status_item->notice, "Emailing 2 people\u2026");
  ASSERT_TRUE(pump_until_notice("Shared \u201cTrip\u201d with 2 people"));
  auto requests = service->requests();
  ASSERT_FALSE(requests.empty());
  auto body = nlohmann::json::parse(requests.back().body);
  EXPECT_EQ(body["emails"].dump(), R"(["a@example.org","b@example.org"])");
  EXPECT_EQ(body["item"], "Trip");
  EXPECT_NE(shown().find("+ Trip \u2014 shared with 2 people"), std::string::npos) << shown();

  // A bad address stops before anything is shared.
  dialogs->push(chosen(dir / "films" / "Trip", 0, "a@example.org, nobody"));
  choose("Share with\u2026");
  EXPECT_EQ(last_dialog().title, "Couldn't share");
  EXPECT_EQ(last_dialog().message, "\u201cnobody\u201d isn't an email address.");
}

TEST_F(ShareFlows, AnInvitationThatDidntGoOutLeavesTheLinkOnTheClipboard) {
  // The service accepts the request but delivers to one address of three. A partial failure counts
  // as the email not having gone out, and the dialog names just the two that failed.
  service->on("/v1/shares/invite", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"sent":["a@example.org"],"failed":["b@example.org","c@example.org"]})", "application/json");
  });
  start_sharing();
  sign_in_with_email();
  dialogs->push(chosen(dir / "films" / "Trip", 0, "a@example.org b@example.org c@example.org"));
  choose("Share with\u2026");
  EXPECT_EQ(status_item->notice, "Emailing 3 people\u2026");
  auto end = std::chrono::steady_clock::now() + 10s;
  // The panel was the first dialog, so the second is the alert that arrives with the service's
  // answer.
  while (dialogs->shown().size() < 2 && std::chrono::steady_clock::now() < end) {
    pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(last_dialog().title, "\u201cTrip\u201d is shared, but the email didn't go out");
  // The sentence has 59 characters and the two line breaks make 61, so the cut compares it whole
  // and leaves the text after it open.
  EXPECT_EQ(last_dialog().message.substr(0, 61), "The email couldn't be sent to b@example.org, c@example.org.\n\n");
  EXPECT_EQ(desktop->paste(), "https://share.example/s#KVEMAIL1s1");
  EXPECT_EQ(status_item->notice, std::nullopt);
  EXPECT_EQ(app->shares.size(), 1u);  // the share stays
}

TEST_F(ShareFlows, RequestsAndPeopleOfAShareAreManagedFromItsSubmenu) {
  remote->initial_shares = {remote::Share{.id = "s1", .path = "Trip", .people = true,
                                          .requests = {{"c@example.org", 1, false}, {"d@example.org", 1, true}},
                                          .drive = "Films", .people_list = {{"a@example.org", std::nullopt}}}};
  start_sharing();
  server->sharing_on = true;
  EXPECT_NE(shown().find("+ Trip \u2014 shared with a@example.org, 1 asking"), std::string::npos) << shown();

  // Allowing without an e-mail account grants access and says so.
  dialogs->push(button(0));
  choose("Allow");
  EXPECT_EQ(last_dialog().title, "Allow c@example.org to download \u201cTrip\u201d?");
  EXPECT_TRUE(log->has("server add c@example.org to s1"));
  EXPECT_EQ(status_item->notice, "Shared with c@example.org");
  EXPECT_EQ(shown().find("Asked for access:"), std::string::npos);

  choose("Copy Link");
  EXPECT_EQ(desktop->paste(), "https://share.example/s#KVEMAIL1s1");
  EXPECT_EQ(status_item->notice, "Link copied. It only works for the people you shared with.");

  dialogs->push(button(1));
  // The pointer leads into the current menu, which may be rebuilt once an event is handled. That
  // is why the item is looked up again for the second attempt instead of being reused.
  const auto* remove = platform::ui::find_item(status_item->menu, "Remove Access");
  ASSERT_NE(remove, nullptr);
  deliver(ev::Menu{remove->id});
  EXPECT_FALSE(log->has("server remove a@example.org from s1"));
  dialogs->push(button(0));
  deliver(ev::Menu{platform::ui::find_item(status_item->menu, "Remove Access")->id});
  EXPECT_TRUE(log->has("server remove a@example.org from s1"));
  EXPECT_EQ(status_item->notice, "Removed a@example.org");

  dialogs->push(button(0));
  choose("Stop Sharing");
  EXPECT_EQ(last_dialog().title, "Stop sharing \u201cTrip\u201d?");
  EXPECT_TRUE(log->has("server revoke s1"));
  EXPECT_EQ(status_item->notice, "Stopped sharing \u201cTrip\u201d");
  EXPECT_TRUE(app->shares.empty());
}

TEST_F(ShareFlows, IgnoringARequestTellsNobody) {
  remote->initial_shares = {remote::Share{.id = "s1", .path = "Trip", .people = true,
                                          .requests = {{"c@example.org", 1, false}}, .drive = "Films"}};
  start_sharing();
  // Ignoring is silent on purpose of the test's checks: no question, no notice, and the request
  // disappears from the menu.
  choose("Ignore");
  EXPECT_TRUE(log->has("server ignore c@example.org on s1"));
  EXPECT_EQ(shown().find("c@example.org"), std::string::npos) << shown();
  EXPECT_EQ(status_item->notice, std::nullopt);
  EXPECT_TRUE(dialogs->shown().empty());
}

// --- received links ---

TEST_F(ShareFlows, ALinkFromOutsideReachesNobodyUntilTheUserAgrees) {
  start_sharing();
  const std::string link = "kelvarun://open#KVSHARE1abc";
  // Declining must leave the check unmade, because the check itself would already contact the
  // sender's computer.
  dialogs->push(button(1));
  deliver_url(link);
  EXPECT_EQ(last_dialog().title, "Open this share link?");
  EXPECT_EQ(checks_made(), 0u);

  dialogs->push(button(0));
  deliver_url(link);
  ASSERT_EQ(checks_made(), 1u);
  EXPECT_EQ(status_item->notice, "Opening the share link\u2026");

  // Chosen from the menu, the link was the user's own doing: no question first.
  (void)desktop->copy(link);
  choose("Download from a Share Link\u2026");
  EXPECT_EQ(checks_made(), 2u);
  // The count stays at the two questions asked for the links from outside, so the menu added none.
  EXPECT_EQ(dialogs->shown().size(), 2u);

  (void)desktop->copy("hello");
  choose("Download from a Share Link\u2026");
  EXPECT_EQ(last_dialog().title, "There's no share link to open");
  EXPECT_EQ(checks_made(), 2u);

  // A link from outside that holds no share says it couldn't be read, and sends the user
  // to no menu item they never chose.
  deliver_url("kelvarun://open#KVSHARE");
  EXPECT_EQ(last_dialog().title, "This link couldn't be read");
  EXPECT_EQ(last_dialog().message.find("choose"), std::string::npos) << last_dialog().message;
  EXPECT_EQ(checks_made(), 2u);
}

TEST_F(ShareFlows, WhatALinkOffersDecidesTheQuestion) {
  start_sharing();
  const uint64_t now = clock->unix_seconds();
  remote::ShareTicket ticket{"https://share.example/s#KVSHARE1abc", "abc"};
  struct Case {
    Result<ItemDetails> outcome;
    size_t answer;
    std::string title, message_part, download;
  };
  // The outcomes are delivered ready-made, with no check behind them. Times left are rounded down
  // to whole units: 3 * 86,400 + 100 seconds read as 3 days, 7,200 as 2 hours. An expired link
  // starts nothing even on button 0, whereas an unreachable or refusing computer can be waited
  // for, so button 0 starts a download there.
  for (const Case& c : std::vector<Case>{
           {ItemDetails{"clip.mov", false, 1'500'000, now + 3 * 86'400 + 100}, 0, "Download \u201c\u2068clip.mov\u2069\u201d (1.5 MB)?",
            "The link works for 3 days more.", "download link abc"},
           {ItemDetails{"Trip", true, 0, now + 7200}, 1, "Download the folder \u201c\u2068Trip\u2069\u201d?", "for 2 hours more", ""},
           {Error(remote::share::kLinkOffText), 0, "This link has expired or been turned off",
            "Ask the person who sent it for a new one.", ""},
           {Error("no route", ErrorKind::TimedOut), 0, "The sender's computer can't be reached right now", "It may be asleep",
            "download link abc"},
           // What the sending computer answered is what the recipient reads, as its words.
           {Error("the drive this is on isn't connected right now", kSenderSaidKind), 0,
            "The sender's computer can't share it right now",
            "\u2068The drive this is on isn't connected right now\u2069. Kelvarun", "download link abc"},
       }) {
    dialogs->push(button(c.answer));
    const size_t before = downloads_started();
    deliver(ev::ShareOffered{Offer{ticket}, c.outcome});
    EXPECT_EQ(last_dialog().title, c.title);
    EXPECT_NE(last_dialog().message.find(c.message_part), std::string::npos) << last_dialog().message;
    // The log keeps lines from earlier cases and several expect the same text, so the difference
    // in the count is what proves that this case started a download.
    EXPECT_EQ(downloads_started() - before, c.download.empty() ? 0u : 1u) << c.title;
    if (!c.download.empty()) {
      EXPECT_TRUE(log->has(c.download)) << c.title;
    }
    // Every case uses the same ticket id, so a download left here would still be there for the
    // next one.
    app->downloads.clear();
  }
}

// A sender's words are a run of their own in the program's sentence, as the dialog gives
// them on the control socket too: nothing in them turns the sentence around (an
// override), hides it (a NUL) or breaks it, and the cut at 200 characters keeps a flag
// whole. An item's name is its sender's words too.
TEST_F(ShareFlows, ASendersWordsLeaveTheProgramsSentenceWhole) {
  start_sharing();
  const remote::ShareTicket ticket{"https://share.example/s#KVSHARE1abc", "abc"};
  const std::string flag = "\U0001F1EB\U0001F1F7", after = " Kelvarun can wait and download as soon as it can.";
  struct Case {
    Result<ItemDetails> outcome;
    std::string title, message;
  };
  // The first text is given its length, 17 bytes, because a plain literal would end at the NUL.
  // The cut allows 200 characters with the ellipsis: 10,000 letters become 199 and the ellipsis.
  // In the flag case 198 letters, one flag and the ellipsis make 200, so a flag counts as one
  // character although it is two code points. The isolating marks around the words are not
  // counted.
  const Case cases[] = {
      {Error(std::string("\u202Eoff\0 for now\r\n", 17), kSenderSaidKind),
       "The sender's computer can't share it right now", "\u2068Off for now\u2069." + after},
      {Error(std::string(10'000, 'w'), kSenderSaidKind), "The sender's computer can't share it right now",
       "\u2068W" + std::string(198, 'w') + "\u2026\u2069" + after},
      {Error(std::string(198, 'x') + flag + flag + flag, kSenderSaidKind), "The sender's computer can't share it right now",
       "\u2068X" + std::string(197, 'x') + flag + "\u2026\u2069" + after},
      {ItemDetails{"\u202Evom.exe", false, 10, clock->unix_seconds() + 7200},
       "Download \u201c\u2068vom.exe\u2069\u201d (10 B)?", ""},
  };
  for (const auto& c : cases) {
    // Cancels each dialog, since the wording is what matters here and no download should start.
    dialogs->push(button(1));
    deliver(ev::ShareOffered{Offer{ticket}, c.outcome});
    const json::Json reported = platform::ui::to_json(last_dialog());
    EXPECT_EQ(reported["title"], c.title);
    if (!c.message.empty()) {
      EXPECT_EQ(reported["message"], c.message);
    }
  }
}

TEST_F(ShareFlows, AnOpenDownloadShowsItsLineInsteadOfAnotherCheck) {
  start_sharing();
  // Registers the download under the ticket's id "abc". The status event below finds it by that
  // id, and so does the link on the clipboard.
  real_flows->start_download(*app, remote::ShareTicket{"https://share.example/s#KVSHARE1abc", "abc"}, "clip.mov");
  deliver(ev::DownloadStatus{"abc", links::Waiting{"Waiting for the sender's computer"}});
  (void)desktop->copy("https://share.example/s#KVSHARE1abc");
  choose("Download from a Share Link\u2026");
  EXPECT_EQ(status_item->notice, "\u2068clip.mov\u2069 \u2014 Waiting for the sender's computer");
  // The notice repeats the state of the download already open, and the sender is not contacted a
  // second time.
  EXPECT_EQ(checks_made(), 0u);
}

TEST_F(ShareFlows, APeopleLinkAsksOncePerOwnerAndAddress) {
  start_sharing();
  // The identity used for receiving is kept apart from app->account, which stays unset in this
  // test.
  app->download_sign_in = account::DownloadSignIn{"me@example.org", service->base, service->token, service->account};
  // The link is parsed from the clipboard here, so it has to be a complete ticket with a valid
  // public key. The key is freshly generated, hence the expected owner line is built from it.
  remote::share::EmailShareTicket real{p2p::EndpointAddr{}, "ABCDEFGHIJKLMNOP"};
  real.addr.id = p2p::SecretKey::generate().public_key();
  const std::string link = real.link();

  (void)desktop->copy(link);
  dialogs->push(button(1));
  choose("Download from a Share Link\u2026");
  EXPECT_EQ(last_dialog().title, "Open this link as me@example.org?");
  EXPECT_EQ(checks_made(), 0u);
  // Declining leaves no record, so the same question comes again on the next try.
  EXPECT_TRUE(links::load_owners(dir).empty());

  dialogs->push(button(0));
  choose("Download from a Share Link\u2026");
  ASSERT_EQ(checks_made(), 1u);
  // Agreeing stores the owner's key in hex together with the address. The pair is what counts as
  // known, so another address would not be covered by this line.
  EXPECT_EQ(links::load_owners(dir), std::vector<std::string>{real.addr.id.to_hex() + " me@example.org"});
  {
    std::lock_guard lock(checks_mu);
    ASSERT_TRUE(checks[0].identity);
    EXPECT_EQ(checks[0].identity->email, "me@example.org");
  }
  // Known now: from the menu nothing is asked; from outside the plain question is.
  choose("Download from a Share Link\u2026");
  EXPECT_EQ(checks_made(), 2u);
  EXPECT_EQ(dialogs->shown().size(), 2u);
  dialogs->push(button(0));
  // Knowing the owner does not replace the consent for links from outside: the question about the
  // address is gone, but the general one is still asked.
  deliver_url("kelvarun://open#" + real.to_string());
  EXPECT_EQ(last_dialog().title, "Open this share link?");
  EXPECT_EQ(checks_made(), 3u);
}

TEST_F(ShareFlows, APeopleOfferTellsTheRecipientWhatToDo) {
  start_sharing();
  app->download_sign_in = account::DownloadSignIn{"me@example.org", service->base, service->token, service->account};
  const uint64_t now = clock->unix_seconds();
  remote::EmailShareTicket ticket{"https://share.example/s#KVEMAIL1abc", "abc"};
  struct Case {
    Result<ItemDetails> outcome;
    size_t answer;
    std::string title, message_part;
    // A running total, since checks is not emptied between cases. It becomes 1 only in the last
    // case, where button 0 asks for access.
    size_t checks_after;
    std::string download;
  };
  // kNever leaves the end of access out of the message, while 3 * 86,400 + 5 seconds read as "in 3
  // days". A link that is off, an address that was not confirmed and a wrong address start no
  // download even on button 0.
  for (const Case& c : std::vector<Case>{
           {ItemDetails{"clip.mov", false, 10, remote::share::kNever}, 0, "Download \u201c\u2068clip.mov\u2069\u201d (10 B)?",
            "when it's back.", 0, "download people abc as me@example.org"},
           {ItemDetails{"clip.mov", false, 10, now + 3 * 86'400 + 5}, 1, "Download \u201c\u2068clip.mov\u2069\u201d (10 B)?",
            "when it's back. Your access ends in 3 days.", 0, ""},
           {Error(remote::share::kLinkOffText), 0, "This isn't shared any more", "Ask them to share it again.", 0, ""},
           {Error("That address is blocked", kNotConfirmedKind), 0, "Couldn't open the link", "That address is blocked", 0,
            ""},
           {Error("the drive this is on isn't connected right now", kSenderSaidKind), 1,
            "The owner's computer can't share it right now",
            "\u2068The drive this is on isn't connected right now\u2069.", 0, ""},
           {Error(remote::share::kOtherEmailText), 0, "This wasn't shared with me@example.org", "ask the owner", 1, ""},
       }) {
    dialogs->push(button(c.answer));
    const size_t before = downloads_started();
    deliver(ev::EmailShareOffered{EmailOffer{ticket}, "me@example.org", c.outcome});
    EXPECT_EQ(last_dialog().title, c.title);
    EXPECT_NE(last_dialog().message.find(c.message_part), std::string::npos) << last_dialog().message;
    EXPECT_EQ(checks_made(), c.checks_after) << c.title;
    EXPECT_EQ(downloads_started() - before, c.download.empty() ? 0u : 1u) << c.title;
    if (!c.download.empty()) {
      EXPECT_TRUE(log->has(c.download)) << c.title;
    }
    app->downloads.clear();
  }
  // "Ask for Access" asks the owner with the same identity.
  {
    std::lock_guard lock(checks_mu);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].ask_access);
  }
  EXPECT_EQ(status_item->notice, "Asking for access\u2026");
  // No error in the event means that the request reached the owner. The dialog then takes the
  // place of the "Asking" notice.
  deliver(ev::AccessAsked{std::nullopt});
  EXPECT_EQ(last_dialog().title, "Asked for access");
  EXPECT_EQ(status_item->notice, std::nullopt);
}

// --- home network ---

TEST_F(ShareFlows, OneHomeNetworkChangeRunsAtATimeAndEndsAsTheSystemSays) {
  start_sharing();
  struct Case {
    Status result;
    std::optional<std::string> notice;
  };
  for (const Case& c : std::vector<Case>{
           {ok(), std::nullopt},
           {sharing::cancelled(), std::nullopt},
           {sharing::failed("net usershare add: the share name is refused by the server configuration today"),
            "Couldn't change sharing for Films: net usershare add: the share name is refused by the server "
            "configuration today"},
       }) {
    {
      // hold keeps the fake system from finishing until release is called, which makes the busy
      // state visible to the checks in between. Without it the change could end before the menu
      // was looked at.
      std::lock_guard lock(system->mu);
      system->hold = true;
      system->sharing_results = {c.result};
    }
    choose("Share on Home Network");
    EXPECT_EQ(status_item->notice, "Sharing Films\u2026");
    // "(off)" means that the item is disabled, which is how a second change is kept from starting
    // while one is running.
    EXPECT_NE(shown().find("- [ ] Share on Home Network (off)"), std::string::npos) << shown();
    system->release();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (app->sharing_busy && std::chrono::steady_clock::now() < end) {
      pump();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(app->sharing_busy);
    // Success and a cancelled change both end without a notice; only a real failure leaves one.
    EXPECT_EQ(status_item->notice, c.notice);
    EXPECT_NE(shown().find("- [ ] Share on Home Network\n"), std::string::npos) << shown();
    // The menu's lines hold the whole notice, however long (it was cut to 80 characters).
    if (c.notice) {
      std::string lines = status_item->menu.items[0].text;
      // A long notice is spread over the first item and the "heading/more" items that follow it.
      // Joined again with spaces, they must give the full text.
      for (size_t i = 1; status_item->menu.items[i].id.rfind("heading/more", 0) == 0; ++i)
        lines += " " + status_item->menu.items[i].text;
      EXPECT_EQ(lines, *c.notice);
    }
  }
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't change sharing for Films: net usershare add: the share name is "
                       "refused by the server configuration today"));
  EXPECT_TRUE(log->has("share " + (dir / "films").string() + " as Films"));
}

// --- other computers ---

TEST_F(ShareFlows, ConnectingToAComputerTakesTheInviteOnTheClipboardAndRemovingForgetsIt) {
  start_sharing();
  remote::Ticket ticket;
  ticket.addr.id = p2p::EndpointId(std::array<uint8_t, 32>{4});
  ticket.code = "code";
  // What the fake returns when pairing succeeds. Its key starts with 4 like the one in the ticket,
  // and the "forget computer 4" line at the end refers to it.
  mounts->paired = mount::SavedComputer{"Attic", {4}, {}};
  // What isn't another computer's invite pairs with nothing: this computer's own invite
  // (copied by "Add a Device…" a moment before) would have it mount its own drives. The
  // dialog that says what is wrong takes another (it was a notice in the menu alone); one
  // typed there that can't be used either is told as well.
  remote::Ticket own;
  own.addr.id = p2p::EndpointId(server->endpoint_key());
  own.code = "code";
  // Nine characters are missing from the end, so it still looks like an invite but can't be read
  // as one. That earns a different message from text that never was an invite.
  const std::string damaged = ticket.to_string().substr(0, ticket.to_string().size() - 9);
  const std::string copy = " Copy the invite from \u201cAdd a Device\u2026\u201d on the other computer, then paste it here.";
  struct Case {
    std::string clipboard;
    std::vector<std::string> typed;  // into the dialog, in turn (then it is cancelled)
    // One more than typed: the first dialog judges the clipboard, and each typed text that fails
    // brings up another. The damaged invite with two typed tries thus shows three.
    std::vector<std::string> said;   // what each dialog said was wrong
  };
  const Case cases[] = {
      {"not an invite", {}, {"What's on the clipboard isn't an invite."}},
      {" \n", {}, {"There's no invite on the clipboard."}},
      {own.to_string(), {}, {"That invite is this computer's own."}},
      {damaged, {"nonsense", own.to_string()},
       {"That invite is incomplete or changed.", "That isn't an invite.", "That invite is this computer's own."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard);
    (void)desktop->copy(c.clipboard);
    // Once these answers are used up, the next dialog finds none and counts as cancelled, which
    // ends the round without a notice.
    for (const auto& text : c.typed) dialogs->push(DialogAnswer{0, text});
    const size_t before = dialogs->shown().size();
    choose("Connect to a Computer\u2026");
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size() - before, c.said.size());
    for (size_t i = 0; i < c.said.size(); ++i) {
      EXPECT_EQ(shown[before + i].title, "Connect to a Computer");
      EXPECT_EQ(shown[before + i].message, c.said[i] + copy);
      EXPECT_EQ(shown[before + i].buttons, (std::vector<std::string>{"Connect", "Cancel"}));
    }
    EXPECT_EQ(status_item->notice, std::nullopt);
  }
  EXPECT_FALSE(log->has("pair " + own.to_string() + " as Test Computer"));

  // An invite pasted into the dialog pairs as one on the clipboard does.
  mounts->pair_error = "the invite was already used";
  (void)desktop->copy("");
  // The trailing line break, easily picked up when copying, must not spoil the invite.
  dialogs->push(DialogAnswer{0, ticket.to_string() + "\n"});
  choose("Connect to a Computer\u2026");
  EXPECT_EQ(status_item->notice, "Connecting\u2026");
  // Pairing runs in the background, so the failure is awaited through the log; right after choose
  // there is just the "Connecting" notice.
  ASSERT_TRUE(pump_until("stderr Kelvarun: couldn't connect: the invite was already used"));
  EXPECT_EQ(status_item->notice, "Couldn't connect: the invite was already used");

  mounts->pair_error.reset();
  (void)desktop->copy(ticket.to_string());
  choose("Connect to a Computer\u2026");
  ASSERT_TRUE(pump_until("mount Attic"));
  EXPECT_TRUE(log->has("pair " + ticket.to_string() + " as Test Computer"));
  // The mount is logged before the notice has to be in place, so the loop gets one more turn.
  pump();
  EXPECT_EQ(status_item->notice, "Connected to \u2068Attic\u2069");
  ASSERT_EQ(app->computers.size(), 1u);
  // Paired again: still one entry.
  choose("Connect to a Computer\u2026");
  ASSERT_TRUE(pump_until_notice("Connected to \u2068Attic\u2069"));
  EXPECT_EQ(app->computers.size(), 1u);
  // Removed, it is forgotten for good, not only dropped from the menu.
  ASSERT_TRUE(pump_until("mount Attic"));
  pump();
  choose("Remove");
  EXPECT_TRUE(app->computers.empty());
  // The entry leaves the menu's list immediately, while the saved computer is forgotten in the
  // background, so this line has to be waited for.
  EXPECT_TRUE(log->wait_for("forget computer 4"));
}

}  // namespace
}  // namespace kv::shell::testing

/*
 * Runs the program's start-up against recording fakes and reads back from one shared log what was
 * done and in which order. A test first sets what the fakes hold or how they fail, then calls
 * started(), or make_app() and handler->on_start() separately where something has to happen
 * between the two. Steps of the main thread can be checked as soon as that call returns. Work on
 * the indexer's thread has to be awaited with log->wait_for, and posted links and mount reports
 * take effect only when the loop is pumped.
 */
#include "tray/tests/harness.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

using Lines = std::vector<std::string>;

// Only the first byte of the key is set from the id, which is enough to give computers with
// different ids different keys.
mount::SavedComputer computer(const std::string& name, uint8_t id) {
  mount::SavedComputer c;
  c.name = name;
  c.key[0] = id;
  return c;
}

// The start-up runs its steps in their order, and links that arrived before the status
// item existed are opened after it, after the saved downloads, first received first.
TEST_F(Shell, StartRunsItsStepsInOrderAndOpensEarlyLinksLast) {
  mounts->saved = {computer("Studio", 1), computer("Attic", 2)};
  // The account and the downloads are in place before the app is made, as start-up reads them. The
  // entry "garbage" sits between two usable links to show that the one after it is still started.
  flows->saved_account = account::SavedAccount{.account = "acct-1"};
  flows->saved_downloads = {{"https://x/s#KVSHARE1aa", "Clip"}, {"garbage", std::nullopt},
                            {"https://x/s#KVEMAIL1bb", std::nullopt}};
  make_app();
  // Links handed over before the loop's first tick.
  proxy().post_urls({"kelvarun://first#KVSHARE1x", "https://elsewhere/"});
  proxy().post_urls({"KELVARUN://second"});
  pump();
  EXPECT_EQ(app->pending_links, (Lines{"kelvarun://first#KVSHARE1x", "KELVARUN://second"}));
  remote->start_delay.time = 0s;
  handler->on_start();
  // A share list makes start-up start the share links; this run has none.
  auto at = [&](const std::string& line) {
    // A line that isn't in the log has a negative index, which would pass as "earlier" on the left
    // of an EXPECT_LT below. So it is caught here, with the line's text in the failure.
    int i = log->at(line);
    EXPECT_GE(i, 0) << line;
    return i;
  };
  int relays = at("set relays worker");
  int on_account = at("set on account true");
  int server = at("server start Test Computer");
  int catalog = at("server set_catalog");
  int index_open = at("index open");
  int mount1 = at("spawn mount Studio");
  int mount2 = at("spawn mount Attic");
  int account = at("activate account acct-1");
  int item = at("status item created");
  int dl1 = at("start download https://x/s#KVSHARE1aa Clip");
  int dl2 = at("start download https://x/s#KVEMAIL1bb -");
  int link1 = at("open link kelvarun://first#KVSHARE1x");
  int link2 = at("open link KELVARUN://second");
  // The relay choice and the account flag must both be set before the server starts. Their order
  // between themselves is left open.
  EXPECT_LT(relays, server);
  EXPECT_LT(on_account, server);
  EXPECT_LT(server, index_open);
  // The catalog comes from the index, so the server, though already running, gets it only after
  // the index was opened.
  EXPECT_LT(index_open, catalog);
  EXPECT_LT(catalog, mount1);
  EXPECT_LT(mount1, mount2);
  EXPECT_LT(mount2, account);
  EXPECT_LT(account, item);
  EXPECT_LT(item, dl1);
  EXPECT_LT(dl1, dl2);
  EXPECT_LT(dl2, link1);
  EXPECT_LT(link1, link2);
  // No share was saved in this run, so the share links must not be started.
  EXPECT_FALSE(log->has("start share links nowait"));
  EXPECT_TRUE(app->pending_links.empty());
  EXPECT_EQ(app->computers.size(), 2u);
  // The mounts were spawned, but their reports come in through the loop, which hasn't been pumped
  // since on_start; until then a computer counts as connecting.
  EXPECT_EQ(app->computers[0].state, MountStateKind::Connecting);
  // The first deadline is 5 s after start-up.
  ASSERT_TRUE(control.deadline.has_value());
  EXPECT_EQ(*control.deadline, clock->now() + 5s);
  // Links opened later go straight to the flows (in the same turn of the loop as a mount's
  // report, which may come in beside them).
  proxy().post_urls({"kelvarun://third"});
  pump();
  EXPECT_TRUE(log->has("open link kelvarun://third"));
  EXPECT_TRUE(app->pending_links.empty());
  // The mounts report back through the loop.
  ASSERT_TRUE(pump_until("event 3"));
  ASSERT_TRUE(pump_until("mount Attic"));
}

TEST_F(Shell, SavedSharesStartTheShareLinksWithoutWaiting) {
  remote->initial_shares = {remote::Share{.id = "s1", .path = "/media/a/Film"}};
  started();
  int links = log->at("start share links nowait");
  // Stops here if the line is missing: a negative index would still pass the comparison with
  // "index open" below.
  ASSERT_GE(links, 0);
  EXPECT_GT(links, log->at("server start Test Computer"));
  EXPECT_LT(links, log->at("index open"));
  EXPECT_EQ(app->shares.size(), 1u);
}

// One row of the relay test: what the variable and the setting hold, the log line the choice must
// leave, and whether a complaint about the setting is expected.
struct RelayCase {
  std::optional<std::string> env;  // TARVOLK_RELAY
  std::string setting;             // the relay setting
  std::string chosen;
  bool complaint;
};

TEST_F(Shell, RelayChoice) {
  // The variable wins over the setting whenever it is set and readable, even when empty: "" beside
  // "n0" gives the worker. Spaces around either value are ignored, so "  n0 " means the public
  // relays. With neither given the worker is used, while an unknown setting falls to the public
  // relays with a complaint.
  const std::vector<RelayCase> cases = {
      {std::nullopt, "", "set relays worker", false},
      {std::nullopt, "  n0 ", "set relays public", false},
      {"  worker  ", "n0", "set relays worker", false},
      {"", "n0", "set relays worker", false},
      {std::nullopt, "bogus", "set relays public", true},
      {"\xff\xfe", "worker", "set relays worker", false},  // not UTF-8: the setting is used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " / " + c.setting);
    settings::Settings s;
    s.relay = c.setting;
    ASSERT_TRUE(settings::Settings::save(s).ok());
    // The variable of the row before must not carry over, or a row with none would be decided by
    // it.
    vars.clear();
    if (c.env) setvar("TARVOLK_RELAY", *c.env);
    // Each row needs an empty log, since has() would also find the lines of earlier rows. The
    // fakes write to the log they were made with, so they are made anew along with it.
    log = std::make_shared<Log>();
    remote = std::make_shared<fakes::FakeRemote>(log, clock);
    index = std::make_shared<fakes::FakeIndexService>(log);
    index->open_fails = true;
    flows = std::make_shared<fakes::RecordingFlows>(log, mounts);
    started();
    EXPECT_TRUE(log->has(c.chosen));
    bool complained = log->has("stderr Kelvarun: ignoring the relay setting: unknown relay choice `bogus`");
    EXPECT_EQ(complained, c.complaint);
  }
}

// Computers are saved here, yet none is mounted without a settings folder. The index fails as
// well, and the menu must still appear after both.
TEST_F(Shell, WithoutAConfigurationFolderRemoteAccessIsOffButTheMenuAppears) {
  no_config_dir = true;
  index->open_fails = true;
  mounts->saved = {computer("Studio", 1)};
  started();
  EXPECT_TRUE(log->has("stderr Kelvarun: no settings folder, so remote access is off"));
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't open the media index: the database is locked"));
  EXPECT_FALSE(log->has("server start Test Computer"));
  EXPECT_FALSE(log->has("spawn mount Studio"));
  EXPECT_TRUE(log->has("status item created"));
  EXPECT_EQ(app->index_text, "Search index couldn't start");
}

TEST_F(Shell, FailuresOfRemoteAccessAndTheIndexAreReportedAndStartUpGoesOn) {
  remote->start_fails = true;
  index->open_fails = true;
  started();
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't start remote access: the endpoint couldn't bind"));
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't open the media index: the database is locked"));
  EXPECT_FALSE(app->server);
  EXPECT_TRUE(log->has("status item created"));
  auto texts = menu_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Remote access couldn't start"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Search index couldn't start"), texts.end());
  // Why, in the notice line at the top.
  ASSERT_FALSE(texts.empty());
  // Both parts failed, but the notice gives the reason for remote access; the index has only its
  // own line further down.
  EXPECT_EQ(texts.front(), "Remote access couldn't start: the endpoint couldn't bind");
}

// The main thread never waits for remote access without a limit: a start that hangs is
// given up after 20 s on the clock, and start-up goes on.
TEST_F(Shell, AHangingRemoteStartIsGivenUpAtItsLimit) {
  remote->start_delay.hang = true;
  make_app();
  // on_start doesn't return until the limit has passed, so the clock has to move on while the call
  // is still running.
  while_time_runs([&] { handler->on_start(); }, 1s);
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't start remote access: remote access didn't start within 20 s"));
  EXPECT_TRUE(log->has("status item created"));
}

// The saved account reaches the server at start-up with its certificate; account devices
// already paired are not announced again; without a server the account stays inactive.
TEST_F(Shell, ASavedAccountIsHandedToTheServerOnlyWhenItRuns) {
  for (bool server_runs : {true, false}) {
    SCOPED_TRACE(server_runs);
    if (!server_runs) {  // a fresh shell
      // The test framework calls SetUp once before the body and TearDown once after it. The pair
      // called by hand in between swaps the shell, and the fakes are filled only afterwards.
      TearDown();
      SetUp();
    }
    flows->saved_account = account::SavedAccount{.account = "acct-1", .certificate = "CERT-1"};
    remote->start_fails = !server_runs;
    remote->initial_devices = {{remote::EndpointKey{1}, {.name = "Laptop", .account = "acct-1"}},
                               {remote::EndpointKey{2}, {.name = "Phone"}}};
    started();
    EXPECT_EQ(log->has("server set_account acct-1 CERT-1"), server_runs);
    EXPECT_EQ(app->account.has_value(), server_runs);
    // Without a server the saved certificate isn't taken over either, so account and certificate
    // stay unset together.
    EXPECT_EQ(*app->certificate, server_runs ? "CERT-1" : "");
    // Only the laptop carries the account's name, so it alone counts as announced; the phone was
    // paired without an account.
    EXPECT_EQ(app->announced_devices.size(), server_runs ? 1u : 0u);
  }
}

// Signing in or out: the account is told to the server (or cleared), the relay choice
// learns it, and the server's endpoints move home while the main thread waits.
TEST_F(Shell, AccountChangesReachTheServerAndMoveItsRelayHome) {
  // Nobody is signed in at start-up, which leaves the first "set on account false" in the list
  // below.
  started();
  app->account = account::SavedAccount{.account = "acct-2"};
  *app->certificate = "CERT-2";
  app->tell_server_account();
  app->move_relay_home(true);
  // Only the account is reset, and the certificate keeps its text. That is enough for the server
  // to be told "none".
  app->account.reset();
  app->tell_server_account();
  app->move_relay_home(false);
  auto lines = log->lines();
  std::vector<std::string> tail;
  for (const auto& l : lines)
    if (l.rfind("server set_account", 0) == 0 || l.rfind("server move", 0) == 0 || l.rfind("set on account", 0) == 0)
      tail.push_back(l);
  // Signing in and signing out each leave three lines: the server learns the account, then the
  // relay choice does, and only then do the endpoints move, so that the move already follows the
  // new choice.
  EXPECT_EQ(tail, (std::vector<std::string>{"set on account false", "server set_account acct-2 CERT-2",
                                            "set on account true", "server move_relay_home", "server set_account none",
                                            "set on account false", "server move_relay_home"}));
}

TEST_F(Shell, WithoutAServerAccountChangesOnlyReachTheRelayChoice) {
  remote->start_fails = true;
  started();
  app->account = account::SavedAccount{.account = "acct-3"};
  app->tell_server_account();
  app->move_relay_home(true);
  EXPECT_TRUE(log->has("set on account true"));
  EXPECT_FALSE(log->has("server set_account acct-3 "));
  EXPECT_FALSE(log->has("server move_relay_home"));
}

// One value of a switch variable and whether it must take effect; no value means the variable
// isn't set at all.
struct EnvCase {
  std::optional<std::string> value;
  bool acts;
};
// Unlike the relay choice, a switch isn't trimmed or interpreted: "1 " and "01" do nothing.
const std::vector<EnvCase> kExactlyOne = {
    {"1", true}, {std::nullopt, false}, {"", false}, {"true", false}, {"01", false}, {"yes", false}, {"1 ", false},
};

TEST_F(Shell, OpenLibraryActsExactlyOnOne) {
  for (const auto& c : kExactlyOne) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The acting value "1" comes first and the unset one second, so every round needs a fresh
    // shell: a variable or log line left from the round before would make the second one fail.
    TearDown();
    SetUp();
    if (c.value) setvar("TARVOLK_OPEN_LIBRARY", *c.value);
    started();
    EXPECT_EQ(log->has("library open"), c.acts);
    if (c.acts) {
      EXPECT_GT(log->at("library open"), log->at("status item created"));
    }
  }
}

TEST_F(Shell, NoIndexerActsExactlyOnOne) {
  for (const auto& c : kExactlyOne) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    TearDown();
    SetUp();
    if (c.value) setvar("TARVOLK_NO_INDEXER", *c.value);
    started();
    // The embedder is loaded and installed either way.
    ASSERT_TRUE(log->wait_for("embedder installed"));
    if (c.acts) {
      // The notice is awaited before the absence of the indexer is checked; checked earlier, the
      // absence would prove nothing, as the thread might not have got that far.
      ASSERT_TRUE(log->wait_for("stderr Kelvarun: TARVOLK_NO_INDEXER=1, so the index isn't updated"));
      EXPECT_FALSE(log->has("indexer started"));
      // The indexer's slot is shared with the thread that fills it, so it is read under its lock.
      std::lock_guard lock(app->indexer->mu);
      EXPECT_FALSE(app->indexer->indexer);
    } else {
      ASSERT_TRUE(log->wait_for("indexer started"));
      EXPECT_FALSE(log->has("stderr Kelvarun: TARVOLK_NO_INDEXER=1, so the index isn't updated"));
    }
  }
}

TEST_F(Shell, AMissingEmbedderLeavesSearchByMeaningOffButStartsTheIndexer) {
  index->embedder_fails = true;
  started();
  ASSERT_TRUE(log->wait_for("indexer started"));
  // No wait is needed here: the failed embedder is reported before the indexer starts, and that
  // start was awaited above.
  EXPECT_TRUE(log->has("stderr Kelvarun: search by meaning is off: no model folder"));
  EXPECT_FALSE(log->has("embedder installed"));
}

TEST_F(Shell, AnIndexerThreadThatCantStartStopsTheProgram) {
  index->indexer_spawn_fails = true;
  started();
  // The fake run records the exit as a log line and the test goes on. The reason must already be
  // in the log by then.
  ASSERT_TRUE(log->wait_for("exit 1"));
  EXPECT_TRUE(log->has("stderr spawning the indexer thread: thread: Resource temporarily unavailable"));
  EXPECT_FALSE(log->has("indexer started"));
}

TEST_F(Shell, NewAppCreatesNoFileAndTheLibraryCallbacksPost) {
  make_app();
  // Counts the entries of the folder, the empty iterator being the end. Making the app without
  // starting it must leave the folder empty.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
  ASSERT_TRUE(library_events);
  // The callback is called from another thread, as it only posts to the channel. Joining before
  // library_quit fixes the order in which the two events are taken out below.
  std::thread([&] { library_events(library::LibraryMessage{"{\"cmd\":\"x\"}"}); }).join();
  library_quit();
  auto first = channel->try_take();
  ASSERT_TRUE(first);
  auto& e = std::get<UserEvent>(*first);
  // The numbers 12 and 11 are positions in the event variant: 12 for the library's message, 11 for
  // its quit. Adding or moving an alternative ahead of them changes both checks.
  ASSERT_EQ(e.index(), 12u);
  auto second = channel->try_take();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<UserEvent>(*second).index(), 11u);
}

}  // namespace
}  // namespace kv::shell::testing

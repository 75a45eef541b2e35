#include "tray/tests/harness.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

Drive drive(const std::string& name, const std::string& mount_point) {
  Drive d;
  d.name = name;
  d.mount_point = mount_point;
  d.total_bytes = 1'000'000'000;
  d.available_bytes = 400'000'000;
  d.external = true;
  return d;
}

remote::EndpointKey key(uint8_t id) {
  remote::EndpointKey k{};
  k[0] = id;
  return k;
}

class Refresh : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    system->drives = {drive("Data", "/media/u/Data")};
  }
  void ready() {
    started();
    builds_at_start = flows->builds.load();
  }
  int rebuilds() const { return flows->builds.load() - builds_at_start; }
  // The loop's tick: the deadline reached.
  void tick() {
    clock->advance(5s);
    handler->on_deadline();
  }
  int builds_at_start = 0;
};

TEST_F(Refresh, RebuildsOnlyWhenSomethingTheMenuShowsChanged) {
  ready();
  tick();
  EXPECT_EQ(rebuilds(), 0);
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  std::vector<Change> changes = {
      {"a drive comes", [&] { system->drives.push_back(drive("Photos", "/media/u/Photos")); }},
      {"sharing starts running", [&] { system->status.running = true; }},
      {"a folder is shared", [&] { system->status.shared = {"/media/u/Data"}; }},
      {"a device pairs", [&] { remote->server->device_list.push_back({key(1), {.name = "Phone"}}); }},
      {"the index fills", [&] { index->index->totals = index::IndexTotals{.files = 3, .drives = 1}; }},
      {"a share appears", [&] { remote->server->share_list.push_back({.id = "s1", .path = "/media/u/Data/a"}); }},
      {"a download line changes", [&] { flows->lines = {"Film: 10%"}; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    int before = rebuilds();
    c.make();
    tick();
    EXPECT_EQ(rebuilds(), before + 1);
    tick();
    EXPECT_EQ(rebuilds(), before + 1);
  }
  EXPECT_EQ(status_item->menu.items[0].text, "Kelvarun \u2014 2 drives");
  app->refresh(true);
  EXPECT_EQ(rebuilds(), int(changes.size()) + 1);
}

// An open Library window and the indexer are told when a drive comes or goes (or moves),
// at the tick that sees it, and not when only a drive's free space or something else changed.
TEST_F(Refresh, TheLibraryHearsOfEachDriveThatComesOrGoes) {
  ready();
  ASSERT_TRUE(indexer_in_its_slot());
  // The open Library and the indexer, which lists the drives again at once.
  auto told = [&] {
    auto lines = log->lines();
    return std::make_pair(std::count(lines.begin(), lines.end(), "library drives changed"),
                          std::count(lines.begin(), lines.end(), "indexer drives changed"));
  };
  struct Change {
    std::string what;
    std::function<void()> make;
    bool heard;
  };
  const std::vector<Change> changes = {
      {"a drive comes", [&] { system->drives.push_back(drive("Photos", "/media/u/Photos")); }, true},
      {"its free space shrinks", [&] { system->drives.back().available_bytes -= 1000; }, false},
      {"sharing starts running", [&] { system->status.running = true; }, false},
      {"it is mounted elsewhere", [&] { system->drives.back().mount_point = "/media/u/Photos1"; }, true},
      {"it goes", [&] { system->drives.pop_back(); }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto before = told();
    const long more = c.heard ? 1 : 0;
    c.make();
    tick();
    EXPECT_EQ(told(), std::make_pair(before.first + more, before.second + more));
    tick();
    EXPECT_EQ(told(), std::make_pair(before.first + more, before.second + more));
  }
}

// A notice stays for 60 s to within one tick; the tick that finds it expired removes it
// and rebuilds once, even when nothing else changed.
TEST_F(Refresh, AnExpiredNoticeForcesOneRebuild) {
  ready();
  app->show_notice("Something happened.");
  int after_notice = rebuilds();
  EXPECT_EQ(status_item->notice, std::optional<std::string>("Something happened."));
  EXPECT_EQ(status_item->menu.items[0].text, "Something happened.");
  for (int i = 0; i < 11; ++i) tick();  // 55 s
  EXPECT_EQ(rebuilds(), after_notice);
  EXPECT_TRUE(app->notice);
  tick();  // 60 s: expired
  EXPECT_EQ(rebuilds(), after_notice + 1);
  EXPECT_FALSE(app->notice);
  EXPECT_EQ(status_item->notice, std::nullopt);
  EXPECT_EQ(status_item->menu.items[0].text, "Kelvarun \u2014 1 drive");
  tick();
  EXPECT_EQ(rebuilds(), after_notice + 1);
}

TEST_F(Refresh, NoticesAreCutTo80Characters) {
  ready();
  std::string long_text(100, 'a');
  app->show_notice(long_text);
  EXPECT_EQ(app->notice->text, std::string(79, 'a') + "\u2026");
  EXPECT_EQ(truncate("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncate("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
}

remote::Share people_share(const std::string& id, const std::string& path, std::vector<remote::AccessRequest> reqs) {
  return remote::Share{.id = id, .path = path, .people = true, .requests = std::move(reqs)};
}

TEST_F(Refresh, AnnouncesTheFirstNewAccessRequestOnly) {
  remote->initial_shares = {people_share("s1", "/media/u/Data/Holiday", {{"old@x.org", 1, false}, {"gone@x.org", 2, true}})};
  ready();
  auto set_shares = [&](std::vector<remote::Share> s) {
    std::lock_guard lock(remote->server->mu);
    remote->server->share_list = std::move(s);
  };
  // Two new requests at once: one notice, for the first.
  set_shares({people_share("s1", "/media/u/Data/Holiday",
                           {{"old@x.org", 1, false}, {"gone@x.org", 2, true}, {"ann@x.org", 3, false},
                            {"bob@x.org", 4, false}})});
  tick();
  ASSERT_TRUE(app->notice);
  EXPECT_EQ(app->notice->text, "ann@x.org asked for access to \u201cHoliday\u201d");
  app->notice.reset();
  // The second is already known at the next tick; an ignored address asking again is not news.
  set_shares({people_share("s1", "/media/u/Data/Holiday",
                           {{"old@x.org", 1, false}, {"gone@x.org", 5, false}, {"ann@x.org", 3, false},
                            {"bob@x.org", 4, false}})});
  tick();
  EXPECT_FALSE(app->notice);
  // A new share whose requests are all ignored says nothing; one with a live request does.
  set_shares({people_share("s2", "/media/u/Data/Quiet", {{"c@x.org", 6, true}})});
  tick();
  EXPECT_FALSE(app->notice);
  // The address is cut to 40 characters, the share's name to 30.
  std::string address(50, 'm');
  set_shares({people_share("s2", "/media/u/Data/Quiet", {{"c@x.org", 6, true}}),
              people_share("s3", "/media/u/Data/Short", {{address, 7, false}})});
  tick();
  ASSERT_TRUE(app->notice);
  EXPECT_EQ(app->notice->text, std::string(39, 'm') + "\u2026 asked for access to \u201cShort\u201d");
  set_shares({people_share("s2", "/media/u/Data/Quiet", {{"c@x.org", 6, true}}),
              people_share("s3", "/media/u/Data/Short", {{address, 7, false}}),
              people_share("s4", "/media/u/Data/" + std::string(40, 'F'), {{"d@x.org", 8, false}})});
  tick();
  ASSERT_TRUE(app->notice);
  EXPECT_EQ(app->notice->text, "d@x.org asked for access to \u201c" + std::string(29, 'F') + "\u2026\u201d");
}

TEST_F(Refresh, AnnouncesComputersThatJoinedThroughTheAccountOnce) {
  flows->saved_account = account::SavedAccount{.account = "acct"};
  ready();
  {
    std::lock_guard lock(remote->server->mu);
    remote->server->device_list = {{key(1), {.name = "Laptop", .account = "acct"}},
                                   {key(2), {.name = "Desk", .account = "acct"}},
                                   {key(3), {.name = "Phone"}},
                                   {key(4), {.name = "Tower", .account = "acct"}}};
  }
  tick();
  ASSERT_TRUE(app->notice);
  EXPECT_EQ(app->notice->text, "\u201c\u2068Laptop\u2069\u201d joined your account and can see your drives");
  EXPECT_EQ(app->announced_devices, (std::set<remote::EndpointKey>{key(1), key(2), key(4)}));
  app->notice.reset();
  system->drives.push_back(drive("More", "/media/u/More"));
  tick();
  EXPECT_FALSE(app->notice);
}

TEST_F(Refresh, IndexLine) {
  ready();
  auto status = [](int phase, bool paused = false) {
    index::IndexerStatus s;
    index::ScanProgress p;
    p.drive = "Data";
    p.phase = static_cast<uint8_t>(phase);
    p.paused = paused;
    p.probe_done = 1234, p.probe_total = 5678;
    p.preview_done = 3, p.preview_total = 4;
    p.embed_done = 11, p.embed_total = 12;  // vectors: the line shows thumbnails
    p.frames_done = 5, p.frames_total = 6;
    p.vision_done = 7, p.vision_total = 8;
    p.speech_done = 9, p.speech_total = 10;
    s.progress = p;
    return s;
  };
  index::IndexerStatus failing;
  failing.error = "no drives to index";
  struct Case {
    index::IndexerStatus status;
    std::string line;
  };
  std::vector<Case> cases = {
      {failing, "Search index: waiting (no drives to index)"},
      {status(1), "\tIndexing Data: looking through files\u2026"},
      {status(2), "\tIndexing Data: reading details, 1,234 of 5,678"},
      {status(3), "\tIndexing Data: thumbnails, 3 of 4"},
      {status(4), "\tIndexing Data: thumbnails, 3 of 4"},
      {status(5), "\tIndexing Data: video moments, 5 of 6"},
      {status(6), "\tIndexing Data: reading pictures, 7 of 8"},
      {status(7), "\tIndexing Data: transcripts, 9 of 10"},
      {status(0), "\tIndexing Data\u2026"},
      {status(8), "\tIndexing Data\u2026"},
      {status(2, true), "\tIndexing Data: paused while another app uses it"},
  };
  ASSERT_TRUE(log->wait_for("indexer started"));
  for (int i = 0; i < 100 && !status_of(app->indexer)(); ++i) std::this_thread::sleep_for(5ms);
  for (const auto& c : cases) {
    index->set_status(c.status);
    EXPECT_EQ(app->index_line(), c.line);
  }
  // No pass running: the totals.
  index->set_status({});
  struct Totals {
    Result<index::IndexTotals> stats;
    std::string line;
  };
  std::vector<Totals> totals = {
      {index::IndexTotals{1234, 1}, "Search index: 1,234 files on 1 drive"},
      {index::IndexTotals{2, 2}, "Search index: 2 files on 2 drives"},
      {index::IndexTotals{0, 0}, "Search index: waiting for drives"},
      {Error("disk I/O error").context("couldn't count"), "Search index: couldn't count"},
  };
  for (const auto& t : totals) {
    index->index->totals = t.stats;
    EXPECT_EQ(app->index_line(), t.line);
  }
  // A database found damaged in use says so, even while a pass runs.
  index->index->damaged = true;
  index->set_status(status(3));
  EXPECT_EQ(app->index_line(), "Search index is damaged; a new one is built when Kelvarun starts again");
  index->index->damaged = false;
  index->set_status({});
  // No indexer in the slot reads the totals too; no index at all can't start.
  { std::lock_guard lock(app->indexer->mu); app->indexer->indexer.reset(); }
  index->index->totals = index::IndexTotals{1, 1};
  EXPECT_EQ(app->index_line(), "Search index: 1 file on 1 drive");
  app->index.reset();
  EXPECT_EQ(app->index_line(), "Search index couldn't start");
}

TEST_F(Refresh, KeepAwakeFollowsTheSettingAndWhatIsShared) {
  ready();
  EXPECT_FALSE(log->has("keep-awake start"));  // nothing shared
  system->status.shared = {"/media/u/Data"};
  tick();
  EXPECT_TRUE(app->keep_awake);
  system->drives.push_back(drive("Other", "/media/u/Other"));
  tick();  // still wanted, already running: nothing new
  auto started_lines = log->lines();
  EXPECT_EQ(std::count(started_lines.begin(), started_lines.end(), "keep-awake start"), 1);
  // The setting off stops it at the next call, even though a drive stays shared.
  app->settings.keep_awake_while_sharing = false;
  app->update_keep_awake();
  EXPECT_FALSE(app->keep_awake);
  EXPECT_TRUE(log->has("keep-awake stop"));
  // Where keeping awake can't work, the saved choice stays and it is tried again at every
  // later call; the reason is said (printed, and in the menu's notice line) once for as
  // long as it stays the same.
  app->settings.keep_awake_while_sharing = true;
  system->keep_awake_fails = true;
  for (int i = 0; i < 3; ++i) app->refresh(true);
  auto count = [&](const std::string& line) {
    auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("stderr Kelvarun: couldn't keep the computer awake: no inhibitor"), 1);
  EXPECT_EQ(count("keep-awake start"), 4);
  EXPECT_FALSE(app->keep_awake);
  EXPECT_TRUE(app->settings.keep_awake_while_sharing);
  EXPECT_EQ(status_item->notice, std::optional<std::string>("The computer may sleep while sharing: no inhibitor"));
  // Another reason is said again; once it works, it runs.
  system->keep_awake_error = "no session";
  app->refresh(true);
  app->refresh(true);
  EXPECT_EQ(count("stderr Kelvarun: couldn't keep the computer awake: no session"), 1);
  system->keep_awake_fails = false;
  app->refresh(true);
  EXPECT_TRUE(app->keep_awake);
  EXPECT_EQ(count("keep-awake start"), 7);
}

// Whether a panel shows the icon is asked once, at the first tick 5 s after the status
// item appeared (a panel may take it in the meantime); only "no" is said.
class PanelRefresh : public Refresh {
 protected:
  // How often the program says no panel shows the icon when, after 4 s without one, the
  // item reports `panel` from then on.
  long said_with(std::optional<bool> panel) {
    const std::string said = "stderr Kelvarun: no tray shows the icon here; its menu is in the Library window's "
                             "menu bar, which the desktop entry brings back";
    ready();
    status_item->panel = false;
    clock->advance(4s);
    handler->on_deadline();
    EXPECT_FALSE(log->has(said));
    status_item->panel = panel;
    for (int i = 0; i < 5; ++i) tick();
    auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), said);
  }
};

TEST_F(PanelRefresh, NoPanelIsSaidOnce) { EXPECT_EQ(said_with(false), 1); }

// Where no panel shows the icon, nothing on the screen says that the program runs: its
// Library window comes up, once, unless the user reached the program before. The status
// menu is in that window: the status item's menu and notice line at every change, its items
// chosen there as from the item. A panel that comes later takes it away; where a panel shows
// the icon it never comes.
TEST_F(PanelRefresh, WithoutAPanelTheLibraryWindowComesUpOnceWithTheStatusMenu) {
  struct Case {
    const char* what;
    std::optional<bool> panel;
    bool chose_first;
    long opened;
    bool menu_in_window;
  };
  const Case cases[] = {{"no panel", false, false, 1, true},
                        {"a panel", true, false, 0, false},
                        {"kept off the desktop", std::nullopt, false, 0, false},
                        {"no panel, but a menu choice came first", false, true, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    ready();
    status_item->panel = c.panel;
    if (c.chose_first) {
      handler->on_message(LoopMessage(UserEvent(ev::Menu{platform::ui::find_item(status_item->menu, "Refresh")->id})));
    }
    for (int i = 0; i < 6; ++i) tick();
    auto opened = [&] {
      auto lines = log->lines();
      return std::count(lines.begin(), lines.end(), "library open");
    };
    EXPECT_EQ(opened(), c.opened);
    app->show_notice("Link to \u201cScans\u201d copied");
    system->drives.push_back(drive("Photos", "/media/u/Photos"));
    tick();
    ASSERT_EQ(library->status_menu.has_value(), c.menu_in_window);
    if (!c.menu_in_window) {
      EXPECT_EQ(opened(), c.opened);
      continue;
    }
    // With no icon to show it, a new notice line brings the closed window up; the same
    // line again, or a window already open, doesn't.
    EXPECT_EQ(opened(), 1);
    library->open = false;
    tick();
    EXPECT_EQ(opened(), 1);
    app->show_notice("Invite ready");
    EXPECT_EQ(opened(), 2);
    app->show_notice("Invite copied");
    EXPECT_EQ(opened(), 2);
    // The drive that came after the notice is there too.
    EXPECT_EQ(*library->status_menu, status_item->menu);
    EXPECT_EQ(library->status_lines, std::vector<std::string>{"Invite copied"});
    EXPECT_EQ(library->status_lines.front(), status_item->notice);
    const std::string update = platform::ui::find_item(*library->status_menu, "Update Search Index Now")->id;
    library_choose(update);
    pump();
    EXPECT_TRUE(log->has("app menu " + update));
    // A panel takes the icon: the window's menu goes.
    status_item->panel = true;
    tick();
    EXPECT_FALSE(library->status_menu);
  }
}
// Without a panel, what the menu says of a state file kept aside or left unread reaches
// the window too, as a notice does: it brings the closed window up, and stays in its bar
// below the notice until it is dismissed. The owner never opened "Status" to find it there.
TEST_F(PanelRefresh, WithoutAPanelAFileKeptAsideReachesTheWindowsBar) {
  const std::string key = "This computer has a new device key; pair again with the computers you added";
  ready();
  status_item->panel = false;
  for (int i = 0; i < 6; ++i) tick();
  ASSERT_TRUE(library->status_menu);
  library->open = false;
  app->add_set_aside({key, dir / "device.key.damaged"});
  EXPECT_TRUE(library->open);
  EXPECT_EQ(library->status_lines, std::vector<std::string>{key});
  app->show_notice("Invite ready");
  EXPECT_EQ(library->status_lines, (std::vector<std::string>{"Invite ready", key}));
  // The same line again brings nothing up.
  library->open = false;
  app->add_set_aside({key, dir / "device.key.damaged"});
  tick();
  EXPECT_FALSE(library->open);
  // Dismissed, it leaves the bar.
  app->set_aside.clear();
  app->rebuild_menu();
  EXPECT_EQ(library->status_lines, std::vector<std::string>{"Invite ready"});
}

TEST_F(PanelRefresh, APanelThatTookTheIconInTimeSaysNothing) { EXPECT_EQ(said_with(true), 0); }
TEST_F(PanelRefresh, AnItemOffTheDesktopSaysNothing) { EXPECT_EQ(said_with(std::nullopt), 0); }

// The notice that keeping awake can't work here reaches the status item made after it,
// whole; at a later start, for the same reason, it isn't given again.
TEST_F(Refresh, KeepAwakeThatCantWorkIsInTheFirstMenusNotice) {
  system->keep_awake_fails = true;
  system->status.shared = {"/media/u/Data"};
  ready();
  EXPECT_EQ(status_item->notice, std::optional<std::string>("The computer may sleep while sharing: no inhibitor"));
  // The next start, as the program meets the reason told before.
  app->keep_awake_failure.reset();
  app->notice.reset();
  app->update_keep_awake();
  EXPECT_FALSE(app->notice);
}

}  // namespace
}  // namespace kv::shell::testing

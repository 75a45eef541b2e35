// Device invites with their QR picture, removing and allowing devices, and the small
// menu actions, driven through the menu.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/process.h"
#include "remote/src/ticket.h"
#include "tray/src/flows/records.h"
#include "tray/src/qr/qr.h"
#include "tray/tests/flows_harness.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

using platform::ui::DialogAnswer;

// What zbarimg reads in a picture (empty when nothing).
std::string scanned(const std::filesystem::path& png) {
  auto out = process::run({.program = "/usr/bin/zbarimg", .args = {"--raw", "-q", png.string()},
                           .time_limit = std::chrono::seconds(60)});
  if (!out.ok() || !out->success()) return "";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DeviceFlows : public FlowsShell {
 protected:
  void SetUp() override {
    FlowsShell::SetUp();
    remote::PairedDevice tablet{.name = "Tablet"};
    remote->initial_devices = {{key_of(6), tablet}};
    before_start();
    start_flows();
    server = remote->server;
    server->invite = "TARVOLK1MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPIAEAQ2DGRKTIMBXHA4DSMBRGI";
  }
  virtual void before_start() {}
  void tick(Clock::Duration d) {
    clock->advance(d);
    handler->on_deadline();
  }
  std::shared_ptr<fakes::FakeServer> server;
};

TEST_F(DeviceFlows, AnInviteIsCopiedAndShownAsAPrivateQrCodeThatGoesWhenItExpires) {
  choose("Add a Device\u2026");
  auto png = dir / "invite.png";
  EXPECT_EQ(desktop->paste(), server->invite);
  EXPECT_EQ(desktop->requests(), std::vector<std::string>{"picture " + png.string()});
  EXPECT_EQ(status_item->notice, "Invite ready \u2014 scan the QR code or paste it within 15 min");
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(scanned(png), server->invite);

  tick(899s);
  EXPECT_TRUE(std::filesystem::exists(png));
  tick(2s);
  EXPECT_FALSE(std::filesystem::exists(png));
}

TEST_F(DeviceFlows, AnInvitePictureGoesOnceADevicePairsWithIt) {
  choose("Add a Device\u2026");
  ASSERT_TRUE(std::filesystem::exists(dir / "invite.png"));
  tick(5s);
  EXPECT_TRUE(std::filesystem::exists(dir / "invite.png"));
  {
    std::lock_guard lock(server->mu);
    server->device_list.push_back({key_of(9), remote::PairedDevice{.name = "Phone"}});
  }
  tick(5s);
  EXPECT_FALSE(std::filesystem::exists(dir / "invite.png"));
}

// A choice reaches the loop only after it was made: a rebuild in between must not lose
// it, and an item keeps its id across rebuilds while it does the same thing.
TEST_F(DeviceFlows, AChoiceOnAMenuRebuiltSinceStillActs) {
  const platform::ui::MenuItem* item = platform::ui::find_item(status_item->menu, "Add a Device\u2026");
  ASSERT_NE(item, nullptr);
  const std::string id = item->id;
  app->rebuild_menu();
  app->show_notice("Something happened");
  ASSERT_EQ(platform::ui::find_item(status_item->menu, "Add a Device\u2026")->id, id);
  handler->on_message(LoopMessage(UserEvent(ev::Menu{id})));
  EXPECT_EQ(desktop->paste(), server->invite);
  EXPECT_EQ(status_item->notice, "Invite ready \u2014 scan the QR code or paste it within 15 min");
  // An id no menu ever had does nothing.
  handler->on_message(LoopMessage(UserEvent(ev::Menu{"no such id"})));
  EXPECT_EQ(control.exit_code, std::nullopt);
}

// Why a computer is offline reads as sentences, the reason first, whole, on lines that fit
// the menu: its answer that it doesn't let this computer in (said with its own "this
// computer") read "couldn't reach the computer: this device isn't paired with …".
TEST_F(DeviceFlows, AnOfflineComputersReasonIsWholeSentencesReasonFirst) {
  const act::Key studio = key_of(4);
  struct Case {
    Error error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Error(remote::kNotPairedText).context("couldn't reach the computer"),
       {"That computer doesn't let this one in any more. Connect to", "it again with a new invite from it."}},
      {Error::from_errno(ECONNREFUSED, "no answer from 0400000000").context("couldn't reach the computer"),
       {"Connection refused. Couldn't reach the computer: no answer", "from \u2068Studio\u2069."}},
      {Error("no home folder"), {"No home folder."}},
      // The other computer's own words keep no control of theirs.
      {Error(std::string("the drive is \u202Eaway\0\x1b[2J", 25)), {"The drive is away[2J."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    app->computers.clear();
    app->computers.push_back(RemoteComputer{.saved = {"Studio", studio, {}}});
    handler->on_message(LoopMessage(UserEvent(ev::Mounted{studio, c.error, false})));
    std::string want = "+ \u2068Studio\u2069 \u2014 Offline\n";
    for (const auto& line : c.lines) want += "  - " + line + " (off)\n";
    EXPECT_NE(shown().find(want + "  - Reconnect\n"), std::string::npos) << shown();
  }
}

// A run that ended without removing its invite picture, as one killed within the
// 15 minutes does: its pairing code lived only in that run's memory.
class DeviceFlowsAfterAnEarlierRun : public DeviceFlows {
 protected:
  void before_start() override { ASSERT_TRUE(qr::write_png("TARVOLK1OLDCODE", dir / "invite.png").ok()); }
};

TEST_F(DeviceFlowsAfterAnEarlierRun, AnInvitePictureGoesAtStartAndAtQuit) {
  EXPECT_FALSE(std::filesystem::exists(dir / "invite.png"));
  choose("Add a Device\u2026");
  ASSERT_TRUE(std::filesystem::exists(dir / "invite.png"));
  choose("Quit Kelvarun");
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "invite.png"));
}

TEST_F(DeviceFlows, RemovingADeviceAsksFirst) {
  dialogs->push(DialogAnswer{1});
  choose("Remove\u2026");
  EXPECT_FALSE(log->has("server remove device Tablet"));
  EXPECT_EQ(status_item->notice, std::nullopt);

  dialogs->push(DialogAnswer{0});
  choose("Remove\u2026");
  EXPECT_TRUE(log->has("server remove device Tablet"));
  EXPECT_EQ(status_item->notice, "\u201c\u2068Tablet\u2069\u201d removed");
  EXPECT_EQ(shown().find("+ Tablet"), std::string::npos);
  auto asked = dialogs->shown();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Remove \u201c\u2068Tablet\u2069\u201d?");
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Remove", "Cancel"}));
}

TEST_F(DeviceFlows, SmallActionsReachTheirServices) {
  struct Case {
    std::string item;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"Allow Photo Backup", "server backup Tablet allowed"},
      {"Start Kelvarun at Login", "autostart on"},
      {"Update Search Index Now", "indexer rescan"},
  };
  ASSERT_TRUE(indexer_in_its_slot());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    choose(c.item);
    EXPECT_TRUE(log->has(c.logged));
  }
  EXPECT_NE(shown().find("- [x] Allow Photo Backup"), std::string::npos) << shown();
  EXPECT_NE(shown().find("- [x] Start Kelvarun at Login"), std::string::npos);
  choose("Quit Kelvarun");
  EXPECT_EQ(control.exit_code, 0);
}

TEST(Qr, PictureSizeMarginAndFailures) {
  // 25 modules (version 2): 330 pixels a side; the picture reads back as the text.
  char tmpl[] = "/tmp/kvqr-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::string text = "TARVOLK1" + std::string(20, 'A');
  ASSERT_TRUE(qr::write_png(text, dir / "a.png").ok());
  auto identify = process::run({.program = "/usr/bin/identify", .args = {"-format", "%w %h %[min]", (dir / "a.png").string()},
                                .time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(identify.ok() && identify->success());
  EXPECT_EQ(identify->out.substr(0, 7), "330 330");
  EXPECT_EQ(scanned(dir / "a.png"), text);

  auto missing = qr::write_png("x", dir / "nope" / "b.png");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
  EXPECT_FALSE(qr::png(std::string(8000, 'x')).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::shell::testing

namespace kv::shell::testing {
namespace KV_UNITY_ID {

// A download task that only records its life.
// A desktop where nothing opens folders, as GIO words it below the plain reason.
class NoFileManager final : public platform::ui::HeadlessDesktop {
 public:
  Status open(const std::string& target) override {
    (void)HeadlessDesktop::open(target);
    return nothing();
  }
  Status reveal(const std::filesystem::path& path) override {
    (void)HeadlessDesktop::reveal(path);
    return nothing();
  }

 private:
  static Error nothing() {
    return Error("No application is registered as handling this file").context("no file manager is set up");
  }
};

class DeviceFlowsWithoutAFileManager : public DeviceFlows {
  void before_start() override { desktop = std::make_shared<NoFileManager>(); }
};

// A hand-off to the desktop that fails after something worked says both, in plain words:
// a computer paired and mounted is "Connected" (its notice was the failed opening alone),
// and "Show in Files" of the downloaded dialog says it couldn't (it said nothing).
TEST_F(DeviceFlowsWithoutAFileManager, WhatWorkedIsSaidBesideTheHandOffThatFailed) {
  remote::Ticket ticket;
  ticket.addr.id = p2p::EndpointId(std::array<uint8_t, 32>{4});
  ticket.code = "code";
  mounts->paired = mount::SavedComputer{"Studio Desktop", {4}, {}};
  (void)desktop->copy(ticket.to_string());
  choose("Connect to a Computer\u2026");
  ASSERT_TRUE(pump_until("mount Studio Desktop"));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       app->computers.empty() || app->computers[0].state == MountStateKind::Connecting;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    pump();
  }
  EXPECT_EQ(status_item->notice, "Connected to \u2068Studio Desktop\u2069; couldn't open it: no file manager is set up");
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't open Studio Desktop: no file manager is set up: No "
                       "application is registered as handling this file"));

  real_flows->start_download(*app, remote::ShareTicket{"https://k/s#KVSHARE1abc", "abc"}, "Film.mov");
  dialogs->push(DialogAnswer{0});
  handler->on_message(
      LoopMessage(UserEvent(ev::DownloadEnded{"abc", remote::Downloaded{"Film.mov", "/home/u/Downloads/Film.mov"}})));
  EXPECT_EQ(dialogs->shown().back().buttons[0], "Show in Files");
  EXPECT_EQ(desktop->requests().back(), "reveal /home/u/Downloads/Film.mov");
  EXPECT_EQ(status_item->notice, "Couldn't show \u201c\u2068Film.mov\u2069\u201d in Files: no file manager is set up.");
}

struct RecordedTask final : links::Task {
  std::shared_ptr<fakes::Log> log;
  std::string name;
  void abort() override { log->add("abort " + name); }
};

class DownloadList : public FlowsShell {
 protected:
  void SetUp() override {
    FlowsShell::SetUp();
    start_task = [this](FlowOptions::DownloadJob job) {
      auto t = std::make_shared<RecordedTask>();
      t->log = log;
      t->name = job.id + "#" + std::to_string(++started_tasks);
      log->add("task " + t->name + " in " + job.work.lexically_relative(dir).string());
      return t;
    };
    before_start();
    start_flows();
  }
  virtual void before_start() {}
  int started_tasks = 0;
};

TEST_F(DownloadList, StartingAShareAgainStopsTheTaskInItsFolderFirst) {
  remote::ShareTicket ticket{"https://k/s#KVSHARE1abc", "abc"};
  real_flows->start_download(*app, ticket, "Film");
  real_flows->start_download(*app, ticket, std::nullopt);
  ASSERT_TRUE(log->has("task abc#2 in Share Downloads/abc"));
  ASSERT_TRUE(log->has("abort abc#1"));
  EXPECT_LT(log->at("abort abc#1"), log->at("task abc#2 in Share Downloads/abc"));
  ASSERT_EQ(app->downloads.size(), 1u);
  EXPECT_EQ(app->downloads[0].line(), "Shared item \u2014 Connecting\u2026");
  EXPECT_EQ(links::load(dir), (std::vector<links::Saved>{{ticket.text, std::nullopt}}));

  // Progress names it and saves the list; the end keeps it with its state, unsaved.
  handler->on_message(LoopMessage(UserEvent(ev::DownloadStatus{"abc", links::Progress{"Film.mov", 5, 10}})));
  EXPECT_EQ(links::load(dir), (std::vector<links::Saved>{{ticket.text, "Film.mov"}}));
  dialogs->push(DialogAnswer{0});
  handler->on_message(LoopMessage(UserEvent(ev::DownloadEnded{"abc", remote::Downloaded{"Film.mov", "/home/u/Downloads/Film.mov"}})));
  EXPECT_EQ(dialogs->shown().back().title, "\u201c\u2068Film.mov\u2069\u201d downloaded");
  EXPECT_EQ(desktop->requests(), std::vector<std::string>{"reveal /home/u/Downloads/Film.mov"});
  EXPECT_FALSE(std::filesystem::exists(dir / "share-downloads.json"));
  EXPECT_NE(shown().find("+ \u2068Film.mov\u2069 \u2014 Downloaded\n  - Show in Files\n  - Remove from List"), std::string::npos)
      << shown();

  // A people share without a download identity fails at once, without a task.
  real_flows->start_download(*app, remote::EmailShareTicket{"https://k/s#KVEMAIL1p", "p"}, std::nullopt);
  EXPECT_EQ(app->downloads.back().line(), "Shared item \u2014 \u2068Sign in to carry on: open the link again\u2069");
  EXPECT_EQ(started_tasks, 2);
}

// A second download of one link is saved beside the first as "greeting 2.wav": the dialog,
// its "Show in Files" and the menu name that file (the dialog said "greeting.wav").
TEST_F(DownloadList, ASecondCopyIsNamedAndShownAsItWasSaved) {
  real_flows->start_download(*app, remote::ShareTicket{"https://k/s#KVSHARE1abc", "abc"}, "greeting.wav");
  dialogs->push(DialogAnswer{0});
  handler->on_message(LoopMessage(UserEvent(
      ev::DownloadEnded{"abc", remote::Downloaded{"greeting.wav", "/home/u/Downloads/greeting 2.wav"}})));
  EXPECT_EQ(dialogs->shown().back().title, "\u201c\u2068greeting 2.wav\u2069\u201d downloaded");
  EXPECT_EQ(desktop->requests(), std::vector<std::string>{"reveal /home/u/Downloads/greeting 2.wav"});
  EXPECT_NE(shown().find("+ \u2068greeting 2.wav\u2069 \u2014 Downloaded\n"), std::string::npos) << shown();
}

// Entries left out for their names are counted where the user looks; a whole item whose
// saving failed stays listed across a restart with a way to save it again, while any
// other failure is only shown.
TEST_F(DownloadList, LeftOutNamesAreCountedAndAFailedSaveCanBeTriedAgain) {
  remote::ShareTicket film{"https://k/s#KVSHARE1abc", "abc"}, song{"https://k/s#KVSHARE1def", "def"};
  real_flows->start_download(*app, film, "Film");
  dialogs->push(DialogAnswer{1});
  handler->on_message(LoopMessage(
      UserEvent(ev::DownloadEnded{"abc", remote::Downloaded{"Film", "/home/u/Downloads/Film", 2}})));
  EXPECT_EQ(dialogs->shown().back().message,
            "It's in your Downloads folder. 2 items weren't downloaded because their names aren't valid text.");
  EXPECT_EQ(app->downloads.back().line(), "\u2068Film\u2069 \u2014 Downloaded, 2 items left out");

  real_flows->start_download(*app, film, "Film");
  real_flows->start_download(*app, song, "Song");
  handler->on_message(LoopMessage(UserEvent(ev::DownloadEnded{"abc", Error("couldn't save to /x/Film: no room"), true})));
  handler->on_message(LoopMessage(UserEvent(ev::DownloadEnded{"def", Error("The link has expired.")})));
  EXPECT_EQ(app->downloads[0].line(), "\u2068Film\u2069 \u2014 \u2068couldn't save to /x/Film: no room\u2069");
  EXPECT_NE(shown().find("+ \u2068Film\u2069 \u2014 \u2068couldn't save to /x/Film: no room\u2069\n  - Save Again\n  - Remove from List"),
            std::string::npos)
      << shown();
  EXPECT_NE(shown().find("+ \u2068Song\u2069 \u2014 \u2068The link has expired\u2069\n  - Remove from List"), std::string::npos) << shown();
  // Kept for the next start, which starts its task again; the other isn't.
  EXPECT_EQ(links::load(dir), (std::vector<links::Saved>{{film.text, "Film"}}));
  choose("Save Again");
  EXPECT_TRUE(log->has("task abc#4 in Share Downloads/abc"));
  ASSERT_EQ(app->downloads.size(), 2u);
  EXPECT_EQ(app->downloads.back().line(), "\u2068Film\u2069 \u2014 Connecting\u2026");
}

TEST_F(DownloadList, StopDownloadEndsTheTaskAndItsWorkAndRemoveFromListAbortsNothing) {
  remote::ShareTicket ticket{"https://k/s#KVSHARE1abc", "abc"};
  real_flows->start_download(*app, ticket, "Film");
  auto work = links::work_dir(dir, "abc");
  std::filesystem::create_directories(work);
  ASSERT_TRUE(fs::write_atomic(work / "partial", "half a film").ok());
  choose("Stop Download");
  EXPECT_TRUE(log->has("abort abc#1"));
  EXPECT_TRUE(app->downloads.empty());
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(links::load(dir), std::vector<links::Saved>{});
  // The stopped task's late news finds no entry.
  handler->on_message(LoopMessage(UserEvent(ev::DownloadStatus{"abc", links::Progress{"Film.mov", 5, 10}})));
  EXPECT_TRUE(app->downloads.empty());
  EXPECT_EQ(shown().find("Film"), std::string::npos) << shown();

  // A finished one leaves the list without anything being aborted.
  remote::ShareTicket other{"https://k/s#KVSHARE1def", "def"};
  real_flows->start_download(*app, other, "Song");
  dialogs->push(DialogAnswer{1});
  handler->on_message(LoopMessage(UserEvent(ev::DownloadEnded{"def", remote::Downloaded{"Song.mp3", "/home/u/Downloads/Song.mp3"}})));
  std::filesystem::create_directories(links::work_dir(dir, "def"));
  choose("Remove from List");
  EXPECT_FALSE(log->has("abort def#2"));
  EXPECT_TRUE(app->downloads.empty());
  EXPECT_FALSE(std::filesystem::exists(links::work_dir(dir, "def")));
}

// The list of unfinished downloads, unreadable at start (another owner's), is left as it
// is while it can't be read; once it can, what it holds starts as it would have at start,
// before the list is written again.
class DownloadListUnreadAtStart : public DownloadList {
 protected:
  void before_start() override {
    std::ofstream(dir / "share-downloads.json") << saved;
    unreadable.emplace([this](const std::filesystem::path& p) -> Result<std::string> {
      if (p == dir / "share-downloads.json") return Error::from_errno(EACCES);
      return fs::read_file(p);
    });
  }
  const std::string saved = R"([{"link": "https://k/s#KVSHARE1abc", "name": "Film"}])";
  std::optional<fs::StateReaderForTests> unreadable;
};

TEST_F(DownloadListUnreadAtStart, IsLeftWhileItCantBeReadAndTakenUpOnceItCan) {
  EXPECT_TRUE(app->downloads.empty());
  remote::ShareTicket song{"https://k/s#KVSHARE1def", "def"};
  real_flows->start_download(*app, song, std::nullopt);
  EXPECT_TRUE(log->has("stderr Kelvarun: couldn't remember the downloads: couldn't read share-downloads.json: "
                       "Permission denied (os error 13)"));
  EXPECT_EQ(fs::read_file(dir / "share-downloads.json").value_or("(gone)"), saved);

  unreadable.reset();
  handler->on_message(LoopMessage(UserEvent(ev::DownloadStatus{"def", links::Progress{"Song.mp3", 1, 2}})));
  EXPECT_TRUE(log->has("task abc#2 in Share Downloads/abc"));
  ASSERT_EQ(app->downloads.size(), 2u);
  EXPECT_EQ(app->downloads[1].name, std::optional<std::string>("Film"));
  EXPECT_TRUE(app->downloads[1].running());
  EXPECT_EQ(links::load(dir), (std::vector<links::Saved>{{song.text, "Song.mp3"}, {"https://k/s#KVSHARE1abc", "Film"}}));
}

}  // namespace
}  // namespace kv::shell::testing

#include "tray/tests/harness.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

// Only the start and each reached deadline move the deadline: a burst of events between
// two ticks leaves it where it was, and the refresh after it waits 5 s from its own end.
TEST_F(Shell, ABurstOfEventsDoesNotMoveTheRefreshDeadline) {
  started();
  ASSERT_TRUE(control.deadline);
  const auto first = *control.deadline;
  for (int i = 0; i < 50; ++i) {
    clock->advance(40ms);
    proxy().post(ev::SigninCode{"code"});
    proxy().post(ev::AccessAsked{});
    proxy().post_urls({"kelvarun://x" + std::to_string(i)});
    pump();
    EXPECT_EQ(*control.deadline, first);
  }
  clock->advance(first - clock->now());
  handler->on_deadline();
  EXPECT_EQ(*control.deadline, first + 5s);
}

TEST_F(Shell, EventsReachTheirHandlersInPostingOrder) {
  started();
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([p = proxy(), t] {
      for (int i = 0; i < 100; ++i) p.post(ev::DownloadStatus{std::to_string(t), links::Waiting{std::to_string(i)}});
    });
  }
  for (auto& p : posters) p.join();
  // The flows see them one at a time on this thread; each poster's in its order.
  std::map<std::string, std::vector<int>> seen;
  while (auto m = channel->try_take()) {
    auto& e = std::get<UserEvent>(*m);
    auto& status = std::get<ev::DownloadStatus>(e.v);
    seen[status.id].push_back(std::stoi(std::get<links::Waiting>(status.state).reason));
    handler->on_message(std::move(*m));
  }
  for (int t = 0; t < 3; ++t) {
    auto& list = seen[std::to_string(t)];
    ASSERT_EQ(list.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i], i);
  }
  auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "event 17"), 300);
}

TEST_F(Shell, MenuChoicesGoToTheLibraryFirstThenTheStatusMenu) {
  library_ids = {"lib-7"};
  started();
  proxy().post(ev::Menu{"lib-7"});
  pump();
  EXPECT_TRUE(log->has("library menu lib-7"));
  EXPECT_FALSE(log->has("app menu lib-7"));
  // An id of a replaced menu does nothing.
  proxy().post(ev::Menu{"no-such-item"});
  pump();
  EXPECT_FALSE(log->has("app menu no-such-item"));
  EXPECT_FALSE(control.exit_code);
  // "Library…" posts the Library event, handled by the Library host.
  auto library_item = platform::ui::find_item(status_item->menu, "Library\u2026");
  ASSERT_TRUE(library_item);
  proxy().post(ev::Menu{library_item->id});
  pump();
  pump();
  EXPECT_TRUE(log->has("library open"));
  proxy().post(ev::Library{library::LibraryMessage{"{\"cmd\":\"ping\"}"}});
  pump();
  EXPECT_TRUE(log->has("library message {\"cmd\":\"ping\"}"));
}

// Whoever chose from outside hears what the choice reached: an item of the menu or the
// Library's is done, the id of an item gone since reaches nothing and is refused (it was
// answered ok), and a choice its maker stopped waiting for is never carried out.
TEST_F(Shell, AChoiceFromOutsideIsAnsweredByWhatItReached) {
  library_ids = {"lib-7"};
  started();
  const std::string refresh = platform::ui::find_item(status_item->menu, "Refresh")->id;
  struct Case {
    std::string id;
    bool given_up;
    std::optional<std::string> refused;  // none: answered ok
    std::optional<std::string> done;     // what the log shows once it was done
  };
  const std::vector<Case> cases = {
      {refresh, false, std::nullopt, "app menu " + refresh},
      {"lib-7", false, std::nullopt, "library menu lib-7"},
      {"drive/gone", false, "no menu item \u201cdrive/gone\u201d", std::nullopt},
      {refresh, true,
       "the program didn't take the choice within 20 s (a dialog may be waiting for an answer), so it was dropped",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t before = log->lines().size();
    // Its maker waits on a thread of its own; one that gave up posts it only afterwards.
    std::shared_ptr<platform::ui::MainThreadRequest> late;
    std::atomic<bool> answered{false};
    Status got = ok();
    std::thread maker([&] {
      got = platform::ui::ask_main_thread(*clock, "the choice", [&](std::shared_ptr<platform::ui::MainThreadRequest> r) {
        if (c.given_up) {
          late = std::move(r);
          return true;
        }
        return proxy().post(ev::Menu{c.id, std::move(r)});
      });
      answered = true;
    });
    while (!answered) {
      pump();
      if (c.given_up) clock->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    maker.join();
    if (late) proxy().post(ev::Menu{c.id, std::move(late)});
    pump();
    const auto lines = log->lines();
    std::optional<std::string> done;
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find(" menu ") != std::string::npos) done = lines[i];
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(got.ok() ? std::optional<std::string>() : std::optional(got.error().to_string()), c.refused);
  }
}

TEST_F(Shell, QuitStopsRemovesTheStatusItemAndExitsWithZero) {
  started();
  auto quit = platform::ui::find_item(status_item->menu, "Quit Kelvarun");
  ASSERT_TRUE(quit);
  proxy().post(ev::Menu{quit->id});
  proxy().post(ev::SigninCode{"after quit"});
  pump();
  EXPECT_EQ(control.exit_code, std::optional<int>(0));
  EXPECT_TRUE(log->has("server shutdown ends"));
  EXPECT_TRUE(log->has("status item removed"));
  EXPECT_FALSE(app->status_item);
  // Nothing is handled after the exit was asked for.
  EXPECT_FALSE(log->has("event 4"));
  EXPECT_TRUE(handler->exiting());
}

// Links of the program's own scheme are opened, and so are the share links it copies.
TEST_F(Shell, OnlyTheProgramsOwnLinksAreOpened) {
  started();
  proxy().post_urls({"kelvarun://a", "Kelvarun:b", "http://kelvarun/", "kelvarunx://c", "kel varun://d", ":x",
                     "kelvarun", "mailto:a@b", "https://share.kelvarun.net/s#KVSHARE1e",
                     "HTTPS://Share.Kelvarun.net/s#KVEMAIL1f", "https://share.kelvarun.net/s", "https://example.com/#KVSHARE1g",
                     "http://share.kelvarun.net/s#KVSHARE1h"});
  pump();
  std::vector<std::string> opened;
  for (const auto& line : log->lines())
    if (line.rfind("open link ", 0) == 0) opened.push_back(line.substr(10));
  EXPECT_EQ(opened, (std::vector<std::string>{"kelvarun://a", "Kelvarun:b", "https://share.kelvarun.net/s#KVSHARE1e",
                                              "HTTPS://Share.Kelvarun.net/s#KVEMAIL1f"}));
}

TEST_F(Shell, MountsReportThroughTheLoop) {
  mount::SavedComputer studio;
  studio.name = "Studio";
  studio.key[0] = 9;
  mounts->saved = {studio};
  started();
  ASSERT_TRUE(pump_until("event 3"));
  ASSERT_EQ(app->computers.size(), 1u);
  EXPECT_EQ(app->computers[0].state, MountStateKind::Mounted);
  auto texts = menu_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "\u2068Studio\u2069 \u2014 Connected"), texts.end());
}

}  // namespace
}  // namespace kv::shell::testing

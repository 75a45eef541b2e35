/*
 * Exercises the control socket from both ends: a server started on a temporary folder, and clients
 * that send it one JSON request per line and read one JSON answer per line back. The fixture's
 * handlers record what each request caused, so a test can compare the answers with the effects.
 * Timeouts are driven by a fake clock, and races by condition variables that hold a handler or the
 * test at a chosen point. The last test leaves the socket out and checks how a request handed to
 * the main thread ends when it is answered, ignored, dropped or never posted.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/src/ui/control_socket.h"

namespace kv::platform::ui {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

// Gives each test its own folder, menu holder and call log. The handlers capture the fixture, so a
// server made from them must be gone before the fixture is; the tests keep their servers as
// locals, which sees to that.
class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvctl-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array; dir takes its
    // own copy of the path before the array goes away.
    dir = ::mkdtemp(tmpl);
    shown = std::make_shared<ShownMenu>();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Builds a new set of handlers over the same shared state on each call. carry_out stays unset
  // here; the test that needs it sets it on its own copy.
  ControlHandlers handlers() {
    ControlHandlers h;
    h.shown = shown;
    h.choose = [this](const std::string& id) {
      std::lock_guard lock(mu);
      calls.push_back("choose " + id);
      return true;
    };
    h.open_url = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu);
      calls.push_back("open " + url);
      return ok();
    };
    h.open_library = [this]() -> Status {
      std::lock_guard lock(mu);
      calls.push_back("open library");
      return ok();
    };
    h.quit = [this] {
      std::lock_guard lock(mu);
      calls.push_back("quit");
      // The call is logged before the refusal, so a refused quit still shows up in calls.
      return !quit_refused;
    };
    return h;
  }

  // Tests rely on the positions: items[3] is the submenu, with an enabled entry at 0 and a checked
  // but disabled one at 1, and items[4] is the quit entry.
  Menu sample_menu() {
    using B = MenuBuilder;
    Menu m;
    m.items.push_back(B::info("heading", "Kelvarun \u2014 2 drives"));
    m.items.push_back(B::separator());
    m.items.push_back(B::item("library", "Library\u2026", true, Accelerator{"meta", "L"}));
    m.items.push_back(B::submenu("drive/data", "Data", {B::item("open/data", "Open in Finder"),
                                                       B::check("share/data", "Share on Home Network", true, false)}));
    m.items.push_back(B::item("quit", "Quit Kelvarun"));
    return m;
  }

  std::filesystem::path dir;
  // Held jointly with the handlers, so a menu shown after a server has started still reaches that
  // server.
  std::shared_ptr<ShownMenu> shown;
  // Guards calls, because a server runs the handlers on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> calls;
  bool quit_refused = false;
};

TEST_F(ControlSocket, AConfigurationFolderOfALongPathStillGetsItsSocket) {
  // sun_path holds 108 bytes; the folder's path alone is longer.
  auto deep = dir / std::string(60, 'a') / std::string(60, 'b');
  std::filesystem::create_directories(deep);
  auto path = control_socket_path(deep);
  // The folder comes to 17 + 61 + 61 = 139 characters before the socket's name is added. Without
  // this check the test could pass on a path that fits the address and prove nothing.
  ASSERT_GT(path.native().size(), 108u);
  auto server = ControlServer::start(path, handlers());
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty braces become the end iterator, so this counts the folder's entries: the socket must
  // be the only one, with no helper file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(deep), {}), 1);
  // The client has the same length limit to get round as the server, so a full round trip is
  // needed, not just a bound socket.
  auto answer = control_request(path, {{"op", "quit"}}, system_clock(), 2s);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ((*answer)["ok"], true);
  // Destroys the server held in the result, which must also remove its socket file.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ControlSocket, AnswersRequestsOverTheSocketWithMode0600) {
  auto path = control_socket_path(dir);
  auto server = ControlServer::start(path, handlers());
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the socket is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  auto before = control_request(path, {{"op", "menu"}}, system_clock(), 2s);
  // Two levels of success: the result says whether an answer came back at all, the "ok" field
  // inside it whether the request was granted. Here the first holds and the second doesn't.
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ((*before)["ok"], false);
  EXPECT_EQ((*before)["error"], "the status item isn't shown yet");

  // Kept in a local so that the ids expected below are read from the same menu that is shown.
  Menu menu = sample_menu();
  shown->show({menu, "Kelvarun", std::string("A notice.")});
  auto answer = control_request(path, {{"op", "menu"}}, system_clock(), 2s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["tooltip"], "Kelvarun");
  EXPECT_EQ((*answer)["notice"], "A notice.");
  EXPECT_EQ((*answer)["menu"][0]["text"], "Kelvarun \u2014 2 drives");
  EXPECT_EQ((*answer)["menu"][0]["enabled"], false);
  EXPECT_EQ((*answer)["menu"][1]["kind"], "separator");
  EXPECT_EQ((*answer)["menu"][2]["accelerator"], "meta+L");
  EXPECT_EQ((*answer)["menu"][3]["items"][1]["checked"], true);

  // A title is looked up inside submenus too, and the answer names the id it resolved to.
  auto by_title = control_request(path, {{"op", "choose"}, {"item", "Open in Finder"}}, system_clock(), 2s);
  ASSERT_TRUE(by_title.ok());
  EXPECT_EQ((*by_title)["id"], menu.items[3].items[0].id);
  // Picking the quit entry goes through choose like any other item, so it is logged as a choice
  // and not as "quit".
  auto by_id = control_request(path, {{"op", "choose"}, {"item", menu.items[4].id}}, system_clock(), 2s);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ((*by_id)["ok"], true);
  ASSERT_TRUE(control_request(path, {{"op", "open-url"}, {"url", "kelvarun://x"}}, system_clock(), 2s).ok());
  ASSERT_TRUE(control_request(path, {{"op", "open-library"}}, system_clock(), 2s).ok());
  ASSERT_TRUE(control_request(path, {{"op", "quit"}}, system_clock(), 2s).ok());
  std::lock_guard lock(mu);
  // Each request waits for its answer before the next is sent, so the log's order is the order of
  // the requests.
  EXPECT_EQ(calls, (std::vector<std::string>{"choose " + menu.items[3].items[0].id, "choose " + menu.items[4].id,
                                              "open kelvarun://x", "open library", "quit"}));
}

TEST_F(ControlSocket, RefusesBadRequests) {
  shown->show({sample_menu(), "Kelvarun", std::nullopt});
  struct Case {
    std::string line;
    std::string error;
  };
  // Parse errors carry the column where reading stopped: {"op":"choose"} is 15 characters long and
  // the missing field is noticed at its closing brace, hence column 15, while in {"op":1} the
  // wrong value itself sits at column 7.
  std::vector<Case> cases = {
      {"{\"op\":\"choose\",\"item\":\"Nope\"}", "no menu item \u201cNope\u201d"},
      {"{\"op\":\"choose\",\"item\":\"Share on Home Network\"}",
       "the menu item \u201cShare on Home Network\u201d is disabled"},
      {"{\"op\":\"choose\",\"item\":\"Data\"}", "\u201cData\u201d is a submenu"},
      {"{\"op\":\"choose\",\"item\":\"\"}", "no menu item \u201c\u201d"},
      {"{\"op\":\"choose\"}", "missing field `item` at line 1 column 15"},
      {"{\"op\":\"fly\"}", "unknown request \u201cfly\u201d"},
      {"{\"op\":1}", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"[1]", "invalid type: sequence, expected a control request at line 1 column 3"},
      {"{\"op\":", "EOF while parsing an object at line 1 column 6"},
  };
  auto h = handlers();
  for (const auto& c : cases) {
    // Called directly, without a socket. Malformed input must also come back as an answer with
    // "ok" false.
    auto j = answer_control_request(h, c.line);
    EXPECT_EQ(j["ok"], false) << c.line;
    EXPECT_EQ(j["error"], c.error) << c.line;
  }
  quit_refused = true;
  EXPECT_EQ(answer_control_request(h, "{\"op\":\"quit\"}")["error"], "the program is quitting");
  std::lock_guard lock(mu);
  // Only the refused quit is logged, which shows that none of the bad requests above got as far as
  // a handler.
  EXPECT_EQ(calls, std::vector<std::string>{"quit"});
}

TEST_F(ControlSocket, ManyRequestsOnOneConnectionAndAnOverlongLine) {
  auto path = control_socket_path(dir);
  auto server = ControlServer::start(path, handlers());
  ASSERT_TRUE(server.ok());
  // A hand-made client, since control_request sends a single request per call and this test needs
  // several lines on one connection.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The last 70000 bytes have no newline after them, so the server has to refuse once the line
  // passes 65536 bytes instead of waiting for its end.
  std::string lines = "{\"op\":\"open-url\",\"url\":\"a\"}\n{\"op\":\"open-url\",\"url\":\"b\"}\n" +
                      std::string(70000, 'x');
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  std::string got;
  char buf[4096];
  // A stream may split or join the answers, so reading goes on until three newlines are in. A read
  // of 0 means the server hung up early and fails the test rather than looping.
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(got,
            "{\"ok\":true}\n{\"ok\":true}\n{\"ok\":false,\"error\":\"the request is longer than 65536 bytes\"}\n");
}

TEST_F(ControlSocket, ClientGivesUpOnASilentPeerAtTheClockDeadline) {
  // A listener that never answers.
  auto path = dir / "silent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so the client connects
  // and sends, and is then left waiting for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  FakeClock clock;
  std::atomic<bool> done{false};
  // The clock is moved repeatedly because the test can't tell when the client works out its
  // deadline. Six steps of 500 ms cover the 3 s, which takes only milliseconds of real time.
  std::thread mover([&] {
    while (!done) {
      clock.advance(500ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = control_request(path, {{"op", "menu"}}, clock, 3s);
  // Has to be set before the join, as the mover loops until it sees it.
  done = true;
  mover.join();
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);

  // Nothing moves the clock any more, so this failure has to come from connecting and not from the
  // deadline.
  auto none = control_request(dir / "absent.sock", {{"op", "menu"}}, clock, 3s);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().to_string().find("couldn't reach the running copy"), std::string::npos);
}

// Whether the server has closed its end of `fd` within a few seconds.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits up to five real seconds; a connection that stays open and silent counts as not hung up.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  // Zero from recv means end of stream. Unread data gives 1 and an error gives -1, so neither is
  // taken for a hang-up.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(ControlSocket, QuietClientsMakeWayForNewOnesAndAreLetGoInTime) {
  auto path = control_socket_path(dir);
  FakeClock clock;
  // Only the server runs on the fake clock. The clients below time themselves by the system clock,
  // so advancing the fake one can't make their requests expire.
  auto server = ControlServer::start(path, handlers(), clock);
  ASSERT_TRUE(server.ok());
  // Sixteen clients that connect and say nothing.
  std::vector<int> quiet;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    quiet.push_back(fd);
  }
  // The next one is answered, and one of the quiet ones made way for it.
  auto first = control_request(path, {{"op", "open-url"}, {"url", "a"}}, system_clock(), 5s);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ((*first)["ok"], true);
  int gone = 0;
  std::vector<int> left;
  for (int fd : quiet) {
    pollfd p{fd, POLLIN, 0};
    // The poll without a wait comes first so that clients still connected don't each cost
    // hung_up's five seconds.
    if (::poll(&p, 1, 0) > 0 && hung_up(fd)) ++gone;
    else left.push_back(fd);
  }
  EXPECT_EQ(gone, 1);
  // Room below the cap, so that the requests below make no one else make way.
  for (int i = 0; i < 3; ++i) {
    ::close(left.back());
    // Closed descriptors leave quiet as well, because the last loop closes everything still in it
    // and a number closed twice may by then belong to something else. Of the 15 clients left, 12
    // remain.
    quiet.erase(std::find(quiet.begin(), quiet.end(), left.back()));
    left.pop_back();
  }
  // Thirty seconds later on the server's clock, the rest are let go.
  clock.advance(29s);
  // An answer after the clock has moved shows the server at work at 29 s, so the silence checked
  // next means the quiet clients were kept.
  auto still = control_request(path, {{"op", "open-url"}, {"url", "b"}}, system_clock(), 5s);
  ASSERT_TRUE(still.ok());
  for (int fd : left) {
    pollfd p{fd, POLLIN, 0};
    // Zero means neither data nor a hang-up is there to report.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "fd " << fd << " of " << left.size() << " revents " << p.revents;
  }
  clock.advance(1s);
  auto again = control_request(path, {{"op", "open-url"}, {"url", "c"}}, system_clock(), 5s);
  ASSERT_TRUE(again.ok());
  for (int fd : left) EXPECT_TRUE(hung_up(fd));
  for (int fd : quiet) ::close(fd);
}

// A request that waits (a choice the main thread can't take while a dialog waits for its
// user) holds up no other: the socket answers the others meanwhile, the answer to that
// dialog among them, and then the choice once it is done.
TEST_F(ControlSocket, ARequestThatWaitsHoldsUpNoOther) {
  shown->show({sample_menu(), "Kelvarun", std::nullopt});
  // The gate and its flags are declared before the server, so they outlive it and the handler that
  // refers to them.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool waiting = false, open = false;
  auto h = handlers();
  // Stands in for a main thread held up by a dialog: it reports that it was entered, then blocks
  // until the test opens the gate.
  h.carry_out = [&](const std::string&) -> Status {
    std::unique_lock lock(gate_mu);
    waiting = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    return ok();
  };
  auto path = control_socket_path(dir);
  auto server = ControlServer::start(path, h);
  ASSERT_TRUE(server.ok());
  // Written by the chooser thread and read only after the join, so it needs no lock.
  Result<json::Json> chosen = Error("not yet");
  std::thread chooser(
      [&] { chosen = control_request(path, {{"op", "choose"}, {"item", "Quit Kelvarun"}}, system_clock(), 60s); });
  {
    std::unique_lock lock(gate_mu);
    // Waiting for the handler to be entered makes sure the requests below really overlap the
    // choice. This expects rather than asserts: an early return would destroy a thread not yet
    // joined, which ends the whole program.
    EXPECT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return waiting; }));
  }
  for (const json::Json& request : {json::Json{{"op", "menu"}}, json::Json{{"op", "open-url"}, {"url", "kelvarun://y"}}}) {
    auto answer = control_request(path, request, system_clock(), 30s);
    EXPECT_TRUE(answer.ok() && (*answer)["ok"] == true)
        << json::compact(request) << ": " << (answer ? json::compact(*answer) : answer.error().to_string());
  }
  {
    std::lock_guard lock(gate_mu);
    // Set under the lock so the handler can't miss it between its check and its wait. It must come
    // before the join, as the chooser's answer depends on it.
    open = true;
  }
  gate_cv.notify_all();
  chooser.join();
  ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
  EXPECT_EQ((*chosen)["ok"], true);
}

// A quit is answered though the program ends at once after it: the answer to a request
// carried out goes out before the socket closes, however the program's end and the answer
// come together.
TEST_F(ControlSocket, AQuitIsAnsweredThoughTheProgramEndsRightAfterIt) {
  auto path = control_socket_path(dir);
  // How the shutdown and the answer interleave varies from run to run, so the race is tried thirty
  // times, with a new server on the same path each time.
  for (int round = 0; round < 30; ++round) {
    std::mutex quit_mu;
    std::condition_variable quit_cv;
    bool quitting = false;
    auto h = handlers();
    // Signals from inside the handler, before the server has its return value and so before an
    // answer can have been written.
    h.quit = [&] {
      std::lock_guard lock(quit_mu);
      quitting = true;
      quit_cv.notify_all();
      return true;
    };
    auto server = ControlServer::start(path, h);
    ASSERT_TRUE(server.ok());
    Result<json::Json> answer = Error("not yet");
    std::thread asker([&] { answer = control_request(path, {{"op", "quit"}}, system_clock(), 60s); });
    {
      std::unique_lock lock(quit_mu);
      ASSERT_TRUE(quit_cv.wait_for(lock, 60s, [&] { return quitting; }));
    }
    // Tears the server down while the answer may still be on its way; that answer must reach the
    // asker all the same.
    server->reset();
    asker.join();
    ASSERT_TRUE(answer.ok()) << "round " << round << ": " << answer.error().to_string();
    EXPECT_EQ((*answer)["ok"], true);
  }
}

TEST_F(ControlSocket, ReplacesAStaleSocketFile) {
  auto path = control_socket_path(dir);
  {
    auto first = ControlServer::start(path, handlers());
    ASSERT_TRUE(first.ok());
  }
  // A file left behind by a copy that crashed.
  { std::ofstream(path) << "stale"; }
  // What is in the way is an ordinary file, not a socket, and starting must replace it.
  auto second = ControlServer::start(path, handlers());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  shown->show({sample_menu(), "Kelvarun", std::nullopt});
  // An answer on the path shows that the new socket is what now lies there.
  EXPECT_TRUE(control_request(path, {{"op", "menu"}}, system_clock(), 2s).ok());
}


// A request to the main thread is carried out before its answer says ok, or dropped before
// its answer says it failed, whatever the main thread comes to do with it, and however late.
TEST(MainThreadRequest, IsCarriedOutBeforeItsAnswerSaysOkOrDroppedBeforeItSaysFailed) {
  struct Case {
    const char* name;
    bool loop_gone;  // the post fails
    // What the main thread does once the request is posted; false: the request's last
    // holder lets it go unhandled (the loop dropped what it had queued).
    std::function<bool(MainThreadRequest&)> main;
    std::optional<std::string> error;  // none: ok
  };
  // The common end of the message for a request given up untaken; the check after the join uses it
  // again to pick out that case.
  const std::string held = " within 20 s (a dialog may be waiting for an answer), so it was dropped";
  // The wording depends on whether take() succeeded before the 20 s ran out: untaken, the request
  // is reported as dropped; taken but unanswered, it may still be carried out, and the message
  // says so.
  const std::vector<Case> cases = {
      {"answered ok", false,
       [](MainThreadRequest& r) {
         EXPECT_TRUE(r.take());
         r.answer(ok());
         return true;
       },
       std::nullopt},
      {"answered with an error", false,
       [](MainThreadRequest& r) {
         EXPECT_TRUE(r.take());
         r.answer(Error("no menu item \u201cx\u201d"));
         r.answer(ok());  // said once
         return true;
       },
       "no menu item \u201cx\u201d"},
      {"never taken", false, [](MainThreadRequest&) { return true; }, "the program didn't take the choice" + held},
      {"taken and never finished", false, [](MainThreadRequest& r) { return r.take(); },
       "the program took the choice but didn't say how it went within 20 s; it may still be carried out"},
      {"dropped unhandled", false, [](MainThreadRequest&) { return false; }, "the program is quitting"},
      {"posted after the loop went", true, nullptr, "the program is quitting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<MainThreadRequest> posted;
    std::atomic<bool> answered{false};
    Status got = ok();
    // ask_main_thread blocks until there is an outcome, so it gets its own thread while the test
    // plays the main thread.
    std::thread asker([&] {
      got = ask_main_thread(clock, "the choice", [&](std::shared_ptr<MainThreadRequest> r) {
        // Returning false reports that the post failed; the request is let go here and main is
        // never called for this case.
        if (c.loop_gone) return false;
        std::lock_guard lock(mu);
        posted = std::move(r);
        cv.notify_all();
        return true;
      });
      answered = true;
    });
    if (!c.loop_gone) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return posted != nullptr; }));
      // Letting go of the test's reference without an answer is what the asker must notice and
      // report as quitting.
      if (!c.main(*posted)) posted.reset();
    }
    // Time passes until the asker has its answer.
    while (!answered) {
      // Twenty steps are enough for the cases that run into the 20 s limit; the others end as soon
      // as the asker has returned.
      clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    asker.join();
    // Success is turned into an empty optional so that it compares equal to a case with no error.
    EXPECT_EQ(got.ok() ? std::optional<std::string>() : std::optional(got.error().to_string()), c.error);
    // Given up, it can never be taken afterwards.
    if (posted && c.error == "the program didn't take the choice" + held) {
      EXPECT_FALSE(posted->take());
    }
  }
}

}  // namespace
}  // namespace kv::platform::ui

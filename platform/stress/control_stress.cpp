// Many scripts at the control socket at once, and hostile clients beside them, while the
// main thread rebuilds the menu and now and then stops for a while, as a dialog stops it:
// each script puts texts on the clipboard and chooses items by id. A choice the socket
// accepts reaches the main thread once; one given up while the main thread was stopped,
// never; an id no item has is refused; and a choice sent after a text was put on the
// clipboard finds that text on the main thread's clipboard, however the scripts interleave.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/src/ui/control_socket.h"
#include "platform/src/ui/event_channel.h"

namespace kv::platform::ui {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

constexpr int kScripts = 8;
constexpr int kRounds = 60;
constexpr int kHostile = 6;  // with the scripts, fewer than the socket's 16 places

// The menu the main thread shows: one "paste" item per script, and one that comes and goes.
Menu menu_with(bool coming) {
  Menu m;
  m.items.push_back(MenuBuilder::info("heading", "Kelvarun"));
  for (int c = 0; c < kScripts; ++c)
    m.items.push_back(MenuBuilder::item("paste/" + std::to_string(c), "Paste " + std::to_string(c)));
  if (coming) m.items.push_back(MenuBuilder::item("coming", "Coming and Going"));
  return m;
}

// Sends raw bytes and never reads the answers.
void hostile(const std::filesystem::path& path, const std::atomic<bool>& done, int n) {
  while (!done) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string junk[] = {"not json\n", "{\"op\":\"choose\",\"item\":\"paste/0\"", "{\"op\":7}\n",
                                  std::string(70'000, '{') + "\n", "{\"op\":\"set-clipboard\"}\n"};
      const std::string& sent = junk[static_cast<size_t>(n++) % std::size(junk)];
      (void)!::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
  }
}

TEST(ControlStress, ScriptsAndHostileClientsAtOnceWhileTheMenuChanges) {
  char tmpl[] = "/tmp/kvctlstress-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = control_socket_path(dir);

  auto shown = std::make_shared<ShownMenu>();
  shown->show({menu_with(true), "Kelvarun", std::nullopt});
  auto channel = std::make_shared<Channel<std::function<void()>>>();
  Proxy<std::function<void()>> proxy(channel);
  auto desktop = std::make_shared<HeadlessDesktop>();

  // The main thread's side: what it was asked, in order.
  int copies = 0;                                 // texts put on the desktop's clipboard so far
  std::map<std::string, int> copied_as;           // each text: the how-manieth copy it was
  std::map<int, std::vector<int>> pasted;         // each script's pastes: how many copies they saw
  int comings = 0;
  std::vector<std::string> strays;

  // The program's clock, which runs on while the main thread stops.
  FakeClock clock;
  ControlHandlers handlers;
  handlers.shown = shown;
  handlers.desktop = desktop;
  handlers.carry_out = [&](const std::string& id) {
    return ask_main_thread(clock, "the choice", [&](std::shared_ptr<MainThreadRequest> r) {
      return !proxy.post([&, id, r] {
        if (!r->take()) return;
        if (id.rfind("paste/", 0) == 0) {
          pasted[std::stoi(id.substr(6))].push_back(copies);
        } else if (id == "coming") {
          ++comings;
        } else {
          strays.push_back(id);
        }
        r->answer(ok());
      });
    });
  };
  handlers.set_clipboard = [&](const std::string& text) {
    desktop->remember(text);
    return !proxy.post([&, text] { copied_as[text] = ++copies; });
  };
  handlers.open_url = [](const std::string&) -> Status { return ok(); };
  handlers.quit = [] { return true; };
  auto server = ControlServer::start(path, handlers);
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  std::atomic<bool> done{false};
  std::atomic<int> accepted_comings{0}, refused_comings{0}, given_up{0};
  // 20 s of the program's time pass in some 200 ms: a choice waits that long only while
  // the main thread stops.
  std::thread mover([&] {
    while (!done) {
      clock.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread main([&] {
    bool coming = true;
    int rounds = 0;
    auto next_stop = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      // Once the scripts are done, what they posted is all queued: one more turn takes it.
      const bool last = done;
      while (auto call = channel->try_take()) (*call)();
      if (last) break;
      if (++rounds % 3 == 0) {
        coming = !coming;
        shown->set_menu(menu_with(coming), std::nullopt);
      }
      if (std::chrono::steady_clock::now() >= next_stop) {
        std::this_thread::sleep_for(600ms);
        next_stop = std::chrono::steady_clock::now() + 2s;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> others;
  for (int h = 0; h < kHostile; ++h) others.emplace_back(hostile, path, std::cref(done), h);

  std::vector<std::thread> scripts;
  std::mutex failed_mu;
  std::vector<std::string> failed;
  std::vector<std::vector<int>> pasted_rounds(kScripts);  // each script's rounds whose paste was said done
  const std::string dropped =
      "the program didn't take the choice within 20 s (a dialog may be waiting for an answer), so it was dropped";
  for (int c = 0; c < kScripts; ++c) {
    scripts.emplace_back([&, c] {
      auto ask = [&](const json::Json& request) -> std::optional<json::Json> {
        auto answer = control_request(path, request, system_clock(), 20s);
        if (!answer) {
          std::lock_guard lock(failed_mu);
          failed.push_back(answer.error().to_string());
          return std::nullopt;
        }
        return *answer;
      };
      for (int s = 0; s < kRounds; ++s) {
        const std::string text = std::to_string(c) + ":" + std::to_string(s);
        auto set = ask({{"op", "set-clipboard"}, {"text", text}});
        auto paste = ask({{"op", "choose"}, {"item", "paste/" + std::to_string(c)}});
        auto coming = ask({{"op", "choose"}, {"item", "coming"}});
        ASSERT_TRUE(set && paste && coming);
        EXPECT_EQ((*set)["ok"], true);
        if ((*paste)["ok"] == true) {
          pasted_rounds[c].push_back(s);
        } else {
          EXPECT_EQ((*paste)["error"], dropped);
          ++given_up;
        }
        if ((*coming)["ok"] == true) {
          ++accepted_comings;
        } else if ((*coming)["error"] == dropped) {
          ++given_up;
        } else {
          EXPECT_EQ((*coming)["error"], "no menu item \u201c" "coming" "\u201d");
          ++refused_comings;
        }
        auto held = ask({{"op", "clipboard"}});
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)["ok"], true);
      }
    });
  }
  for (auto& t : scripts) t.join();
  done = true;
  for (auto& t : others) t.join();
  mover.join();
  main.join();
  server->reset();
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(failed.empty()) << failed.front();
  EXPECT_TRUE(strays.empty());
  // Each accepted choice arrived once, and none given up did; the menu came and went while
  // the scripts chose.
  EXPECT_EQ(comings, accepted_comings.load());
  EXPECT_GT(refused_comings.load(), 0);
  EXPECT_GT(accepted_comings.load(), 0);
  EXPECT_GT(given_up.load(), 0);
  // A script's paste came after the text it had put on the clipboard before it, every time.
  ASSERT_EQ(copied_as.size(), static_cast<size_t>(kScripts * kRounds));
  for (int c = 0; c < kScripts; ++c) {
    ASSERT_EQ(pasted[c].size(), pasted_rounds[c].size()) << c;
    for (size_t k = 0; k < pasted[c].size(); ++k) {
      const int s = pasted_rounds[c][k];
      EXPECT_GE(pasted[c][k], copied_as[std::to_string(c) + ":" + std::to_string(s)]) << c << ":" << s;
    }
  }
}

}  // namespace
}  // namespace kv::platform::ui

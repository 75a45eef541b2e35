// kvtool mount: a paired computer's drives as a read-only folder.
//   start   mounts the computer's drives at FOLDER and stays until killed or until the
//           folder is unmounted (`kvtool mount stop FOLDER`); --bridge PROGRAM mounts
//           through another bridge program (the tests' own)
//   stop    unmounts FOLDER
//   folder  the mount folder of a computer's name

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/json.h"
#include "mount/src/lifecycle.h"
#include "mount/src/link.h"
#include "mount/src/saved.h"
#include "p2p/src/addr_json.h"
#include "remote/src/client/client.h"
#include "remote/src/known_addrs.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::mount;

// Runs the life of a read-only mount from the command line. Starting one puts a coroutine on an
// io_context driven by two threads: it binds a client endpoint, builds a link to the computer,
// starts the mount on that link and then waits inside the coroutine until it is time to stop. A
// failure is left in a local variable that is read only after both threads have finished. Stopping
// needs nothing but the folder, so another process can do it, and the running mount notices by
// polling.
int fail(const Error& e) {
  std::cerr << "kvtool: " << e.to_string() << '\n';
  return 1;
}

// A computer by address JSON, or by endpoint id: its saved record, else an address the
// known addresses fill in.
Result<p2p::EndpointAddr> computer(const std::filesystem::path& dir, const std::string& text) {
  // A leading brace is what selects JSON; other text, the empty string included, has to parse as
  // an endpoint id or its error is returned.
  if (!text.empty() && text.front() == '{') return p2p::addr_from_json_text(text);
  KV_TRY(auto id, p2p::EndpointId::parse(text));
  // Saved computers are matched by key, and the first match wins.
  for (const auto& c : saved::load(dir))
    if (c.key == id.bytes()) return saved::to_addr(c);
  return p2p::EndpointAddr{id, {}, {}};
}

// Returns 1 when the endpoint can't be bound or the mount can't start, and 0 once a mount has run
// and been stopped.
int cmd_start(const std::vector<std::string>& args) {
  std::optional<std::string> config;
  std::optional<std::filesystem::path> bridge;
  std::vector<std::string> pos;
  // args[0] is the word start. An option given last, without its value, fails the first two tests
  // and is reported by the third as unknown.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (args[i] == "--bridge" && i + 1 < args.size()) {
      bridge = std::filesystem::absolute(args[++i]);
    } else if (args[i].rfind("--", 0) == 0) {
      return kvtool::usage_error("unknown option " + args[i]);
    } else {
      pos.push_back(args[i]);
    }
  }
  if (!config || pos.size() != 2) return kvtool::usage_error("mount start needs --config, ID and FOLDER");
  const std::filesystem::path dir = *config;
  auto addr = computer(dir, pos[0]);
  if (!addr) return fail(addr.error());
  // cmd_stop builds its path the same way, so both commands spell a folder alike: from /home/u,
  // `./a/../m` becomes /home/u/m. Symbolic links are not resolved.
  const std::filesystem::path folder = std::filesystem::absolute(pos[1]).lexically_normal();

  asio::io_context io;
  asio::thread_pool blocking(4);
  // Keeps both threads inside io.run() until the task resets it. A new way out of the task must
  // reset it too, or the command hangs.
  auto work = asio::make_work_guard(io);
  std::optional<Error> failed;
  auto task = [&]() -> asio::awaitable<void> {
    auto ep = co_await remote::Client::bind(dir, p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    if (!ep) {
      failed = ep.error();
      work.reset();
      co_return;
    }
    auto known_path = dir / remote::kKnownAddrsFile;
    // Beside the running program (or a command holding the folder) the addresses it keeps
    // are used, and it alone writes them.
    std::optional<std::filesystem::path> kept;
    if (!kvtool::folder_held(dir)) kept = known_path;
    auto known = std::make_shared<remote::KnownAddrs>(kept, remote::known_addrs::read_file(known_path));
    auto link = Remote::create(*ep, *addr);
    link->with_known_addrs(known);
    Places places{io.get_executor(), blocking.get_executor()};
    if (bridge) places.bridge = *bridge;
    auto started = co_await RunningMount::start_with(link, folder, places);
    if (!started) {
      failed = started.error();
      (*ep)->close();
      work.reset();
      co_return;
    }
    auto m = std::move(*started);
    json::Json j = json::Json::object();
    j["mounted"] = folder.string();
    j["port"] = m->port();
    j["bridge"] = places.bridge.string();
    kvtool::print_json_line(json::compact(j));
    // The command keeps running after this line, and stdio holds back output to a pipe, so a
    // waiting reader needs the flush.
    std::fflush(stdout);
    // Until a signal, or until the folder is unmounted from outside.
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    bool signalled = false;
    // The cancel below completes this wait with an error. The handler then touches nothing, as the
    // coroutine's locals may already be gone.
    signals.async_wait([&](const asio::error_code& ec, int) {
      if (!ec) signalled = true;
    });
    asio::steady_timer tick(io);
    // A signal or an outside unmount is seen at the next tick, so within about 200 ms.
    while (!signalled && is_mounted(folder)) {
      tick.expires_after(std::chrono::milliseconds(200));
      asio::error_code ec;
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    signals.cancel();
    co_await m->stop();
    work.reset();
  };
  // The lambda stays in a named variable because the coroutine reaches its captures through it;
  // both must live until the threads have finished.
  asio::co_spawn(io, task(), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  blocking.join();
  if (failed) return fail(*failed);
  return 0;
}

int cmd_stop(const std::vector<std::string>& args) {
  if (args.size() != 2) return kvtool::usage_error("mount stop needs FOLDER");
  const std::filesystem::path folder = std::filesystem::absolute(args[1]).lexically_normal();
  if (!is_mounted(folder)) return fail(Error("nothing is mounted at " + folder.string()));
  asio::io_context io;
  asio::thread_pool blocking(1);
  bool gone = false;
  auto task = [&]() -> asio::awaitable<void> {
    Places places{io.get_executor(), blocking.get_executor()};
    // The result is read only after io.run() has returned, when the coroutine has ended.
    gone = co_await unmount(places, folder);
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  blocking.join();
  if (!gone) return fail(Error("couldn't unmount " + folder.string()));
  json::Json j = json::Json::object();
  j["unmounted"] = folder.string();
  kvtool::print_json_line(json::compact(j));
  return 0;
}

int cmd_folder(const std::vector<std::string>& args) {
  if (args.size() != 2) return kvtool::usage_error("mount folder needs NAME");
  SavedComputer c;
  c.name = args[1];
  json::Json j = json::Json::object();
  j["name"] = saved::folder_name(args[1]);
  // The name is printed in any case, the directory only when there is one.
  if (auto d = saved::mount_dir(c)) j["dir"] = d->string();
  kvtool::print_json_line(json::compact(j));
  return 0;
}

kvtool::Register reg(
    "mount",
    {{"start --config DIR [--bridge PROGRAM] ID FOLDER",
      "mount a paired computer's drives at FOLDER until killed or unmounted (--bridge: another bridge program, "
      "for tests)"},
     {"stop FOLDER", "unmount FOLDER"},
     {"folder NAME", "the mount folder of a computer's name"}},
    [](const std::vector<std::string>& args) -> int {
      if (args.empty()) return kvtool::usage_error("mount needs start, stop or folder");
      if (args[0] == "start") return cmd_start(args);
      if (args[0] == "stop") return cmd_stop(args);
      if (args[0] == "folder") return cmd_folder(args);
      return kvtool::usage_error("unknown mount command " + args[0]);
    });

}  // namespace

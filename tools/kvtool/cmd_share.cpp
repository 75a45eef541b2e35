// kvtool share: share links between real processes.
//   serve   answers share links of a configuration folder (and makes one with --item);
//           a running serve takes `revoke` through "share-serve.sock" in the folder
//   list    the shares of a configuration folder
//   revoke  turns a share off
//   get     downloads a link into a folder, with resume across runs

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "account/src/client.h"
#include "core/src/json.h"
#include "p2p/src/addr_json.h"
#include "platform/src/ui/control_socket.h"
#include "remote/src/server/server.h"
#include "remote/src/share/download.h"
#include "remote/src/share/store.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::remote;
using json::Json;

// Carries the share commands between real processes: the words are parsed into options once, then
// one handler runs for the subcommand. Serving and downloading each run an asio loop on two
// threads until it has no work left, and only then look at the outcome their coroutine stored.
// Serve, revoke and get deal with whoever else holds the folder, while list just reads the share
// file. The socket name below joins two of them: serve listens on it, and revoke tries it before
// anything else. Results go to standard output as JSON lines, progress and failures to standard
// error.
constexpr const char* kSocketName = "share-serve.sock";

// A multimap, because --drive may be repeated; equal_range gives the drives back in the order they
// were typed. The other options are read through one(), which yields a single value or nothing.
struct Args {
  std::multimap<std::string, std::string> named;
  std::vector<std::string> words;
  std::optional<std::string> one(const std::string& key) const {
    auto it = named.find(key);
    if (it == named.end()) return std::nullopt;
    return it->second;
  }
};

// Starts at 1 because args[0] is the subcommand. Each known option takes the next word as its
// value, whatever that word looks like, and a word without "--" is positional. So `get --config D
// LINK --into F` gives named {--config: D, --into: F} and words {LINK}. The set of options is
// shared by the subcommands, so one that a subcommand has no use for is accepted and ignored.
Result<Args> read_args(const std::vector<std::string>& args) {
  static const std::set<std::string> known = {"--config", "--drive",   "--port",  "--item",
                                              "--lifetime", "--people", "--into", "--service",
                                              "--token"};
  Args out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      out.words.push_back(args[i]);
      continue;
    }
    // The size test has to come before args[i + 1] is read below: an option standing last has no
    // value.
    if (!known.count(args[i]) || i + 1 == args.size()) return Error("bad option " + args[i]);
    out.named.emplace(args[i], args[i + 1]);
    ++i;
  }
  return out;
}

// Status 1 is for work that failed; usage_error gives 2 for a wrong command line.
int fail(const Error& e) {
  std::cerr << "kvtool: " << e.to_string() << std::endl;
  return 1;
}

Json share_json(const share::Share& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name();
  j["drive"] = s.drive;
  j["path"] = s.path;
  j["is_dir"] = s.is_dir;
  j["kind"] = s.kind == share::ShareKind::People ? "people" : "link";
  j["expires"] = s.expires;
  Json people = Json::array();
  for (const auto& p : s.people) people.push_back(p.email);
  j["people"] = std::move(people);
  return j;
}

// --- serve ---

// Answers "revoke ID" lines on the folder's socket while serve runs.
asio::awaitable<void> control(std::shared_ptr<LocalServer> server, asio::local::stream_protocol::socket socket) {
  // A client that closes before sending a newline ends up in `ec` and gets no reply.
  asio::streambuf in;
  std::error_code ec;
  co_await asio::async_read_until(socket, in, '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string line;
  // Each temporary istream takes one word and leaves the rest in the shared streambuf, so "revoke
  // abc" puts "revoke" in `line` and "abc" in `id`. With no second word `id` stays empty and goes
  // to revoke_share like that.
  std::istream(&in) >> line;
  std::string id;
  std::istream(&in) >> id;
  Json j = Json::object();
  if (line != "revoke") {
    j["error"] = "unknown command";
  } else if (Status s = server->revoke_share(id); !s) {
    j["error"] = s.error().to_string();
  } else {
    j["revoked"] = id;
  }
  std::string reply = json::compact(j) + "\n";
  // A failed write is ignored, since the share is already off by then. `reply` is a local of the
  // coroutine, so it lives until the write has completed.
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

int cmd_serve(const Args& a) {
  auto dir = a.one("--config");
  if (!dir) return kvtool::usage_error("share serve needs --config");
  // This serve is the folder's one writer until it is killed.
  auto held = kvtool::hold_state(*dir);
  if (!held) return fail(held.error());
  // Two different outcomes: an error means the hold couldn't be tried, an empty value means
  // another process has the folder.
  if (!*held) return kvtool::refuse_beside_program(*dir, "serves its shares", "");
  std::vector<DriveRoot> drives;
  for (auto [it, end] = a.named.equal_range("--drive"); it != end; ++it) {
    // Splits at the first '=', so a path may contain one but a name can't: "a=b=c" is drive "a" at
    // "b=c". An empty name is refused.
    auto eq = it->second.find('=');
    if (eq == std::string::npos || eq == 0) return kvtool::usage_error("--drive takes NAME=PATH");
    drives.push_back(DriveRoot{it->second.substr(0, eq), it->second.substr(eq + 1), std::nullopt, 0, 0});
  }
  uint16_t port = 0;
  std::chrono::nanoseconds lifetime = std::chrono::hours(24);
  try {
    size_t used = 0;
    if (auto p = a.one("--port")) {
      // `used` is the number of characters parsed, so "80x" gives 2 against a size of 3 and is
      // refused. Text that is no number at all throws and is caught below. Port 0, also the
      // default, lets the system pick a free one.
      const unsigned long n = std::stoul(*p, &used);
      if (used != p->size() || n > 65535) return kvtool::usage_error("--port takes a UDP port number");
      port = static_cast<uint16_t>(n);
    }
    if (auto l = a.one("--lifetime")) {
      const double seconds = std::stod(*l, &used);
      // Written as !(seconds >= 0) so that NaN, which fails every comparison, is refused along
      // with negative numbers.
      if (used != l->size() || !(seconds >= 0) || seconds > 1e12) return kvtool::usage_error("--lifetime takes seconds");
      lifetime = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    }
  } catch (const std::exception&) {
    return kvtool::usage_error("--port and --lifetime take numbers");
  }
  std::vector<share::PersonInput> people;
  // A list with entries makes --item a people share further down, and --lifetime then has no
  // effect, because only the link share is given it.
  if (auto p = a.one("--people")) {
    std::stringstream list(*p);
    for (std::string addr; std::getline(list, addr, ',');) people.emplace_back(addr, std::nullopt);
  }

  ServerOptions options;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  options.bind_addr = p2p::SocketAddr(loopback, 0);
  options.share_bind_addr = p2p::SocketAddr(loopback, port);
  // Reads are reported on standard error, so that standard output holds just the one line a caller
  // waits for.
  options.share.on_read = [](const std::string& share, const std::string& peer, const std::string& path,
                             uint64_t offset) {
    Json j = Json::object();
    j["read"] = path;
    j["share"] = share;
    j["peer"] = peer;
    j["offset"] = offset;
    std::cerr << json::compact(j) << std::endl;
  };
  asio::io_context io;
  // Written by the coroutine and read after both run() calls have returned. The coroutine uses
  // this function's locals by reference, which works because the function doesn't leave before
  // then.
  std::optional<Error> failed;
  const std::filesystem::path folder = *dir;
  auto task = [&]() -> asio::awaitable<void> {
    RootsProvider roots = [drives] { return drives; };
    std::string name = "kvtool";
    auto started = co_await LocalServer::start(folder, name, roots, options);
    if (!started) {
      failed = started.error();
      co_return;
    }
    auto server = *started;
    // run() returns only when the loop has no work left. From here on a failure therefore has to
    // close or shut down what was started before co_return, or pending work could keep the process
    // going instead of letting it report `failed`.
    if (Status s = co_await server->start_sharing(folder); !s) {
      failed = s.error();
      server->file_endpoint()->close();
      co_return;
    }
    Json first = Json::object();
    if (auto item = a.one("--item")) {
      if (people.empty()) {
        auto made = server->create_share_at(*item, lifetime);
        if (!made) failed = made.error();
        if (made) first["link"] = made->second.link(), first["id"] = made->first.id;
      } else {
        auto made = server->create_people_share_at(*item, people);
        if (!made) failed = made.error();
        if (made) first["link"] = made->second.link(), first["id"] = made->first.id;
      }
      if (failed) {
        co_await server->shutdown();
        co_return;
      }
    }
    first["addr"] = p2p::addr_to_json(share::share_address(server->share_endpoint()->addr()));
    // An invite for a device to pair with, for tests that need a paired device beside.
    first["invite"] = server->invite().to_string();
    // The control socket, for revoke while serving.
    const auto path = folder / kSocketName;
    ::unlink(path.c_str());
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                                    asio::local::stream_protocol::endpoint(path.string()));
    // Printed only once the acceptor is listening, so a script that has read this line can call
    // revoke at once.
    kvtool::print_json_line(json::compact(first));
    std::fflush(stdout);
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Each connection gets a coroutine of its own, so a client that sends nothing doesn't hold
      // up the next accept. The shared pointer keeps the server alive for it.
      asio::co_spawn(acceptor.get_executor(), control(server, std::move(socket)), asio::detached);
    }
  };
  asio::co_spawn(io, task, asio::detached);
  // With two threads in the loop, separate coroutines and callbacks can run at the same time;
  // anything they share needs its own protection.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (failed) return fail(*failed);
  return 0;
}

// --- list and revoke ---

int cmd_list(const Args& a) {
  // Reads the share file without holding the folder, so it also works beside a running serve.
  auto dir = a.one("--config");
  if (!dir) return kvtool::usage_error("share list needs --config");
  auto store = share::Shares::load(std::filesystem::path(*dir) / share::kSharesFile, system_clock().unix_seconds());
  if (!store) return fail(store.error());
  for (const auto& s : store->list(system_clock().unix_seconds())) kvtool::print_json_line(json::compact(share_json(s)));
  return 0;
}

// Through a running serve: its reply line, or none when no serve listens.
std::optional<std::string> ask_serve(const std::filesystem::path& dir, const std::string& line) {
  // Nothing is returned for a failure up to and including connect, which lets cmd_revoke go on to
  // its other ways. Once connected the result is a string, perhaps empty or cut short, and the
  // caller treats that as a serve that didn't answer.
  const auto path = (dir / kSocketName).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array and must also hold the closing zero, hence >=. With the 108 bytes
  // Linux gives it, a path of 107 characters fits and one of 108 is refused; the memcpy below
  // copies size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string out = line + "\n";
  std::string reply;
  if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  }
  ::close(fd);
  return reply;
}

// Tries three ways in a fixed order: a running serve, the running program, then the file itself.
// The serve comes first because it holds the folder too, so hold_state alone couldn't tell it from
// the program.
int cmd_revoke(const Args& a) {
  auto dir = a.one("--config");
  if (!dir || a.words.size() != 1) return kvtool::usage_error("share revoke needs --config and ID");
  const std::string& id = a.words[0];
  if (auto reply = ask_serve(*dir, "revoke " + id)) {
    auto node = json::parse(*reply);
    if (!node || !node->is_object()) return fail(Error("the running serve didn't answer"));
    if (const auto* e = node->find("error")) return fail(Error(e->text));
    kvtool::print_json_line(*reply);
    return 0;
  }
  // A running program serves its shares from memory: it turns the share off itself.
  auto held = kvtool::hold_state(*dir);
  if (!held) return fail(held.error());
  if (!*held) {
    auto answer = kvtool::ask_program(*dir, {{"op", "revoke-share"}, {"id", id}});
    // What holds the folder without answering as the program is named instead.
    if (!answer && kv::platform::ui::nothing_listens(answer.error()))
      return kvtool::refuse_beside_program(*dir, "keeps its shares", "");
    if (!answer) return fail(answer.error().context("Kelvarun, running on " + *dir + ", couldn't turn the share off"));
  } else {
    // Nobody else has the folder here, and `held` lasts to the end of the function, so no other
    // writer comes between loading the file and changing it.
    auto store = share::Shares::load(std::filesystem::path(*dir) / share::kSharesFile, system_clock().unix_seconds());
    if (!store) return fail(store.error());
    if (Status s = store->revoke(id); !s) return fail(s.error());
  }
  Json j = Json::object();
  j["revoked"] = id;
  kvtool::print_json_line(json::compact(j));
  return 0;
}

// --- get ---

void print_status(const share::DownloadStatus& s) {
  // `text` has two meanings: the reason while waiting, the item's name during progress.
  Json j = Json::object();
  switch (s.kind) {
    case share::DownloadStatus::Kind::Checking:
      j["status"] = "checking";
      break;
    case share::DownloadStatus::Kind::Waiting:
      j["status"] = "waiting";
      j["reason"] = s.text;
      break;
    case share::DownloadStatus::Kind::Progress:
      j["status"] = "progress";
      j["name"] = s.text;
      j["done"] = s.done;
      j["total"] = s.total;
      break;
  }
  std::cerr << json::compact(j) << std::endl;
}

int cmd_get(const Args& a) {
  auto dir = a.one("--config");
  auto into = a.one("--into");
  if (!dir || !into || a.words.size() != 1) return kvtool::usage_error("share get needs --config, LINK and --into");
  const std::string& text = a.words[0];
  // The program keeps its downloads' work in the same place under the folder.
  if (auto held = kvtool::hold_state(*dir); !held) {
    return fail(held.error());
  } else if (!*held) {
    return kvtool::refuse_beside_program(*dir, "keeps its downloads", "open the link in it (kvtool ctl open-url LINK)");
  }
  std::shared_ptr<share::ShareAccess> access;
  std::string id;
  if (auto link = share::ShareTicket::from_str(text)) {
    // The id is copied before the ticket is moved into the access object; the people branch keeps
    // the same order.
    id = link->id;
    access = std::make_shared<share::LinkAccess>(std::move(*link));
  } else if (auto email = share::EmailShareTicket::from_str(text)) {
    auto service = a.one("--service");
    auto token = a.one("--token");
    if (!service || !token) return kvtool::usage_error("a people share needs --service and --token");
    auto client = account::AccountClient::create(*service);
    if (!client) return fail(client.error());
    id = email->id;
    // The client and session are captured by value because the source is called during the
    // download, after this block has ended. A coroutine lambda reads its captures from the
    // closure, so the access object that takes it has to outlive each call.
    share::StatementSource source = [client = *client, session = account::Session{*token, ""}](
                                        const p2p::SecretKey& key) -> asio::awaitable<Result<std::string>> {
      auto statement = co_await client.email_statement(session, key.bytes());
      co_return statement;
    };
    access = std::make_shared<share::EmailAccess>(std::move(*email), std::move(source));
  } else {
    // Text that is neither kind of ticket is reported with the link parser's error; `link` is
    // still in scope in this branch.
    return fail(link.error());
  }
  asio::io_context io;
  std::optional<Result<share::Downloaded>> outcome;
  share::DownloadTask task;
  task.access = access;
  task.cell = std::make_shared<share::EndpointCell>();
  task.cell->bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  // The work folder is named by the share's id, so a later run with the same link comes back to
  // the same partial data and can resume.
  task.work = std::filesystem::path(*dir) / "Share Downloads" / id;
  task.destination = *into;
  task.report = print_status;
  // A reference of its own, because `task` is moved away below while the callback still needs the
  // cell. The callback closes the endpoint so that the loop can run out of work; the endpoint is
  // null if the download ended before one was made.
  auto cell = task.cell;
  task.ended = [&outcome, cell](Result<share::Downloaded> r) {
    outcome.emplace(std::move(r));
    if (cell->endpoint) cell->endpoint->close();
  };
  asio::co_spawn(io, share::run_download(std::move(task)), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  // Two layers: an empty optional means the loop ran dry without `ended` being called, an error
  // inside it means the download itself failed.
  if (!outcome) return fail(Error("the download didn't end"));
  if (!*outcome) return fail(outcome->error());
  Json j = Json::object();
  j["saved"] = (*outcome)->path.string();
  j["name"] = (*outcome)->name;
  j["is_dir"] = (*outcome)->is_dir;
  // Skipped entries don't change the status: the command still returns 0, and a caller has to look
  // for this key.
  if (!(*outcome)->skipped.empty()) {
    j["skipped"] = (*outcome)->skipped;
    j["message"] = share::skipped_text((*outcome)->skipped.size());
  }
  kvtool::print_json_line(json::compact(j));
  return 0;
}

kvtool::Register reg(
    "share",
    {{"serve --config DIR --drive NAME=PATH [--drive ...] [--port P] [--item PATH [--lifetime SECONDS] "
      "[--people ADDR,...]]",
      "answer share links until killed; with --item first makes a share and prints its link and id"},
     {"list --config DIR", "the shares of a configuration folder"},
     {"revoke --config DIR ID", "turn a share off (through a running serve or Kelvarun when there is one)"},
     {"get --config DIR LINK --into FOLDER [--service URL --token TOKEN]",
      "download a shared item with resume; progress on standard error"}},
    [](const std::vector<std::string>& args) -> int {
      if (args.empty()) return kvtool::usage_error("share needs serve, list, revoke or get");
      // Options are parsed before the subcommand is chosen, so a bad option is reported first,
      // with status 2.
      auto a = read_args(args);
      if (!a) return kvtool::usage_error(a.error().to_string());
      if (args[0] == "serve") return cmd_serve(*a);
      if (args[0] == "list") return cmd_list(*a);
      if (args[0] == "revoke") return cmd_revoke(*a);
      if (args[0] == "get") return cmd_get(*a);
      return kvtool::usage_error("unknown share command: " + args[0]);
    });

}  // namespace

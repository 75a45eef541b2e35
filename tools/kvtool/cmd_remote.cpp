// kvtool remote: the file server and its client over real peer links.
//   serve   starts a server on the given drives and prints its id, address and an invite
//   pair    pairs this client (key in --config) by an invite
//   drives, ls, cat, search, thumb, backup   ask a computer, found by its endpoint id in the known
//           addresses or given as an endpoint address in JSON

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/json.h"
#include "core/src/memory.h"
#include "p2p/src/addr_json.h"
#include "remote/src/backup/backup.h"
#include "remote/src/backup/send.h"
#include "remote/src/client/client.h"
#include "remote/src/known_addrs.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/server/server.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::remote;
using protocol::Request;
using protocol::Response;

// Parses the arguments once into Options, then hands them to one command function picked by the
// first word. The client commands wrap their network work in a coroutine that run() drives to a
// result on two threads. Apart from pair, they reach the computer through dial, which yields a
// Session and a Client that the coroutine has to close itself. serve and pair first take hold of
// the state folder and refuse to go on when it is already held, while the others may run beside
// the holder. serve drives its own io_context, since it has no result to wait for.
struct Options {
  // A multimap, because --drive may be given several times; equal_range then yields the values in
  // the order they were given.
  std::multimap<std::string, std::string> named;
  std::vector<std::string> positional;
  std::optional<std::string> get(const std::string& k) const {
    auto it = named.find(k);
    return it == named.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Splits the arguments into options and positionals. An option takes the next argument as its
// value whatever that looks like, so "--name --x" names the thing "--x". The first unknown option
// or missing value ends the parse with an error.
Result<Options> parse(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Options o;
  // Starts at 1, as args[0] is the subcommand word.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      if (!known.count(args[i])) return Error("unknown option " + args[i]);
      if (i + 1 >= args.size()) return Error(args[i] + " needs a value");
      o.named.emplace(args[i], args[i + 1]);
      ++i;
    } else {
      o.positional.push_back(args[i]);
    }
  }
  return o;
}

// Accepts plain decimal digits only. The check comes before stoull because stoull would also take
// leading blanks, a sign ("-1" wraps to a huge value) and trailing text ("12x" gives 12).
Result<uint64_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Error("not a number: " + text);
  }
  try {
    return static_cast<uint64_t>(std::stoull(text));
  } catch (...) {
    // Digits alone can still be too large: 18446744073709551616 is one past the range, so stoull
    // throws and the text is refused.
    return Error("not a number: " + text);
  }
}

int fail(const Error& e) {
  std::cerr << "kvtool: " << e.to_string() << '\n';
  return 1;
}

// Runs `task` on an io_context with two threads and gives its result once it is in.
// The task closes the endpoints it bound; their closes get a moment to go out, but
// timers the endpoints keep don't hold the command back.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Optional, so that T needs no default constructor; the coroutine fills it before it stops the
  // context.
  std::optional<T> out;
  // The captures live in this closure and not in the coroutine's frame, so the closure must
  // outlast the coroutine. It does, because run() returns only after both threads have left
  // io.run().
  auto wrapped = [&out, &io](asio::awaitable<T> t) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
    asio::steady_timer grace(io, std::chrono::milliseconds(100));
    std::error_code ec;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Ends io.run() on both threads even while timers or other work remain. It must come after the
    // result is stored and the grace period is over.
    io.stop();
  };
  asio::co_spawn(io, wrapped(std::move(task)), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  // Joined before the result is read: the coroutine may have run on either thread, and the join
  // makes its writes visible here.
  second.join();
  return std::move(*out);
}

// Without --bind the endpoint binds to loopback on port 0, which lets the system pick a free port.
std::optional<p2p::SocketAddr> bind_addr(const Options& o) {
  auto b = o.get("--bind");
  if (!b) return p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto parsed = p2p::parse_socket_addr(*b);
  return parsed ? std::optional<p2p::SocketAddr>(*parsed) : std::nullopt;
}

// --- serve ---

int cmd_serve(const Options& o) {
  // Runs the server in the foreground. The options are all checked and turned into callbacks
  // before the io_context runs, so a usage error is reported before anything is started.
  auto dir = o.get("--config");
  auto name = o.get("--name");
  if (!dir || !name) return kvtool::usage_error("remote serve needs --config and --name");
  // This serve is the folder's one writer until it is killed.
  auto held = kvtool::hold_state(*dir);
  // Two different failures: an error means the hold couldn't be tried, an empty value means
  // somebody else has the folder. The local `held` stays in scope until the command returns.
  if (!held) return fail(held.error());
  if (!*held) return kvtool::refuse_beside_program(*dir, "serves its drives to its devices", "");
  std::vector<std::pair<std::string, std::filesystem::path>> drives;
  for (auto [it, end] = o.named.equal_range("--drive"); it != end; ++it) {
    // Splits at the first "=", so a path may hold more of them: "a=/x=y" is drive "a" at "/x=y".
    // An empty name is refused.
    auto eq = it->second.find('=');
    if (eq == std::string::npos || eq == 0) return kvtool::usage_error("--drive takes NAME=PATH");
    drives.emplace_back(it->second.substr(0, eq), it->second.substr(eq + 1));
  }
  // The backup folder is served as a drive too, named by the last part of its path: "/mnt/photos"
  // becomes "photos".
  if (auto b = o.get("--backup-root")) drives.emplace_back(std::filesystem::path(*b).filename().string(), *b);
  // Holds its own copy of the list and measures the space anew on each call, so the numbers follow
  // the disk while the server runs.
  RootsProvider roots = [drives] {
    std::vector<DriveRoot> out;
    for (auto& [n, p] : drives) {
      struct statvfs sv {};
      DriveRoot r{n, p, std::nullopt, 0, 0};
      // A drive whose statvfs fails is still listed, with both sizes left at 0.
      if (::statvfs(p.c_str(), &sv) == 0) {
        // Block counts are in units of f_frsize; the cast makes the product 64 bits wide. 1000
        // blocks of 4096 bytes give 4096000.
        r.total_bytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
        // f_bavail leaves out the blocks reserved for the superuser, so this can be less than what
        // is free in total.
        r.available_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
      }
      out.push_back(std::move(r));
    }
    return out;
  };
  asio::io_context io;
  ServerOptions options;
  options.bind_addr = bind_addr(o);
  // --log FILE: every request as a JSON line, as it arrives.
  std::shared_ptr<std::ofstream> log;
  if (auto path = o.get("--log")) {
    log = std::make_shared<std::ofstream>(*path, std::ios::app);
    if (!*log) return fail(Error("couldn't open " + *path));
    // Two threads run the io_context, so requests may be logged at the same moment; the mutex
    // keeps their lines whole. The callback shares ownership of the mutex and the stream.
    auto mu = std::make_shared<std::mutex>();
    options.on_request = [log, mu](const Request& r) {
      // Each line is flushed as it is written, so a reader of the log sees a request without
      // waiting for the next one.
      std::lock_guard lock(*mu);
      *log << protocol::to_json(r) << std::endl;
    };
  }
  // KV_TEST_SLOW_READ=PATH=MS and KV_TEST_SLOW_LIST=PATH=MS (tests only): reads of the
  // file at PATH on any drive, or each page of the listing of the folder at PATH, are
  // answered MS milliseconds late. Several PATH=MS may be given, separated by ";".
  for (auto [name, delay] : {std::pair{"KV_TEST_SLOW_READ", &options.read_delay},
                             std::pair{"KV_TEST_SLOW_LIST", &options.list_delay}}) {
    const char* slow = std::getenv(name);
    if (!slow || !*slow) continue;
    std::map<std::string, std::chrono::milliseconds> late;
    const std::string all = slow;
    // `<=` with `from = to + 1` ends the loop after the last piece. For "a=5;b=7" it takes "a=5",
    // moves on to 4, takes "b=7", and then `from` is 8, past the size of 7. A trailing ";" leaves
    // an empty piece, which is refused below.
    for (size_t from = 0; from <= all.size();) {
      size_t to = all.find(';', from);
      if (to == std::string::npos) to = all.size();
      const std::string spec = all.substr(from, to - from);
      from = to + 1;
      // The last "=" splits off the time, so the path may contain others: "a=b=20" delays "a=b" by
      // 20 ms.
      const auto eq = spec.rfind('=');
      char* end = nullptr;
      const long long ms = eq == std::string::npos ? 0 : std::strtoll(spec.c_str() + eq + 1, &end, 10);
      // The missing "=" has to be tested first: strtoll hasn't run in that case and `end` is still
      // null. After that, `*end` catches text behind the digits, and `ms <= 0` also catches an
      // empty number.
      if (eq == std::string::npos || eq == 0 || *end || ms <= 0)
        return kvtool::usage_error(std::string(name) + " takes PATH=MS");
      // When a path is given twice, the later time replaces the earlier.
      late[spec.substr(0, eq)] = std::chrono::milliseconds(ms);
    }
    *delay = [late](const std::string&, const std::string& asked) {
      auto it = late.find(asked);
      return it == late.end() ? std::chrono::milliseconds(0) : it->second;
    };
  }
  // KV_TEST_LISTING_BOUNDS=HOLDER,ALL,KEPT (tests only): what paged listings may hold,
  // bytes a device and bytes in all, and the listings a holder keeps beyond those being
  // read (ServerOptions::listing_bounds), scaled down so that a test reaches them.
  if (const char* bounds = std::getenv("KV_TEST_LISTING_BOUNDS"); bounds && *bounds) {
    unsigned long long holder = 0, all = 0, kept = 0;
    char end = 0;
    // The trailing %c is there to catch leftovers: "10,20,5" converts three fields, while
    // "10,20,5x" converts four and is refused. KEPT may be 0, the other two may not.
    if (std::sscanf(bounds, "%llu,%llu,%llu%c", &holder, &all, &kept, &end) != 3 || holder == 0 || all == 0)
      return kvtool::usage_error("KV_TEST_LISTING_BOUNDS takes HOLDER,ALL,KEPT");
    options.listing_bounds = ListingBounds{static_cast<size_t>(holder), static_cast<size_t>(all),
                                           static_cast<size_t>(kept)};
  }
  // --heap-log FILE (diagnostics): the bytes the allocator has handed out, sampled every
  // 2 ms; each SIGUSR1 appends to FILE a JSON line with those now and the most since the
  // last one (or the start).
  if (auto path = o.get("--heap-log")) {
    auto out = std::make_shared<std::ofstream>(*path, std::ios::app);
    if (!*out) return fail(Error("couldn't open " + *path));
    // Static, because a signal handler is a plain function and can't capture anything. The handler
    // just sets the flag; the writing, which isn't allowed in a handler, is left to the sampling
    // thread.
    static std::atomic<bool> asked{false};
    struct sigaction sa {};
    sa.sa_handler = [](int) { asked.store(true); };
    ::sigemptyset(&sa.sa_mask);
    // Lets system calls that the signal interrupts on other threads start again where the system
    // supports it, instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // Detached, as it loops until the process ends; it co-owns the stream so that the stream
    // outlives this block.
    std::thread([out] {
      size_t peak = 0;
      for (;;) {
        const size_t now = heap_in_use();
        peak = std::max(peak, now);
        // exchange reads and clears the flag in one step. Signals that arrive between two samples
        // merge into one line.
        if (asked.exchange(false)) {
          *out << "{\"heap\":" << now << ",\"peak\":" << peak << "}" << std::endl;
          // The next peak starts from the present level. With samples of 10, 40 and 20 and a
          // signal before the last, the line says heap 20 and peak 40, and the new peak begins at
          // 20.
          peak = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }).detach();
  }
  // Started on the runtime, then served until the process is killed.
  std::shared_ptr<LocalServer> server;
  std::optional<Error> failed;
  // Captures by reference, which holds because cmd_serve leaves only after both threads are done
  // with the context.
  auto task = [&]() -> asio::awaitable<void> {
    auto started = co_await LocalServer::start(*dir, *name, roots, options);
    if (!started) {
      failed = started.error();
      co_return;
    }
    server = *started;
    auto ticket = server->invite();
    json::Json j = json::Json::object();
    j["id"] = server->file_endpoint()->id().to_hex();
    j["addr"] = p2p::addr_to_json(ticket.addr);
    j["ticket"] = ticket.to_string();
    kvtool::print_json_line(json::compact(j));
    // Output to a pipe may sit in the stdio buffer, and this process doesn't exit by itself;
    // without the flush a program waiting for the id and invite might not see them.
    std::fflush(stdout);
  };
  asio::co_spawn(io, task, asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  // Read after the join, so the coroutine's write to `failed` is visible here.
  if (failed) return fail(*failed);
  return 0;
}

// --- the client side ---

struct Session {
  // Whoever ends up with the session closes this endpoint explicitly, on success and on failure.
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<KnownAddrs> known;
};

// The addresses are written only when `keep` (never beside the running program, which
// alone writes those it keeps).
asio::awaitable<Result<Session>> open_session(std::filesystem::path dir, std::optional<p2p::SocketAddr> bind,
                                              bool keep) {
  auto ep = co_await Client::bind(dir, bind);
  if (!ep) co_return ep.error();
  auto path = dir / kKnownAddrsFile;
  // Left empty when not keeping: the known addresses are still read from the file below, but
  // KnownAddrs is given no path to write to.
  std::optional<std::filesystem::path> kept;
  if (keep) kept = path;
  co_return Session{*ep, std::make_shared<KnownAddrs>(kept, known_addrs::read_file(path))};
}

// A computer by endpoint id (its address from the known addresses) or by address JSON.
Result<p2p::EndpointAddr> computer(const std::string& text) {
  // The first character decides between the two forms; an empty text goes on to the id parser.
  if (!text.empty() && text.front() == '{') return p2p::addr_from_json_text(text);
  KV_TRY(auto id, p2p::EndpointId::parse(text));
  // Carries the id alone, with no addresses; dial passes it to KnownAddrs::connect, which has the
  // known ones.
  return p2p::EndpointAddr{id, {}, {}};
}

// Gives a connected client together with the session it depends on. After success the caller
// closes the client and then the endpoint; after an error there is nothing left for it to close.
asio::awaitable<Result<std::pair<Session, Client>>> dial(std::filesystem::path dir,
                                                         std::optional<p2p::SocketAddr> bind, std::string who) {
  // Parsed first, so that a malformed id fails before an endpoint is bound.
  auto addr = computer(who);
  if (!addr) co_return addr.error();
  // Addresses are kept only when nobody holds the folder at this moment; otherwise the session
  // works from what it reads.
  auto session = co_await open_session(dir, bind, !kvtool::folder_held(dir));
  if (!session) co_return session.error();
  auto client = co_await session->known->connect(session->endpoint, *addr);
  if (!client) {
    // The caller gets only the error and never sees this session, so the endpoint has to be closed
    // here.
    session->endpoint->close();
    co_return client.error();
  }
  co_return std::pair<Session, Client>(std::move(*session), std::move(*client));
}

// Checks the ticket before taking the folder, then pairs and records the computer's address. The
// folder stays held until the command returns, which covers the write to the known addresses.
int cmd_pair(const Options& o) {
  auto dir = o.get("--config");
  if (!dir || o.positional.size() != 1) return kvtool::usage_error("remote pair needs --config and TICKET");
  auto ticket = Ticket::from_str(o.positional[0]);
  if (!ticket) return fail(ticket.error());
  auto held = kvtool::hold_state(*dir);
  if (!held) return fail(held.error());
  if (!*held) {
    return kvtool::refuse_beside_program(
        *dir, "keeps the computers it pairs with",
        "choose \u201cConnect to a Computer\u2026\u201d in its menu (or kvtool ctl add-computer TICKET)");
  }
  auto kind = o.get("--kind").value_or("computer") == "phone" ? protocol::DeviceKind::Phone
                                                              : protocol::DeviceKind::Computer;
  std::string device_name = o.get("--name").value_or("kvtool");
  asio::io_context io;
  // Captures nothing and takes its arguments by value, so they are kept in the coroutine's frame
  // and can't dangle across a co_await. The other client commands do the same.
  auto task = [](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, Ticket ticket, std::string name,
                 protocol::DeviceKind kind) -> asio::awaitable<Result<std::string>> {
    // This command holds the folder's lock: the addresses are its to write.
    auto session = co_await open_session(dir, bind, true);
    if (!session) co_return session.error();
    auto paired = co_await Client::pair(session->endpoint, ticket, name, kind);
    // Closed before the result is looked at, so both outcomes release it.
    session->endpoint->close();
    if (!paired) co_return paired.error();
    // Reached only after a successful pairing; a refused invite leaves the known addresses as they
    // were.
    session->known->change(ticket.addr, true);
    co_return paired->second;
  };
  auto name = run(io, task(*dir, bind_addr(o), *ticket, device_name, kind));
  if (!name) return fail(name.error());
  json::Json j = json::Json::object();
  j["paired"] = true;
  j["id"] = ticket->addr.id.to_hex();
  j["name"] = *name;
  kvtool::print_json_line(json::compact(j));
  return 0;
}

// One request with its answer printed as JSON.
int cmd_ask(const Options& o, Request request) {
  auto dir = o.get("--config");
  // Checks only for the ID. Anything more a request needs is checked by the dispatcher, which
  // builds the request.
  if (!dir || o.positional.empty()) return kvtool::usage_error("remote needs --config and ID");
  asio::io_context io;
  auto task = [](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, std::string who,
                 Request request) -> asio::awaitable<Result<Response>> {
    auto d = co_await dial(dir, bind, who);
    if (!d) co_return d.error();
    auto answer = co_await d->second.request(request);
    // The answer is already in hand, so the connection can be closed before it is known whether
    // the request succeeded.
    d->second.close();
    d->first.endpoint->close();
    if (!answer) co_return answer.error();
    // Passes on only the response; the second half of the answer, the stream that thumb reads its
    // bytes from, isn't used here.
    co_return std::move(answer->first);
  };
  auto answer = run(io, task(*dir, bind_addr(o), o.positional[0], std::move(request)));
  if (!answer) return fail(answer.error());
  kvtool::print_json_line(protocol::to_json(*answer));
  return 0;
}

// A folder's listing, every page of it, printed as one entries answer.
int cmd_ls(const Options& o) {
  if (o.positional.size() != 3) return kvtool::usage_error("remote ls needs ID, DRIVE and PATH");
  auto dir = o.get("--config");
  if (!dir) return kvtool::usage_error("remote needs --config and ID");
  asio::io_context io;
  auto task = [](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, std::string who, std::string drive,
                 std::string path) -> asio::awaitable<Result<std::vector<protocol::Entry>>> {
    auto d = co_await dial(dir, bind, who);
    if (!d) co_return d.error();
    // The client's list_dir gathers the pages, so there is either a whole listing or an error, and
    // no partial output.
    auto entries = co_await d->second.list_dir(std::move(drive), std::move(path));
    d->second.close();
    d->first.endpoint->close();
    co_return entries;
  };
  auto entries = run(io, task(*dir, bind_addr(o), o.positional[0], o.positional[1], o.positional[2]));
  if (!entries) return fail(entries.error());
  kvtool::print_json_line(protocol::to_json(Response{Response::Entries{std::move(*entries)}}));
  return 0;
}

// Standard output written by a thread of its own in large pieces, so that a slow
// reader of a pipe never holds the network threads and each write moves much.
class OutputWriter {
 public:
  // The thread starts at once and uses the mutex, the queue and the flags. That works because
  // thread_ is the last member declared, and members are built in the order of declaration.
  OutputWriter() : thread_([this] { drain(); }) {}
  // Destroying a joinable std::thread ends the program, so leaving early must still join. The
  // failure is dropped here; callers who want it call finish() themselves.
  ~OutputWriter() { (void)finish(); }

  // Takes the bytes; waits only while a full backlog is still unwritten.
  Status write(std::span<const uint8_t> bytes) {
    // Only the writing side touches current_, so it needs no lock; bytes become shared once they
    // are handed over.
    current_.insert(current_.end(), bytes.begin(), bytes.end());
    if (current_.size() >= kPiece) return hand_over();
    return ok();
  }
  // Writes what is left and waits for it; the first failure, if any.
  Status finish() {
    // Makes a second call harmless: cmd_cat calls finish(), and the destructor calls it again.
    if (thread_.joinable()) {
      // The remainder must be queued before done_ is set, since drain() leaves once it finds done_
      // set and the queue empty. A failure here is the one in failed_, which is returned below.
      Status s = hand_over();
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
      (void)s;
    }
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    return ok();
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  // Counted in pieces: with pieces of about 1 MiB, some 16 MiB may wait before write() blocks.
  static constexpr size_t kBacklog = 16;

  Status hand_over() {
    if (current_.empty()) return ok();
    std::unique_lock lock(mu_);
    // failed_ has to end the wait as well: after a failure drain() has returned, nothing leaves
    // the queue any more, and a full one would block for good.
    cv_.wait(lock, [&] { return queue_.size() < kBacklog || failed_; });
    if (failed_) return *failed_;
    queue_.push_back(std::move(current_));
    // A moved-from vector has no specified content, so it is reset before the next piece is
    // collected.
    current_ = {};
    current_.reserve(kPiece);
    cv_.notify_all();
    return ok();
  }

  void drain() {
    for (;;) {
      std::vector<uint8_t> piece;
      {
        std::unique_lock lock(mu_);
        // Waking on done_ alone isn't the end: pieces still queued are written first, and only an
        // empty queue lets the thread go.
        cv_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      // A slot is free now, so a writer waiting at the full backlog may go on. The lock is already
      // released, which keeps the slow write below from blocking the queue.
      cv_.notify_all();
      size_t at = 0;
      while (at < piece.size()) {
        // A pipe may take less than it is offered. If 65536 of 1048576 bytes go out, `at` moves to
        // 65536 and the next call offers the remaining 983040.
        ssize_t n = ::write(STDOUT_FILENO, piece.data() + at, piece.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::lock_guard lock(mu_);
          // The first failure is final: the thread stops, and later calls to hand_over() and
          // finish() report this error.
          failed_ = Error::from_errno(errno);
          cv_.notify_all();
          return;
        }
        at += static_cast<size_t>(n);
      }
    }
  }

  std::vector<uint8_t> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool done_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

int cmd_cat(const Options& o) {
  auto dir = o.get("--config");
  if (!dir || o.positional.size() != 3) return kvtool::usage_error("remote cat needs --config, ID, DRIVE and PATH");
  // The defaults ask for everything: from the first byte, with the largest possible length.
  uint64_t offset = 0, len = std::numeric_limits<uint64_t>::max();
  if (auto v = o.get("--offset")) {
    auto n = number(*v);
    if (!n) return kvtool::usage_error(n.error().to_string());
    offset = *n;
  }
  if (auto v = o.get("--len")) {
    auto n = number(*v);
    if (!n) return kvtool::usage_error(n.error().to_string());
    len = *n;
  }
  asio::io_context io;
  // OutputWriter writes to the descriptor directly, past stdio, so anything still buffered has to
  // go out first to keep its place.
  std::fflush(stdout);
  OutputWriter output;
  auto task = [&output](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, std::string who,
                        std::string drive, std::string path, uint64_t offset,
                        uint64_t len) -> asio::awaitable<Result<uint64_t>> {
    auto d = co_await dial(dir, bind, who);
    if (!d) co_return d.error();
    // A failed write to standard output comes back to the transfer as the sink's status.
    ByteSink sink = [&output](std::span<const uint8_t> bytes) -> Status { return output.write(bytes); };
    auto size = co_await d->second.read_sized_to(drive, path, offset, len, sink);
    d->second.close();
    d->first.endpoint->close();
    co_return size;
  };
  auto size = run(io, task(*dir, bind_addr(o), o.positional[0], o.positional[1], o.positional[2], offset, len));
  // Called before either result is checked, so the bytes that did arrive are written even if the
  // transfer broke off. A transfer error is then reported ahead of a write error.
  Status written = output.finish();
  if (!size) return fail(size.error());
  if (!written) return fail(written.error());
  return 0;
}

// A preview of a file (or of a video's moment with --at) from the computer's catalogue,
// written to --out.
int cmd_thumb(const Options& o) {
  auto dir = o.get("--config");
  auto max = o.get("--max");
  auto out = o.get("--out");
  if (!dir || !max || !out || o.positional.size() != 3) {
    return kvtool::usage_error("remote thumb needs --config, ID, DRIVE, PATH, --max and --out");
  }
  auto max_px = number(*max);
  // Checked before the cast to 32 bits, which would turn 4294967296 into 0.
  if (!max_px || *max_px > UINT32_MAX) return kvtool::usage_error("--max takes a number of pixels");
  Request request = Request::Thumbnail{o.positional[1], o.positional[2], static_cast<uint32_t>(*max_px)};
  if (auto at = o.get("--at")) {
    auto t = number(*at);
    if (!t) return kvtool::usage_error("--at takes milliseconds");
    request = Request::FrameThumbnail{o.positional[1], o.positional[2], *t, static_cast<uint32_t>(*max_px)};
  }
  struct Picture {
    protocol::Response::ThumbnailData data;
    std::string bytes;
  };
  asio::io_context io;
  auto task = [](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, std::string who,
                 Request request) -> asio::awaitable<Result<Picture>> {
    auto d = co_await dial(dir, bind, who);
    if (!d) co_return d.error();
    // Closing waits until the picture's bytes are copied, because they come over this connection
    // after the answer; each way out past dial calls this once.
    auto finish = [&] {
      d->second.close();
      d->first.endpoint->close();
    };
    auto answer = co_await d->second.request(request);
    if (!answer) {
      finish();
      co_return answer.error();
    }
    auto* data = answer->first.get_if<Response::ThumbnailData>();
    if (!data) {
      finish();
      co_return protocol::unexpected_response(answer->first);
    }
    // Copies the picture's facts, as `data` points into the answer, which ends with this
    // coroutine.
    Picture picture{*data, {}};
    ByteSink sink = [&picture](std::span<const uint8_t> bytes) -> Status {
      picture.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return ok();
    };
    // The announced length sets how many bytes are read. Only the stream is moved out of the
    // answer, so `data` remains valid.
    auto copied = co_await client::copy_exactly(std::move(answer->second), sink, data->len);
    finish();
    if (!copied) co_return copied.error();
    co_return picture;
  };
  auto picture = run(io, task(*dir, bind_addr(o), o.positional[0], std::move(request)));
  if (!picture) return fail(picture.error());
  // Opened only once the whole picture is in memory, so a failed request leaves an existing file
  // untouched.
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  file.write(picture->bytes.data(), static_cast<std::streamsize>(picture->bytes.size()));
  // Closed before the check, because buffered bytes may fail to reach the disk only at this point.
  file.close();
  if (!file) return fail(Error("couldn't write " + *out));
  json::Json j = json::Json::object();
  j["width"] = picture->data.width;
  j["height"] = picture->data.height;
  j["bytes"] = picture->bytes.size();
  kvtool::print_json_line(json::compact(j));
  return 0;
}

// Declared ahead because cmd_backup calls it before its definition.
asio::awaitable<Result<Response>> send_backup(Client& c, std::filesystem::path file, std::string sha, uint64_t size,
                                              int64_t created, std::optional<std::string> drive, uint64_t piece);

int cmd_backup(const Options& o) {
  auto dir = o.get("--config");
  auto created = o.get("--created");
  if (!dir || !created || o.positional.size() != 2) {
    return kvtool::usage_error("remote backup needs --config, ID, FILE and --created");
  }
  int64_t created_secs;
  try {
    created_secs = std::stoll(*created);
  } catch (...) {
    return kvtool::usage_error("--created takes Unix seconds");
  }
  uint64_t piece = backup::kMaxPiece;
  if (auto v = o.get("--piece")) {
    auto n = number(*v);
    // Zero is refused, since pieces of no bytes would never get through a file.
    if (!n || *n == 0) return kvtool::usage_error("--piece takes a number of bytes");
    piece = *n;
  }
  const std::filesystem::path file = o.positional[1];
  // Hashing comes before any connection, so an unreadable file fails without reaching the
  // computer.
  auto sha = backup::hash_file(file);
  if (!sha) return fail(sha.error());
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  asio::io_context io;
  auto task = [](std::filesystem::path dir, std::optional<p2p::SocketAddr> bind, std::string who,
                 std::filesystem::path file, std::string sha, uint64_t size, int64_t created,
                 std::optional<std::string> drive, uint64_t piece) -> asio::awaitable<Result<Response>> {
    auto d = co_await dial(dir, bind, who);
    if (!d) co_return d.error();
    // The client is passed by reference; it lives in this coroutine's frame until send_backup is
    // done.
    auto r = co_await send_backup(d->second, file, sha, size, created, drive, piece);
    d->second.close();
    d->first.endpoint->close();
    co_return r;
  };
  auto answer = run(io, task(*dir, bind_addr(o), o.positional[0], file, *sha, size, created_secs, o.get("--drive"),
                             piece));
  if (!answer) return fail(answer.error());
  kvtool::print_json_line(protocol::to_json(*answer));
  return 0;
}

asio::awaitable<Result<Response>> send_backup(Client& c, std::filesystem::path file, std::string sha, uint64_t size,
                                              int64_t created, std::optional<std::string> drive, uint64_t piece) {
  {
    // A drive named by the user is taken as it is, without asking for the targets.
    if (!drive) {
      const Request ask = Request::BackupTargets{};
      auto t = co_await c.request(ask);
      if (!t) co_return t.error();
      auto* targets = t->first.get_if<Response::BackupTargets>();
      if (!targets) co_return protocol::unexpected_response(t->first);
      // Takes the first drive with enough room, not the roomiest. For 500 bytes and room of 300,
      // 800 and 900 it is the second. The two lists are matched by index, and a drive without a
      // room entry is passed over.
      for (size_t i = 0; i < targets->drives.size() && !drive; ++i)
        if (i < targets->room.size() && targets->room[i] >= size) drive = targets->drives[i].name;
      // If no drive reports enough room, the first one offered is tried.
      if (!drive && !targets->drives.empty()) drive = targets->drives.front().name;
      if (!drive) co_return Error("the computer offers no drive for backups");
    }
    // Adapts the client to what send_file expects and keeps just the response. It refers to `c`,
    // and stays alive because the co_await below finishes inside this scope.
    backup::Ask ask = [&c](const Request& request, std::span<const uint8_t> raw) -> asio::awaitable<Result<Response>> {
      auto r = co_await c.request(request, raw);
      if (!r) co_return r.error();
      co_return std::move(r->first);
    };
    // Only the last part of the path goes along as the name: "/a/b/x.jpg" is sent as "x.jpg".
    const backup::Upload upload{file, *drive, sha, file.filename().string(), size, created, piece};
    co_return co_await backup::send_file(ask, system_clock(), upload);
  }
}

kvtool::Register reg(
    "remote",
    {{"serve --config DIR --name NAME --drive NAME=PATH [--drive ...] [--backup-root PATH] [--bind ADDR] [--log FILE] "
      "[--heap-log FILE]",
      "serve drives to paired devices; prints the id, address and a fresh invite"},
     {"pair --config DIR TICKET [--name NAME] [--kind computer|phone]", "pair this client by an invite ticket"},
     {"drives --config DIR ID", "the drives of a paired computer (ID: known endpoint id or address JSON)"},
     {"ls --config DIR ID DRIVE PATH", "a folder's whole listing on a paired computer, read page by page"},
     {"cat --config DIR ID DRIVE PATH [--offset N] [--len N]", "a file's bytes on standard output"},
     {"search --config DIR ID QUERY [--limit N]", "the computer's catalogue searched"},
     {"thumb --config DIR ID DRIVE PATH --max N [--at MS] --out FILE",
      "a preview (of a video's moment with --at) from the computer's catalogue, written to FILE"},
     {"backup --config DIR ID FILE --created UNIX_SECONDS [--drive NAME] [--piece BYTES]", "send one file as a backup"}},
    [](const std::vector<std::string>& args) -> int {
      if (args.empty()) return kvtool::usage_error("remote needs serve, pair, drives, ls, cat, search, thumb or backup");
      // One set serves all subcommands, so a new option must be added here or parse() refuses it.
      auto o = parse(args, {"--config", "--name", "--drive", "--backup-root", "--bind", "--log", "--heap-log", "--kind", "--offset",
                            "--len", "--created", "--piece", "--limit", "--max", "--at", "--out"});
      if (!o) return kvtool::usage_error(o.error().to_string());
      const std::string& cmd = args[0];
      if (cmd == "serve") return cmd_serve(*o);
      if (cmd == "pair") return cmd_pair(*o);
      if (cmd == "drives") return cmd_ask(*o, Request::ListDrives{});
      if (cmd == "ls") return cmd_ls(*o);
      if (cmd == "cat") return cmd_cat(*o);
      if (cmd == "thumb") return cmd_thumb(*o);
      if (cmd == "search") {
        // The query is a single argument, so several words have to be quoted in the shell.
        if (o->positional.size() != 2) return kvtool::usage_error("remote search needs ID and QUERY");
        auto limit = number(o->get("--limit").value_or("50"));
        // Same bound as for --max: larger values would be cut by the cast to 32 bits.
        if (!limit || *limit > UINT32_MAX) return kvtool::usage_error("--limit takes a number");
        return cmd_ask(*o, Request::Search{o->positional[1], static_cast<uint32_t>(*limit), 0});
      }
      if (cmd == "backup") return cmd_backup(*o);
      return kvtool::usage_error("unknown remote command: " + cmd);
    });

}  // namespace

/*
 * Carries one-line JSON requests over a Unix stream socket to the program's handlers, and holds
 * the asking side too. start publishes a listening socket, then runs serve on one thread, which
 * owns the client table and the clients' sockets. A whole line goes to an asker thread running
 * answer_control_request; the answer returns through a mutex-guarded list, and answered_fd_ wakes
 * the poll. The destructor signals stop_fd_ and joins serve, which joins its askers first, so
 * handlers and descriptors outlive their users. control_request connects, sends one line and reads
 * one back before a deadline.
 */
#include "platform/src/ui/control_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/src/thread.h"

namespace kv::platform::ui {

namespace {

// The refusal text in serve spells this out as 65536, so change both together. control_request
// accepts answers up to 64 times as long, 4194304 bytes.
constexpr size_t kMaxLine = 64 * 1024;
// Caps the asker threads as well as the connected clients.
constexpr size_t kMaxClients = 16;
// A client that sends nothing and reads nothing for this long is let go.
constexpr std::chrono::seconds kIdleClient{30};
// Polls are cut into slices so that the deadline is read on the injected clock.
constexpr int kPollSliceMs = 10;

// The address of a socket at `path`. A path too long for sun_path is reached
// through the folder, opened and named by its descriptor under /proc/self/fd.
class UnixAddress {
 public:
  // sun_path holds 108 bytes on Linux, so at most 107 fit before the terminator. A 150-byte path
  // ending in Kelvarun.sock becomes "/proc/self/fd/7/Kelvarun.sock", 29 bytes, when the folder
  // opens as descriptor 7. That name works only while the descriptor is open, so the object must
  // live until bind or connect has returned.
  static Result<UnixAddress> of(const std::filesystem::path& path) {
    UnixAddress a;
    a.addr_.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof a.addr_.sun_path) {
      std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
      // O_PATH asks for no read permission on the folder; the descriptor serves only to walk
      // through it.
      a.folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (a.folder_fd_ < 0) return Error::from_errno(errno, "couldn't open the folder of " + path.native());
      text = "/proc/self/fd/" + std::to_string(a.folder_fd_) + "/" + path.filename().native();
      if (text.size() >= sizeof a.addr_.sun_path) {
        return Error("the socket name " + path.filename().native() + " is too long", ErrorKind::InvalidInput);
      }
    }
    // The extra byte is the terminator; the size checks above leave room for it.
    std::memcpy(a.addr_.sun_path, text.c_str(), text.size() + 1);
    return a;
  }
  // Leaves -1 behind so that only one of the two destructors closes the folder.
  UnixAddress(UnixAddress&& other) noexcept : addr_(other.addr_), folder_fd_(std::exchange(other.folder_fd_, -1)) {}
  UnixAddress& operator=(UnixAddress&&) = delete;
  ~UnixAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  UnixAddress() = default;
  sockaddr_un addr_{};
  int folder_fd_ = -1;
};

json::Json failure(const std::string& message) {
  json::Json j = json::Json::object();
  j["ok"] = false;
  j["error"] = message;
  return j;
}

json::Json success() {
  json::Json j = json::Json::object();
  j["ok"] = true;
  return j;
}

Result<std::string> text_field(const json::Fields& fields, std::string_view name) {
  KV_TRY(const json::Node* node, fields.required(name));
  return json::get_string(*node);
}

}  // namespace

std::filesystem::path control_socket_path(const std::filesystem::path& config_dir) {
  return config_dir / "Kelvarun.sock";
}

// Runs on several asker threads at once and keeps no state of its own. Failures come back as an
// object with "ok" false. A missing optional handler is answered as a failure, but open_url and
// quit are called unchecked and must be set, as must choose when carry_out isn't.
json::Json answer_control_request(const ControlHandlers& handlers, const std::string& line) {
  // Refusing duplicate keys means a line with two "op" fields is turned down instead of one of
  // them being picked.
  auto parsed = json::parse(line, {.max_depth = 8, .refuse_duplicate_keys = true});
  if (!parsed) return failure(parsed.error().to_string());
  auto fields = json::Fields::of(*parsed, "a control request");
  if (!fields) return failure(fields.error().to_string());
  auto op = text_field(*fields, "op");
  if (!op) return failure(op.error().to_string());

  if (*op == "menu") {
    auto snapshot = handlers.shown ? handlers.shown->get() : std::nullopt;
    if (!snapshot) return failure("the status item isn't shown yet");
    json::Json j = success();
    j["tooltip"] = snapshot->tooltip;
    j["notice"] = snapshot->notice ? json::Json(*snapshot->notice) : json::Json(nullptr);
    j["menu"] = to_json(snapshot->menu);
    return j;
  }
  if (*op == "choose") {
    auto wanted = text_field(*fields, "item");
    if (!wanted) return failure(wanted.error().to_string());
    auto snapshot = handlers.shown ? handlers.shown->get() : std::nullopt;
    if (!snapshot) return failure("the status item isn't shown yet");
    // The request may give a title, so it is resolved against the menu as shown now, and the
    // handlers below get the item's id rather than the text asked for.
    const MenuItem* item = find_item(snapshot->menu, *wanted);
    if (!item) return failure("no menu item \u201c" + *wanted + "\u201d");
    if (!item->enabled) return failure("the menu item \u201c" + item->text + "\u201d is disabled");
    if (item->kind == MenuItem::Kind::Submenu) return failure("\u201c" + item->text + "\u201d is a submenu");
    // carry_out reports how the choice went, while choose only tells whether it could be posted,
    // so its ok promises less.
    if (handlers.carry_out) {
      if (auto done = handlers.carry_out(item->id); !done) return failure(done.error().to_string());
    } else if (!handlers.choose(item->id)) {
      return failure("the program is quitting");
    }
    json::Json j = success();
    j["id"] = item->id;
    return j;
  }
  if (*op == "open-url") {
    auto url = text_field(*fields, "url");
    if (!url) return failure(url.error().to_string());
    if (auto opened = handlers.open_url(*url); !opened) return failure(opened.error().to_string());
    return success();
  }
  if (*op == "open-library") {
    if (!handlers.open_library) return failure("this copy has no Library window");
    if (auto shown = handlers.open_library(); !shown) return failure(shown.error().to_string());
    return success();
  }
  if (*op == "quit") {
    if (!handlers.quit()) return failure("the program is quitting");
    return success();
  }
  if (*op == "invite") {
    if (!handlers.invite) return failure("remote access is off");
    auto ticket = handlers.invite();
    if (!ticket) return failure(ticket.error().to_string());
    json::Json j = success();
    j["ticket"] = *ticket;
    return j;
  }
  if (*op == "dialog" || *op == "answer") {
    if (!handlers.dialogs) return failure("this copy shows its dialogs on the desktop");
    if (*op == "dialog") {
      auto pending = handlers.dialogs->pending();
      json::Json j = success();
      // Set first so that the key is present, as null, even when no dialog waits.
      j["dialog"] = nullptr;
      if (pending) {
        j["dialog"] = to_json(pending->dialog);
        j["dialog"]["id"] = pending->id;
      }
      return j;
    }
    // The answer names its dialog: a dialog opened since the asker looked is never answered.
    auto named = fields->optional("dialog");
    // Three cases: a lookup that failed, a field that is absent or null, and a value to read as
    // the id. The first two are refused before any dialog is touched.
    if (!named) return failure(named.error().to_string());
    if (!*named || (*named)->is_null()) {
      return failure("the answer doesn't say which dialog it is for (\"dialog\": the id the dialog request shows)");
    }
    auto id = json::get_u64(**named);
    if (!id) return failure(id.error().context("the dialog's id").to_string());
    // What an answer means depends on its dialog (a button may be given by its text), so the
    // request is read by a callback that gets the dialog, not beforehand.
    auto done = handlers.dialogs->answer(*id, [&](const Dialog& dialog) { return answer_from_json(dialog, *parsed); });
    if (!done) return failure(done.error().to_string());
    return success();
  }
  if (*op == "clipboard" || *op == "set-clipboard" || *op == "desktop") {
    if (!handlers.desktop) return failure("the desktop isn't reachable here");
    json::Json j = success();
    if (*op == "clipboard") {
      j["text"] = handlers.desktop->remembered();
    } else if (*op == "desktop") {
      j["requests"] = handlers.desktop->requests();
    } else {
      auto text = text_field(*fields, "text");
      if (!text) return failure(text.error().to_string());
      if (!handlers.set_clipboard) {
        handlers.desktop->remember(*text);
      } else if (!handlers.set_clipboard(*text)) {
        return failure("the program is quitting");
      }
    }
    return j;
  }
  if (*op == "add-computer") {
    auto ticket = text_field(*fields, "ticket");
    if (!ticket) return failure(ticket.error().to_string());
    if (!handlers.add_computer) return failure("computers can't be added in this build");
    if (auto started = handlers.add_computer(*ticket); !started) return failure(started.error().to_string());
    return success();
  }
  if (*op == "revoke-share") {
    auto id = text_field(*fields, "id");
    if (!id) return failure(id.error().to_string());
    if (!handlers.revoke_share) return failure("remote access is off");
    if (auto off = handlers.revoke_share(*id); !off) return failure(off.error().to_string());
    json::Json j = success();
    j["revoked"] = *id;
    return j;
  }
  if (*op == "mounts") {
    json::Json j = success();
    // Unlike the other optional handlers, a missing one gives an empty list and not a failure.
    j["mounts"] = handlers.mounts ? handlers.mounts() : json::Json::array();
    return j;
  }
  return failure("unknown request \u201c" + *op + "\u201d");
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::filesystem::path& path,
                                                           ControlHandlers handlers) {
  return start(path, std::move(handlers), system_clock());
}

// The thread starts last, once everything serve uses is in place. Should a step fail before that,
// the unique_ptr destroys a server whose thread isn't joinable, so its destructor skips the stop
// signal and only releases what was opened.
Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::filesystem::path& path,
                                                            ControlHandlers handlers, Clock& clock) {
  // Bind inside a private 0700 folder, set the mode, then move the socket into place,
  // so that it is never reachable with looser permissions.
  std::string scratch = (path.parent_path() / ".kelvarun-sock-XXXXXX").native();
  // mkdtemp writes the chosen name into scratch itself. The folder sits beside the final path so
  // that the later rename stays within one file system.
  if (!::mkdtemp(scratch.data())) return Error::from_errno(errno, "couldn't make a folder for the control socket");
  std::filesystem::path temp = std::filesystem::path(scratch) / "s";
  auto cleanup = [&] {
    ::unlink(temp.c_str());
    ::rmdir(scratch.c_str());
  };
  // The temporary path can need the /proc detour when the final one doesn't: its tail is 23 bytes
  // against 13 for Kelvarun.sock, so a 100-byte path gives a 110-byte temporary one.
  auto temp_addr = UnixAddress::of(temp);
  if (!temp_addr) {
    cleanup();
    return temp_addr.error();
  }

  std::unique_ptr<ControlServer> server(new ControlServer);
  server->path_ = path;
  server->handlers_ = std::move(handlers);
  server->clock_ = &clock;
  // Non-blocking, so that accept4 can't stall the serving thread when a newcomer leaves between
  // the poll and the accept.
  server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listen_fd_ < 0) {
    cleanup();
    return Error::from_errno(errno, "couldn't make the control socket");
  }
  // Listening begins before the rename, so whoever finds the socket at its final path can connect
  // at once.
  if (::bind(server->listen_fd_, temp_addr->get(), temp_addr->size()) != 0 ||
      ::chmod(temp.c_str(), 0600) != 0 || ::listen(server->listen_fd_, 16) != 0) {
    // Saved first, since the unlink and rmdir in cleanup may overwrite errno.
    int err = errno;
    cleanup();
    return Error::from_errno(err, "couldn't set up the control socket");
  }
  // Replaces a file at the path in one step. The listening socket stays bound to the moved file,
  // so clients reach it under the new name.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    cleanup();
    return Error::from_errno(err, "couldn't put the control socket at " + path.native());
  }
  ::rmdir(scratch.c_str());
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->stop_fd_ < 0) return Error::from_errno(errno, "couldn't make the control socket's stop signal");
  server->answered_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->answered_fd_ < 0) return Error::from_errno(errno, "couldn't make the control socket's answer signal");
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself doesn't move, and the destructor joins this thread before any member goes.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

// The descriptors are closed only after the join, because serve and its askers use them until
// then. The join also waits for handlers still running, so it can take as long as the slowest of
// them.
ControlServer::~ControlServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(listen_fd_);
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (answered_fd_ >= 0) ::close(answered_fd_);
}

// Each turn starts waiting requests, lets idle clients go, polls, collects answers, moves bytes,
// drops closed clients and then accepts one newcomer. Only this thread touches clients and askers;
// the asker threads share just the answered list, under answered_mu.
void ControlServer::serve() {
  set_thread_name("tarvolk-control");
  struct Client {
    uint64_t serial = 0;      // never reused, unlike the descriptor
    std::string in;           // bytes read so far
    std::string out;          // answer bytes not yet written
    Clock::TimePoint active;  // when it last sent or read something
    bool asking = false;      // its request is being answered
  };
  struct Answered {
    int fd;
    uint64_t serial;
    std::string text;
  };
  // Keyed by open descriptors: an entry goes whenever its descriptor is closed, so a newly
  // accepted one can't meet an old entry.
  std::map<int, Client> clients;
  uint64_t serials = 0;
  // Each request is answered on a thread of its own, one at a time per client, so that one
  // that waits (a choice held up by a dialog) holds up no other (the answer to that dialog).
  // There are never more askers than places: a client that hung up leaves its asker behind
  // until its answer is ready, and a request waits for an asker while they are all busy.
  std::map<uint64_t, std::thread> askers;
  std::mutex answered_mu;
  std::vector<Answered> answered;
  auto drop = [&clients](int fd) {
    ::close(fd);
    clients.erase(fd);
  };
  // Expects a client with no request under way and askers below the cap; the start of the loop
  // checks both.
  auto ask = [&](int fd, Client& client, std::string line) {
    client.asking = true;
    try {
      // The key is never taken: a client has one request at a time, and its last asker is joined
      // and erased before asking is cleared. The lambda holds locals of serve by reference, so
      // serve must join every asker before it returns.
      askers.emplace(client.serial, std::thread([&, fd, serial = client.serial, line = std::move(line)] {
        std::string text = json::compact(answer_control_request(handlers_, line)) + "\n";
        std::lock_guard lock(answered_mu);
        // Queued before the eventfd is written, so the wake-up finds the answer in the list.
        answered.push_back({fd, serial, std::move(text)});
        uint64_t one = 1;
        (void)!::write(answered_fd_, &one, sizeof one);
      }));
    } catch (const std::system_error&) {
      // No thread will report back for this client, so the flag is undone here; left set, the
      // client would never be served or timed out again.
      client.asking = false;
      client.out += json::compact(failure("the program couldn't start answering the request")) + "\n";
    }
  };
  for (;;) {
    // A client with nothing under way starts on its next whole line.
    for (auto& [fd, client] : clients) {
      // Lines left over stay in their buffers, and a later turn takes them up once an asker has
      // been joined.
      if (askers.size() >= kMaxClients) break;
      // Waiting until the previous answer is fully written keeps a client's answers in the order
      // of its requests, even when it sends several lines at once.
      if (client.asking || !client.out.empty()) continue;
      const size_t nl = client.in.find('\n');
      if (nl != std::string::npos) {
        std::string line = client.in.substr(0, nl);
        // Takes the newline too; what follows is the start of the next request and stays.
        client.in.erase(0, nl + 1);
        ask(fd, client, std::move(line));
      } else if (client.in.size() > kMaxLine) {
        client.out += json::compact(failure("the request is longer than 65536 bytes")) + "\n";
        client.in.clear();
      }
    }
    // Clients quiet for too long are let go (not those waiting for their answer); the next
    // of them sets the poll's time-out.
    const auto now = clock_->now();
    std::optional<Clock::TimePoint> next;
    for (auto it = clients.begin(); it != clients.end();) {
      const auto due = it->second.active + kIdleClient;
      // A client awaiting its answer sets no time-out either: its asker wakes the poll through
      // answered_fd_.
      if (it->second.asking) {
        ++it;
        continue;
      }
      if (due <= now) {
        ::close(it->first);
        it = clients.erase(it);
        continue;
      }
      if (!next || due < *next) next = due;
      ++it;
    }
    // Without a client that could go idle, poll sleeps until a descriptor wakes it.
    int timeout = -1;
    if (next) {
      // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the client is due. A
      // client last active 12.5 s ago gives 17500. The cap keeps the value within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    std::vector<pollfd> fds;
    // The code below relies on these places: 0 stop, 1 listen, 2 answered, clients from 3 on.
    fds.push_back({stop_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({answered_fd_, POLLIN, 0});
    for (const auto& [fd, client] : clients) {
      // Unsent output comes before reading, so a client that doesn't take its answers can't pile
      // up more. With events 0 poll still reports a hang-up or an error, while new input waits in
      // the socket.
      const short events = !client.out.empty() ? POLLOUT : client.asking ? 0 : POLLIN;
      fds.push_back({fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      // A signal only restarts the turn, which works out the time-out afresh; other failures end
      // the loop through the same shutdown as a stop.
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[2].revents) {
      // Reading sets the counter back to zero, or poll would return at once forever. The count is
      // ignored, as several answers may share one wake-up; the whole list is taken instead.
      uint64_t count = 0;
      (void)!::read(answered_fd_, &count, sizeof count);
      std::vector<Answered> done;
      {
        // The lock covers only the swap, so other askers can hand in answers while these are
        // joined and delivered.
        std::lock_guard lock(answered_mu);
        done.swap(answered);
      }
      for (auto& a : done) {
        if (auto asker = askers.find(a.serial); asker != askers.end()) {
          // Short, since queueing the answer is among the last things an asker does.
          asker->second.join();
          askers.erase(asker);
        }
        // The client may have left meanwhile, its descriptor now another's.
        auto it = clients.find(a.fd);
        // An answer for descriptor 5 and serial 7 is discarded when 5 now belongs to the client
        // with serial 9.
        if (it == clients.end() || it->second.serial != a.serial) continue;
        it->second.asking = false;
        it->second.out += a.text;
        // Idle time counts from the answer being ready; otherwise a request that took over 30 s
        // would get its client dropped before it could read the result.
        it->second.active = clock_->now();
      }
    }
    // Closed together after the loop and before accept4, which may hand out the same numbers, so
    // no entry of fds can point at a newcomer.
    std::vector<int> closing;
    for (size_t i = 3; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      if (!fds[i].revents) continue;
      auto it = clients.find(fd);
      if (it == clients.end()) continue;
      Client& client = it->second;
      // Tests what was polled for, not client.asking, which the delivery above may have cleared in
      // this same turn.
      if (fds[i].events == 0) {
        // Hung up while its request is answered: the answer will have no one to go to.
        closing.push_back(fd);
        continue;
      }
      std::string& out = client.out;
      if (!out.empty()) {
        // The socket may take only part: of 10000 bytes with 4000 sent, 6000 stay for the next
        // POLLOUT. MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that
        // could end the program.
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) closing.push_back(fd);
        if (n > 0) {
          out.erase(0, static_cast<size_t>(n));
          client.active = clock_->now();
        }
        continue;
      }
      char buf[4096];
      // One read per client and turn, so a client sending a lot doesn't keep the others waiting.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closing.push_back(fd);
        continue;
      }
      if (n < 0) continue;
      client.active = clock_->now();
      client.in.append(buf, static_cast<size_t>(n));
    }
    for (int fd : closing) drop(fd);
    // Newcomers after the clients that left: at the cap, the client quiet the longest makes
    // way for the new one; one waiting for its answer isn't quiet, and when every client
    // waits for one, the newcomer is turned away.
    if (fds[1].revents & POLLIN) {
      // One newcomer per turn is enough: poll reports the listening socket again while more are
      // queued. The flags are given anew because accepted sockets don't inherit them from the
      // listening one.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (clients.size() >= kMaxClients) {
          auto oldest = clients.end();
          for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (!it->second.asking && (oldest == clients.end() || it->second.active < oldest->second.active))
              oldest = it;
          }
          if (oldest != clients.end()) drop(oldest->first);
        }
        if (clients.size() < kMaxClients) {
          Client& client = clients[fd];
          // Counted up from 1 for each accepted client, which lets late answers be told apart from
          // those for a reused descriptor.
          client.serial = ++serials;
          client.active = clock_->now();
        } else {
          ::close(fd);
        }
      }
    }
  }
  // Each asker ends with its handler: a request waiting on the main thread ends at its own
  // deadline, or at once once the main loop has dropped it. What they answered goes out
  // before their clients are let go, as far as each socket takes it now: a quit says ok though
  // the program ends right after it.
  for (auto& [serial, asker] : askers) asker.join();
  // No lock is needed now that every asker has been joined. These are the answers the loop hadn't
  // collected when it ended.
  for (auto& a : answered) {
    auto it = clients.find(a.fd);
    if (it != clients.end() && it->second.serial == a.serial) it->second.out += a.text;
  }
  for (auto& [fd, client] : clients) {
    std::string_view out = client.out;
    while (!out.empty()) {
      // Never waits: a client whose socket is full loses the rest, so it can't hold up the
      // shutdown.
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }
}

// ENOENT means there is no socket file, ECONNREFUSED that one is there without a listener. Both
// are what connect reports in control_request.
bool nothing_listens(const Error& error) { return error.os_code() == ENOENT || error.os_code() == ECONNREFUSED; }

// Uses a fresh connection for each request. One deadline covers both sending and reading, and it
// is checked between short polls, so the injected clock decides when time is up.
Result<json::Json> control_request(const std::filesystem::path& path, const json::Json& request, Clock& clock,
                                   Clock::Duration limit) {
  KV_TRY(UnixAddress addr, UnixAddress::of(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno, "couldn't make a socket");
  // Closes the descriptor on every way out below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    return Error::from_errno(errno, "couldn't reach the running copy at " + path.native());
  }
  std::string line = json::compact(request) + "\n";
  const auto deadline = clock.now() + limit;
  auto timed_out = [&] { return Error("the running copy didn't answer in time", ErrorKind::TimedOut); };
  size_t sent = 0;
  while (sent < line.size()) {
    // The socket itself is blocking, so MSG_DONTWAIT is what brings control back here to look at
    // the deadline.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A full socket buffer or a signal isn't a failure; the loop waits up to one slice and tries
    // again from sent.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Error::from_errno(errno, "couldn't send the request");
    if (clock.now() >= deadline) return timed_out();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollSliceMs);
  }
  std::string answer;
  for (;;) {
    // Looked for before the deadline is checked, so an answer that has fully arrived counts even
    // if time has just run out.
    size_t nl = answer.find('\n');
    if (nl != std::string::npos) {
      auto parsed = json::parse(answer.substr(0, nl));
      if (!parsed) return parsed.error().context("the running copy sent a bad answer");
      return parsed->to_json();
    }
    if (answer.size() > kMaxLine * 64) return Error("the running copy's answer is too long");
    if (clock.now() >= deadline) return timed_out();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollSliceMs);
    // Covers an empty slice and an interrupted poll alike; both go back to the deadline check.
    if (ready <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return Error("the running copy closed the connection without answering");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::from_errno(errno, "couldn't read the answer");
    }
    answer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kv::platform::ui

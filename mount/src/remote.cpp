/*
 * Keeps one connection to another computer and runs the mount's requests on it. A slot guarded by
 * mu_ is idle, connecting or live: client() returns the live connection, or joins or starts a
 * connect and waits for its outcome, which the first waiter to resume moves into the slot. The
 * connect runs as a task of its own that dials, proves account membership when that is set, and
 * publishes a client or an error. Requests are wrapped as functions so that call() can run them a
 * second time. Where both locks are needed, mu_ is taken before the connect's own, and neither is
 * held across a co_await.
 */
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "mount/src/link.h"

namespace kv::mount {

using remote::Client;
using ClientPtr = Remote::ClientPtr;
using Outcome = std::variant<ClientPtr, std::shared_ptr<const Error>>;

// The one connect in progress; every caller that arrives meanwhile waits for its outcome.
struct Remote::Connecting {
  std::mutex mu;
  std::optional<Outcome> outcome;
  // Excludes an outcome: finish() refuses once this is set, and abort() does nothing once an
  // outcome is there.
  bool ended = false;  // aborted, or ended without an outcome
  WaitList waiters;
  std::shared_ptr<Stoppable> task;  // the connect, stopped when aborted

  // The outcome; none when the connect ended without one.
  asio::awaitable<std::optional<Outcome>> wait() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> w;
      {
        std::lock_guard lock(mu);
        if (outcome) co_return outcome;
        if (ended) co_return std::nullopt;
        // Registered under the same lock as the two checks, so finish() or abort() can't slip in
        // between and leave this caller asleep. Parking comes after the lock is dropped, and the
        // loop checks again after each wake.
        w = waiters.add(ex);
      }
      co_await park(std::move(w));
    }
  }
  // False when nobody takes the outcome any more (aborted).
  bool finish(Outcome o) {
    std::lock_guard lock(mu);
    if (ended) return false;
    outcome = std::move(o);
    waiters.wake_all();
    return true;
  }
  void abort() {
    std::lock_guard lock(mu);
    if (outcome) return;
    ended = true;
    waiters.wake_all();
    if (task) task->stop();
  }
};

std::shared_ptr<Remote> Remote::create(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address,
                                       Clock& clock) {
  // The constructor is private, so make_shared can't reach it.
  return std::shared_ptr<Remote>(new Remote(std::move(endpoint), std::move(address), clock));
}

Remote::Remote(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address, Clock& clock)
    : endpoint_(std::move(endpoint)), address_(std::move(address)), clock_(clock) {}

// The builders write their fields without a lock, and a connect reads them when it starts.
Remote& Remote::with_account(AccountAuth auth) {
  account_ = std::move(auth);
  return *this;
}
Remote& Remote::with_known_addrs(std::shared_ptr<remote::KnownAddrs> known) {
  known_ = std::move(known);
  return *this;
}
Remote& Remote::sharing_endpoint(bool shared) {
  shared_endpoint_ = shared;
  return *this;
}
Remote& Remote::with_connect_limit(Clock::Duration limit) {
  connect_limit_ = limit;
  return *this;
}
Remote& Remote::with_call_limit(Clock::Duration limit) {
  call_limit_ = limit;
  return *this;
}
Remote& Remote::with_dial(Dial dial) {
  dial_ = std::move(dial);
  return *this;
}

namespace {

asio::awaitable<Result<ClientPtr>> connect_body(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address,
                                                std::optional<AccountAuth> auth,
                                                std::shared_ptr<remote::KnownAddrs> known, Remote::Dial dial) {
  // Only a starting value; each branch below overwrites it. A dial set by with_dial() comes before
  // the known addresses, and those before the plain dial.
  Result<Client> dialed = Error(kDisconnected);
  if (dial) {
    dialed = co_await dial(endpoint, address);
  } else if (known) {
    dialed = co_await known->connect(endpoint, address);
  } else {
    dialed = co_await Client::connect(endpoint, address);
  }
  if (!dialed) co_return dialed.error();
  auto client = std::make_shared<Client>(std::move(*dialed));
  if (auth) {
    std::string token;
    {
      // The token is copied out so that the lock is released before the exchange with the other
      // computer is awaited.
      std::shared_lock lock(auth->certificate->mu);
      token = auth->certificate->token;
    }
    auto theirs = co_await client->authenticate(token);
    if (!theirs) {
      client->close();
      co_return theirs.error();
    }
    // The other's token is checked against the id of this very connection's remote end and the
    // expected account. On failure the client is closed, so no caller gets an unproven connection.
    auto checked = auth->trust->check_peer(*theirs, client->connection().remote_id().bytes(), auth->account);
    if (!checked) {
      client->close();
      co_return account::to_error(checked.error());
    }
  }
  co_return client;
}

}  // namespace

std::shared_ptr<Remote::Connecting> Remote::connect(const asio::any_io_executor& ex) {
  auto c = std::make_shared<Connecting>();
  connects_.fetch_add(1);
  // Captures nothing and takes all it needs as parameters, which live in the coroutine's frame, so
  // the task doesn't depend on this lambda object outliving connect().
  auto task = [](std::shared_ptr<Connecting> c, Clock& clock, Clock::Duration limit,
                 asio::awaitable<Result<ClientPtr>> body) -> asio::awaitable<void> {
    auto r = co_await within<ClientPtr>(clock, limit, std::move(body), kNoAnswerInTime);
    Outcome o = r ? Outcome(*r) : Outcome(std::make_shared<const Error>(r.error()));
    // When the connect was aborted but still succeeded, nobody will take the client, so it is
    // closed here.
    if (!c->finish(std::move(o)) && r) (*r)->close();
  };
  // An awaitable can only be moved; holding it through a shared pointer keeps the lambda below
  // copyable. It is moved out when run, so it can run only once.
  auto body = std::make_shared<std::optional<asio::awaitable<void>>>(
      task(c, clock_, connect_limit_, connect_body(endpoint_, address_, account_, known_, dial_)));
  auto stoppable = Stoppable::spawn(ex, [body](std::shared_ptr<Stoppable>) { return std::move(**body); });
  std::lock_guard lock(c->mu);
  // client() holds mu_ throughout and stores the connect in the slot only afterwards, so close()
  // can't find it before its task is set.
  c->task = std::move(stoppable);
  return c;
}

asio::awaitable<Result<ClientPtr>> Remote::client() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Connecting> c;
  ClientPtr live;
  {
    std::lock_guard lock(mu_);
    // Index 2 is a client, index 1 a connect in progress. A client that has closed falls through
    // to the last branch and is replaced.
    if (slot_.index() == 2 && !std::get<2>(slot_)->is_closed()) {
      live = std::get<2>(slot_);
    } else if (slot_.index() == 1) {
      c = std::get<1>(slot_);
    } else {
      // Idle, or a connection that has closed: a new connect.
      c = connect(ex);
      slot_ = c;
    }
  }
  if (live) co_return live;
  // Counts by scope, so the number also drops when the wait ends by an exception or the coroutine
  // is destroyed.
  struct Waiting {
    std::atomic<uint64_t>& n;
    explicit Waiting(std::atomic<uint64_t>& n) : n(n) { ++n; }
    ~Waiting() { --n; }
  };
  std::optional<Outcome> outcome;
  {
    Waiting counted(waiting_);
    outcome = co_await c->wait();
  }
  {
    std::lock_guard lock(mu_);
    // Each waiter gets here, but only the first finds its connect still in the slot. A slot that
    // close() emptied or a newer connect took is left alone. A failure makes the slot idle, so the
    // next caller tries again.
    if (slot_.index() == 1 && std::get<1>(slot_) == c) {
      if (outcome && outcome->index() == 0) {
        slot_ = std::get<0>(*outcome);
      } else {
        slot_ = std::monostate{};
      }
    }
  }
  if (!outcome) co_return Error(kDisconnected);
  if (outcome->index() == 0) co_return std::get<0>(*outcome);
  const auto& e = std::get<1>(*outcome);
  // The waiters share one stored error, so each builds its own with the same text and kind.
  co_return Error(e->to_string(), e->kind());
}

asio::awaitable<void> Remote::close() {
  decltype(slot_) taken;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but closed outside it. Later callers find the slot idle and start a
    // new connect, while those waiting on an aborted one get the "disconnected" error.
    taken = std::exchange(slot_, std::monostate{});
  }
  if (auto* live = std::get_if<ClientPtr>(&taken)) (*live)->close();
  if (auto* pending = std::get_if<std::shared_ptr<Connecting>>(&taken)) (*pending)->abort();
  if (!shared_endpoint_) endpoint_->close();
  co_return;
}

asio::awaitable<Result<std::vector<remote::protocol::RemoteDrive>>> Remote::list_drives() {
  using T = std::vector<remote::protocol::RemoteDrive>;
  std::function<asio::awaitable<Result<T>>(ClientPtr)> op = [](ClientPtr c) -> asio::awaitable<Result<T>> {
    co_return co_await c->list_drives();
  };
  co_return co_await call<T>(op);
}

// Each page is a call of its own, with its own time limit: a large folder takes as many
// limits as it has pages, never one for the whole.
asio::awaitable<Result<std::vector<remote::protocol::Entry>>> Remote::list_dir(std::string drive, std::string path,
                                                                         remote::client::PageSeen seen) {
  using T = remote::ListedPage;
  remote::client::ListPage page = [this, drive, path](uint64_t offset,
                                                      std::optional<std::string> listing) -> asio::awaitable<Result<T>> {
    // A page asked again on a fresh connection asks for the same listing.
    std::function<asio::awaitable<Result<T>>(ClientPtr)> op = [drive, path, offset, listing](ClientPtr c) {
      auto run = [](ClientPtr c, std::string drive, std::string path, uint64_t offset,
                    std::optional<std::string> listing) -> asio::awaitable<Result<T>> {
        co_return co_await c->list_page(drive, path, offset, listing);
      };
      return run(c, drive, path, offset, listing);
    };
    // With the default limit of 60 s, a folder of three pages may take 180 s, and longer when a
    // page is repeated or a connect is needed.
    co_return co_await call<T>(op);
  };
  co_return co_await remote::client::list_all(std::move(page), std::move(seen));
}

asio::awaitable<Result<uint64_t>> Remote::read(std::string drive, std::string path, uint64_t offset, uint64_t len,
                                               std::function<remote::ByteSink()> new_sink) {
  std::function<asio::awaitable<Result<uint64_t>>(ClientPtr)> op = [drive, path, offset, len,
                                                                    new_sink](ClientPtr c) {
    // The values go in as parameters, so the request's coroutine owns its copies and doesn't refer
    // back to the enclosing lambda's captures.
    auto run = [](ClientPtr c, std::string drive, std::string path, uint64_t offset, uint64_t len,
                  remote::ByteSink sink) -> asio::awaitable<Result<uint64_t>> {
      co_return co_await c->read_sized_to(drive, path, offset, len, sink);
    };
    // new_sink() is called each time call() runs the operation, so a repeat after a lost
    // connection starts with an empty sink instead of adding to the bytes of the first attempt.
    return run(c, drive, path, offset, len, new_sink());
  };
  co_return co_await call<uint64_t>(op);
}

}  // namespace kv::mount

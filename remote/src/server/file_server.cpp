// Connections and streams of the file server.

#include "remote/src/server/file_server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/memory.h"
#include "remote/src/backup/upload.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"

namespace kv::remote::server {

using namespace std::chrono_literals;

class RequestWatch {
 public:
  RequestWatch(std::string peer, Clock& clock, p2p::Connection conn) : peer_(std::move(peer)), clock_(clock), conn_(std::move(conn)) {}

  const std::string& peer() const { return peer_; }
  Clock& clock() { return clock_; }

  // A request starts arriving; it must be whole by `deadline`.
  uint64_t start(Clock::TimePoint deadline) {
    std::lock_guard lock(mu_);
    deadlines_[next_] = deadline;
    return next_++;
  }
  void done(uint64_t ticket) {
    std::lock_guard lock(mu_);
    deadlines_.erase(ticket);
  }
  // Whether a request has overstayed.
  bool overdue() {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    for (auto& [t, d] : deadlines_)
      if (d <= now) return true;
    return false;
  }
  void close_too_slow() {
    if (conn_) conn_.close(kTooSlowCode, kTooSlowReason);
  }
  bool closed() const { return conn_ && conn_.is_closed(); }

  std::atomic<int> unpaired_streams{0};

 private:
  std::string peer_;
  Clock& clock_;
  p2p::Connection conn_;
  std::mutex mu_;
  std::map<uint64_t, Clock::TimePoint> deadlines_;
  uint64_t next_ = 0;
};

namespace {

// Connections being served by this process's file servers.
std::atomic<size_t> open_connections{0};

// Closes the connection when a request doesn't arrive in time. The clock is read in
// short slices, so an injected clock moved past a deadline takes effect at once.
asio::awaitable<void> watch_requests(std::shared_ptr<RequestWatch> watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!watch->closed()) {
    if (watch->overdue()) {
      watch->close_too_slow();
      co_return;
    }
    timer.expires_after(100ms);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<Status> send_file(protocol::SendStream& send, FileBody& body) {
  // Left uninitialised: only what the file gives is sent.
  const size_t size = static_cast<size_t>(std::min<uint64_t>(body.len, kBodyBuffer));
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint64_t left = body.len;
  while (left > 0) {
    ssize_t n = ::read(body.fd, buffer.get(), static_cast<size_t>(std::min<uint64_t>(left, size)));
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return Error::from_errno(errno);
    }
    if (n == 0) co_return Error("file shrank while sending");
    Status s = co_await send.write_all(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n)));
    if (!s) co_return s;
    left -= static_cast<uint64_t>(n);
  }
  co_return ok();
}

std::shared_ptr<RequestWatch> unwatched(const std::string& peer, bool) {
  return std::make_shared<RequestWatch>(peer, system_clock(), p2p::Connection());
}

asio::awaitable<Status> handle_stream(std::shared_ptr<State> state, p2p::EndpointId peer,
                                      std::shared_ptr<RequestWatch> watch, protocol::Stream& stream) {
  bool paired;
  {
    std::lock_guard lock(state->mu);
    paired = state->is_paired(watch->peer());
  }
  // 1.-4. The request, bounded in size and time.
  const uint64_t ticket =
      watch->start(watch->clock().now() + (paired ? kPairedRequestTime : kUnpairedRequestTime));
  auto body = co_await protocol::read_frame(stream, paired ? protocol::kMaxMessageBytes : kUnpairedMaxRequest);
  watch->done(ticket);
  if (!body) co_return body.error();
  auto request = protocol::parse_request(std::string_view(body->data(), body->size()));
  if (!request) co_return request.error();
  body->clear();
  body->shrink_to_fit();

  // 5.-7. The answer.
  Result<Answer> answer = Error("unanswered");
  auto* upload = request->get_if<protocol::Request::BackupWrite>();
  bool upload_paired = false;
  if (upload) {
    std::lock_guard lock(state->mu);
    upload_paired = state->is_paired(watch->peer());
  }
  if (upload && upload_paired) {
    auto r = co_await backup::write(state, watch->peer(), *upload, stream);
    if (r) {
      answer = Answer{std::move(*r), nullptr, {}};
    } else {
      answer = std::move(r).error();
    }
  } else {
    if (state->on_request) state->on_request(*request);
    answer = co_await respond(state, peer, std::move(*request), &stream);
  }
  if (!answer) answer = Answer{protocol::error_answer(answer.error()), nullptr, {}};

  // 8.-10. Written, with its body, and the end of the stream.
  Status s = ok();
  if (answer->json.empty()) {
    s = co_await protocol::write_message(stream, answer->response);
  } else {
    s = co_await protocol::write_frame(stream, answer->json);
  }
  if (!s) co_return s;
  if (answer->file) {
    s = co_await send_file(stream, *answer->file);
    if (!s) co_return s;
  } else if (!answer->bytes.empty()) {
    s = co_await stream.write_all(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer->bytes.data()), answer->bytes.size()));
    if (!s) co_return s;
  }
  co_return co_await stream.finish();
}

namespace {

asio::awaitable<void> stream_task(std::shared_ptr<State> state, p2p::EndpointId peer,
                                  std::shared_ptr<RequestWatch> watch, p2p::BiStream bi, bool counted) {
  {
    QuicStream stream(std::move(bi));
    (void)co_await handle_stream(state, peer, watch, stream);
  }
  if (counted) --watch->unpaired_streams;
}

}  // namespace

asio::awaitable<void> accept(std::shared_ptr<State> state, p2p::Connection connection) {
  const p2p::EndpointId peer = connection.remote_id();
  const std::string id = peer.to_hex();
  Clock* clock;
  {
    std::lock_guard lock(state->mu);
    for (auto it = state->connections.begin(); it != state->connections.end();) {
      std::erase_if(it->second, [](const p2p::Connection& c) { return c.close_reason().has_value(); });
      it = it->second.empty() ? state->connections.erase(it) : std::next(it);
    }
    state->connections[id].push_back(connection);
    clock = state->clock;
  }
  ++open_connections;
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<RequestWatch>(id, *clock, connection);
  asio::co_spawn(ex, watch_requests(watch), asio::detached);
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) break;
    bool paired;
    {
      std::lock_guard lock(state->mu);
      paired = state->is_paired(id);
    }
    bool counted = false;
    if (!paired) {
      // An unpaired peer gets a few streams at a time; more are dropped unread.
      if (watch->unpaired_streams.load() >= kUnpairedMaxStreams) continue;
      ++watch->unpaired_streams;
      counted = true;
    }
    asio::co_spawn(ex, stream_task(state, peer, watch, std::move(*bi), counted), asio::detached);
  }
  // Its record goes with it, rather than when the next connection comes: a burst of
  // short connections would otherwise keep its last ones, and their buffers, for good.
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->connections.find(id); it != state->connections.end()) {
      std::erase_if(it->second, [&](const p2p::Connection& c) { return c.same_as(connection) || c.close_reason(); });
      if (it->second.empty()) state->connections.erase(it);
    }
  }
  // The allocator keeps what many short connections freed; it goes back to the system
  // once they are gone, and about once a second while others keep coming.
  release_freed_memory(--open_connections == 0);
}

}  // namespace kv::remote::server

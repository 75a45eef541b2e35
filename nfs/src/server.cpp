#include "nfs/src/server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/src/process.h"
#include "nfs/src/dispatch.h"

namespace kv::nfs {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Dispatcher> dispatcher, const ServerOptions& options, Clock& clock)
      : socket_(std::move(socket)),
        strand_(socket_.get_executor()),  // the connection's strand
        dispatcher_(std::move(dispatcher)),
        options_(options),
        clock_(clock),
        records_(options.max_record),
        wake_(strand_),
        watch_(strand_) {
    touch();
  }

  void start() {
    std::error_code ec;
    socket_.native_non_blocking(true, ec);  // the replies' own sends never block
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->read_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->watchdog(); }, asio::detached);
  }

  // Closes the connection from any thread.
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->shut(); });
  }

  // Read from any thread: nothing running, nothing to send, no record begun.
  bool idle() const { return state_.load(std::memory_order_relaxed) == Quiet::Idle; }
  // Read from any thread: nothing running, nothing to send, part of a record read.
  bool stalled() const { return state_.load(std::memory_order_relaxed) == Quiet::Stalled; }
  // When the connection last moved bytes either way, on the server's clock.
  Clock::Duration last_active() const { return Clock::Duration(last_active_.load(std::memory_order_relaxed)); }

 private:
  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<std::vector<std::uint8_t>> records;
    while (!closed_) {
      std::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
      touch();
      last_byte_ = clock_.now();
      if (!records_.feed({buffer.data(), n}, records).ok()) break;  // over the size cap
      time_partial_record();
      for (auto& record : records) {
        // What the call holds until its reply is sent: its record, then its reply.
        std::size_t cost = record.size() + reply_bound(record);
        if (!admissible(cost)) {
          record_started_.reset();  // waiting here is not the client's delay
          while (!closed_ && !admissible(cost)) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          time_partial_record();
        }
        if (closed_) break;
        std::uint64_t id = next_call_++;
        auto signal = std::make_unique<asio::cancellation_signal>();
        auto slot = signal->slot();
        in_flight_.emplace(id, std::move(signal));
        held_ += cost;
        update_idle();  // busy before the call can start: a newcomer must not take its place
        asio::co_spawn(strand_, run_call(shared_from_this(), id, std::move(record), cost),
                       asio::bind_cancellation_slot(slot, asio::detached));
      }
      records.clear();
      update_idle();
    }
    shut();
  }

  bool admissible(std::size_t cost) const {
    if (in_flight_.size() >= options_.max_in_flight) return false;
    return held_ == 0 || held_ + cost <= options_.reply_budget;  // one call always runs
  }

  // Starts the record's clock when one has begun, stops it when none has.
  void time_partial_record() {
    if (!records_.partial()) {
      record_started_.reset();
    } else if (!record_started_) {
      record_started_ = clock_.now();
      watch_.cancel();  // the watchdog waits for a record to begin
    }
  }

  // Closes the connection when a record has taken longer than the time-out, or has
  // stopped arriving.
  asio::awaitable<void> watchdog() {
    while (!closed_) {
      if (!record_started_) {
        watch_.expires_at(asio::steady_timer::time_point::max());
      } else {
        const auto due = std::min(*record_started_ + options_.record_timeout,
                                  std::max(*record_started_, last_byte_) + options_.record_stall);
        auto left = due - clock_.now();
        if (left <= Clock::Duration::zero()) {
          shut();
          break;
        }
        watch_.expires_after(std::min<Clock::Duration>(left, options_.clock_slice));
      }
      std::error_code ec;
      co_await watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> run_call(std::shared_ptr<Connection> self, std::uint64_t id,
                                        std::vector<std::uint8_t> record, std::size_t cost) {
    std::optional<Reply> reply;
    try {
      reply = co_await self->dispatcher_->dispatch(record);
    } catch (...) {
    }
    record = {};
    self->in_flight_.erase(id);
    self->held_ -= cost;
    self->wake_.cancel();
    if (reply && !self->closed_) {
      self->held_ += reply->size();
      self->queue_.push_back(std::move(*reply));
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->strand_, self->write_loop(), asio::detached);
      }
    }
    self->update_idle();
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      std::deque<Reply> batch;
      batch.swap(queue_);
      std::size_t bytes = 0;
      for (const Reply& r : batch) bytes += r.size();
      touch();  // before the client can have its answer and move on
      std::error_code ec = co_await send_batch(batch);
      if (ec) {
        shut();
        break;
      }
      held_ -= bytes;
      wake_.cancel();
    }
    writing_ = false;
    update_idle();
  }

  // Sends replies in order: bytes in memory gathered into as few calls as the
  // kernel takes, file bytes straight from their file.
  asio::awaitable<std::error_code> send_batch(const std::deque<Reply>& batch) {
    static const std::uint8_t zeros[4] = {};
    std::vector<iovec> iov;
    auto add = [&](const void* p, std::size_t n) {
      if (n > 0) iov.push_back({const_cast<void*>(p), n});
    };
    for (const Reply& r : batch) {
      add(r.head.data(), r.head.size());
      if (r.file && r.file->length > 0) {
        // The head waits for the file's bytes (MSG_MORE), so they leave together.
        if (auto ec = co_await send_buffers(iov, MSG_MORE)) co_return ec;
        iov.clear();
        if (auto ec = co_await send_file(*r.file)) co_return ec;
      } else if (r.held) {
        add(r.held->bytes.data(), r.held->bytes.size());
      } else {
        add(r.data.data(), r.data.size());
      }
      add(zeros, xdr_pad(r.payload()));
    }
    co_return co_await send_buffers(iov, 0);
  }

  // Waits until the socket takes more; an error when the wait failed.
  asio::awaitable<std::error_code> writable() {
    std::error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return closed_ && !ec ? asio::error::operation_aborted : ec;
  }

  asio::awaitable<std::error_code> send_buffers(std::vector<iovec>& iov, int flags) {
    std::size_t at = 0;
    while (at < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + at;
      msg.msg_iovlen = std::min<std::size_t>(iov.size() - at, IOV_MAX);
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, flags | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, asio::error::get_system_category());
        if (auto ec = co_await writable()) co_return ec;
        continue;
      }
      std::size_t sent = std::size_t(n);
      for (; at < iov.size() && sent >= iov[at].iov_len; ++at) sent -= iov[at].iov_len;
      if (sent > 0) {
        iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + sent;
        iov[at].iov_len -= sent;
      }
    }
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> send_file(const FileBytes& bytes) {
    off_t offset = off_t(bytes.offset);
    std::size_t left = bytes.length;
    while (left > 0) {
      ssize_t n = ::sendfile(socket_.native_handle(), bytes.file->fd(), &offset, left);
      if (n > 0) {
        left -= std::size_t(n);
      } else if (n == 0) {
        // The file ends sooner than it did: zeros keep the reply's length.
        std::vector<std::uint8_t> fill(left, 0);
        std::vector<iovec> iov = {{fill.data(), fill.size()}};
        co_return co_await send_buffers(iov, 0);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ec = co_await writable()) co_return ec;
      } else if (errno != EINTR) {
        co_return std::error_code(errno, asio::error::get_system_category());
      }
    }
    co_return std::error_code{};
  }

  void touch() {
    last_active_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void update_idle() {
    Quiet state = Quiet::Busy;
    if (closed_) state = Quiet::Idle;
    else if (in_flight_.empty() && queue_.empty() && !writing_) state = records_.partial() ? Quiet::Stalled : Quiet::Idle;
    state_.store(state, std::memory_order_relaxed);
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_.cancel();
    watch_.cancel();
    queue_.clear();
    // Cancel what still runs for this connection; each call removes itself when
    // it ends, so look every one up again.
    std::vector<std::uint64_t> ids;
    for (auto& [id, signal] : in_flight_) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = in_flight_.find(id);
      if (it != in_flight_.end()) it->second->emit(asio::cancellation_type::all);
    }
    state_.store(Quiet::Idle, std::memory_order_relaxed);
    last_active_.store(Clock::Duration::min().count(), std::memory_order_relaxed);  // the first to make way
  }

  tcp::socket socket_;
  asio::any_io_executor strand_;
  std::shared_ptr<Dispatcher> dispatcher_;
  const ServerOptions options_;
  Clock& clock_;
  RecordReader records_;
  asio::steady_timer wake_;   // the reader waits on it for room in the budget
  asio::steady_timer watch_;  // the watchdog waits on it
  std::unordered_map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> in_flight_;
  std::uint64_t next_call_ = 0;
  std::deque<Reply> queue_;
  std::size_t held_ = 0;  // bytes counted against the reply budget
  std::optional<Clock::TimePoint> record_started_;
  Clock::TimePoint last_byte_{};  // when the last bytes were read
  bool writing_ = false;
  bool closed_ = false;
  enum class Quiet { Busy, Idle, Stalled };
  std::atomic<Quiet> state_{Quiet::Idle};
  std::atomic<Clock::Duration::rep> last_active_{0};
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher, ServerOptions options)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        acceptor_(strand_),
        dispatcher_(std::move(dispatcher)),
        options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : system_clock()) {}

  Status bind() {
    std::error_code ec;
    auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return Error("invalid listen address: " + options_.address, ErrorKind::InvalidInput);
    tcp::endpoint endpoint(address, options_.port);
    // Opened here rather than by Asio, so that no child the program starts inherits it.
    int raw = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (raw < 0) return Error::from_errno(errno, "couldn't listen on " + options_.address);
    acceptor_.assign(endpoint.protocol(), raw, ec);
    if (ec) ::close(raw);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_errno(ec.value(), "couldn't listen on " + options_.address);
    port_ = acceptor_.local_endpoint().port();
    return ok();
  }

  void run() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      std::error_code ec;
      self->acceptor_.close(ec);
      for (auto& weak : self->connections_)
        if (auto c = weak.lock()) c->close();
      self->connections_.clear();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (!stopped_) {
      std::error_code ec;
      // Each connection gets its own strand, so connections run in parallel.
      tcp::socket socket(asio::make_strand(executor_));
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;  // a connection that failed before we saw it
      }
      process::close_on_exec(socket.native_handle());
      std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      if (connections_.size() >= options_.max_connections && !make_way()) {
        socket.close(ec);  // every connection is busy
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket), dispatcher_, options_, clock_);
      connections_.push_back(connection);
      connection->start();
    }
  }

  // Closes the connection whose begun record has stalled the longest, else the one
  // idle the longest; false when none is either.
  bool make_way() {
    std::shared_ptr<Connection> oldest;
    for (bool stalled : {true, false}) {
      for (const auto& weak : connections_) {
        auto c = weak.lock();
        if (!c || (stalled ? !c->stalled() : !c->idle())) continue;
        if (!oldest || c->last_active() < oldest->last_active()) oldest = c;
      }
      if (oldest) break;
    }
    if (!oldest) return false;
    oldest->close();
    std::erase_if(connections_, [&](const std::weak_ptr<Connection>& w) { return w.lock() == oldest; });
    return true;
  }

  asio::any_io_executor executor_;
  Strand strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Dispatcher> dispatcher_;
  ServerOptions options_;
  Clock& clock_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor executor, std::shared_ptr<FileSystem> fs,
                                              ServerOptions options) {
  if (options.export_name.empty() || options.export_name.find('/') != std::string::npos)
    return Error("the export name must be non-empty and hold no \"/\"", ErrorKind::InvalidInput);
  if (options.max_record < 1024 || options.max_in_flight == 0 || options.reply_budget == 0 ||
      options.max_connections == 0 || options.record_timeout <= std::chrono::nanoseconds::zero() ||
      options.record_stall <= std::chrono::nanoseconds::zero() ||
      options.clock_slice <= std::chrono::nanoseconds::zero())
    return Error("invalid server limits", ErrorKind::InvalidInput);
  auto dispatcher = std::make_shared<Dispatcher>(std::move(fs), options.export_name);
  auto server = std::make_shared<ServerImpl>(executor, std::move(dispatcher), std::move(options));
  KV_CHECK(server->bind());
  server->run();
  return std::shared_ptr<Server>(server);
}

}  // namespace kv::nfs

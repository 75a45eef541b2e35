#include "p2p/src/relay_client.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/src/clock_wait.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p {

using namespace relay_proto;

namespace {
// What one write to the relay takes from the queue at most.
constexpr size_t kWriteBatch = 64 << 10;
}  // namespace

RelayClient::RelayClient(std::string url, SecretKey key, std::optional<std::string> token, OnRecv on_recv,
                         Clock& clock)
    : url_(std::move(url)), key_(std::move(key)), token_(std::move(token)), on_recv_(std::move(on_recv)),
      clock_(clock) {}

RelayClient::~RelayClient() { stop(); }

void RelayClient::start() {
  thread_ = std::thread([this] { run(); });
  writer_ = std::thread([this] { write_loop(); });
  watcher_ = std::thread([this] { watch_loop(); });
}

void RelayClient::stop() {
  {
    std::lock_guard lock(mu_);
    if (connecting_) connecting_->abort();
    if (conn_) conn_->shutdown();
    enter(State::Stopped);
  }
  if (thread_.joinable()) thread_.join();
  if (writer_.joinable()) writer_.join();
  if (watcher_.joinable()) watcher_.join();
}

size_t RelayClient::queued_bytes() const {
  std::lock_guard lock(mu_);
  return out_bytes_;
}

bool RelayClient::ready() const {
  std::lock_guard lock(mu_);
  return state_ == State::Admitted || state_ == State::Probing;
}

RelayClient::State RelayClient::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Clock::TimePoint RelayClient::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

Status RelayClient::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  wait_until(clock_, cv_, lock, clock_.now() + limit, [&] {
    return state_ == State::Admitted || state_ == State::Probing || error_ || state_ == State::Stopped;
  });
  if (state_ == State::Admitted || state_ == State::Probing) return ok();
  if (error_) return *error_;
  return Error("relay " + url_ + " did not answer in time", ErrorKind::TimedOut);
}

void RelayClient::send(const EndpointId& to, const uint8_t* data, size_t len) {
  std::string payload(reinterpret_cast<const char*>(to.bytes().data()), 32);
  payload.append(reinterpret_cast<const char*>(data), len);
  std::string frame = encode(FrameType::Send, payload);
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Stopped || out_bytes_ + frame.size() > kMaxQueuedBytes) return;
    out_bytes_ += frame.size();
    out_.push_back(std::move(frame));
  }
  write_cv_.notify_one();
}

bool RelayClient::enter(State next) {
  if (state_ == State::Stopped || (state_ == State::Closing && next != State::Waiting && next != State::Stopped)) {
    return false;
  }
  state_ = next;
  const auto now = clock_.now();
  switch (next) {
    case State::Waiting: {
      // The first wait is at most kRetryDelay; each failure in a row doubles it.
      auto most = std::chrono::duration_cast<Clock::Duration>(kRetryDelay);
      for (int i = 1; i < failures_ && most < kRetryLimit; ++i) most *= 2;
      most = std::min<Clock::Duration>(most, kRetryLimit);
      deadline_ = now + most / 2 + Clock::Duration(randombytes_uniform(uint32_t(most.count() / 2 / 1000) + 1) * 1000);
      break;
    }
    case State::Connecting:
      deadline_ = now + kConnectLimit;
      break;
    case State::Admitted:
      deadline_ = now + kKeepAlive;
      break;
    case State::Probing:
      deadline_ = now + kAnswerLimit;
      break;
    case State::Closing:
    case State::Stopped:
      deadline_ = Clock::TimePoint::max();
      break;
  }
  cv_.notify_all();
  write_cv_.notify_all();
  return true;
}

void RelayClient::end_attempt(Error why) {
  if (!enter(State::Closing)) return;
  failure_ = std::move(why);
  if (connecting_) connecting_->abort();
  if (conn_) conn_->shutdown();
}

void RelayClient::watch_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    switch (state_) {
      case State::Stopped:
        return;
      case State::Waiting:  // the connecting thread keeps this deadline
      case State::Closing:
        cv_.wait(lock);
        continue;
      default:
        break;
    }
    if (clock_.now() < deadline_) {
      clock_.wait_on(cv_, lock, deadline_);
      continue;
    }
    if (state_ == State::Connecting) {
      end_attempt(Error("relay " + url_ + " did not admit this endpoint within " +
                            std::to_string(kConnectLimit.count()) + " s",
                        ErrorKind::TimedOut));
    } else if (state_ == State::Admitted) {
      // Ahead of the datagrams waiting: its answer is what is timed.
      std::string frame =
          encode(FrameType::Resolve, std::string(reinterpret_cast<const char*>(key_.public_key().bytes().data()), 32));
      out_bytes_ += frame.size();
      out_.push_front(std::move(frame));
      enter(State::Probing);
    } else if (state_ == State::Probing) {
      end_attempt(Error("relay " + url_ + " stopped answering", ErrorKind::TimedOut));
    }
  }
}

void RelayClient::write_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    write_cv_.wait(lock, [&] {
      return state_ == State::Stopped || ((state_ == State::Admitted || state_ == State::Probing) && !out_.empty());
    });
    if (state_ == State::Stopped) return;
    std::string batch;
    while (!out_.empty() && batch.size() < kWriteBatch) {
      out_bytes_ -= out_.front().size();
      batch += out_.front();
      out_.pop_front();
    }
    auto conn = conn_;
    lock.unlock();
    // Blocks while the relay's TCP window is full; meanwhile the queue fills and drops.
    Status st = conn->write_all(batch);
    lock.lock();
    // A failed write ends the session: the reader sees it and connects again.
    if (!st && conn_ == conn) conn->shutdown();
  }
}

void RelayClient::run() {
  for (;;) {
    Status st = session();
    std::unique_lock lock(mu_);
    // Ends a write still waiting on the old connection.
    if (conn_) conn_->shutdown();
    conn_.reset();
    if (failure_) st = *std::exchange(failure_, std::nullopt);
    // An attempt that ended without an admission, or soon after one, makes the next wait
    // longer: a relay (or whoever can make it drop this endpoint) that ends each session
    // once admitted gets no faster retries than one that refuses. Only a session that held
    // for as long as the longest wait starts the count again.
    if (admitted_at_ && clock_.now() - *admitted_at_ >= kRetryLimit) {
      failures_ = 0;
    } else {
      ++failures_;
    }
    admitted_at_.reset();
    if (!enter(State::Waiting)) return;
    if (!st) error_ = st.error();
    while (state_ == State::Waiting && clock_.now() < deadline_) clock_.wait_on(cv_, lock, deadline_);
    if (state_ == State::Stopped) return;
  }
}

Status RelayClient::session() {
  KV_TRY(auto url, RelayUrl::parse(url_));
  ConnectAbort abort;
  {
    std::lock_guard lock(mu_);
    if (!enter(State::Connecting)) return ok();
    connecting_ = &abort;
  }
  auto made = TlsConn::connect(url, std::chrono::milliseconds(0), &abort);
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(mu_);
    connecting_ = nullptr;
    if (state_ != State::Connecting) return ok();  // stopped, or given up on
    if (!made) return made.error();
    conn = std::move(*made);
    conn_ = conn;
  }
  // A datagram's frame that can't be taken is a datagram lost, not a reason to leave.
  FrameReader reader(/*skips_datagrams=*/true);
  std::vector<char> buf(65536 + 256);
  for (;;) {
    KV_TRY(size_t n, conn->read(buf.data(), buf.size()));
    if (n == 0) return Error("relay " + url_ + " closed the connection");
    {
      // Whatever the relay sends shows it is there.
      std::lock_guard lock(mu_);
      if (state_ == State::Probing) enter(State::Admitted);
    }
    reader.feed(reinterpret_cast<const uint8_t*>(buf.data()), n);
    for (;;) {
      KV_TRY(auto frame, reader.next());
      if (!frame) break;
      switch (frame->type) {
        case FrameType::Challenge:
          KV_CHECK(conn->write_all(
              encode(FrameType::Hello, make_hello(key_, frame->payload, token_.value_or(""), kTellsSources))));
          break;
        case FrameType::Ok: {
          bool again = false;
          {
            std::lock_guard lock(mu_);
            if (state_ == State::Connecting && enter(State::Admitted)) {
              error_.reset();
              admitted_at_ = clock_.now();
              again = ++admissions_ > 1;
            }
          }
          if (again && on_readmitted_) on_readmitted_();
          break;
        }
        case FrameType::Refused: {
          Error refused("relay " + url_ + " refused this endpoint: " + frame->payload, ErrorKind::PermissionDenied);
          return refused;
        }
        case FrameType::Recv: {
          std::array<uint8_t, 32> from;
          std::memcpy(from.data(), frame->payload.data(), 32);
          on_recv_(EndpointId(from), frame->payload.substr(32), nullptr);
          break;
        }
        case FrameType::RecvFrom: {
          auto r = parse_recv_from(frame->payload);
          if (r) on_recv_(r->id, std::string(r->datagram), &r->origin);
          break;
        }
        case FrameType::Found:
        case FrameType::NotFound:
          // The answer to a keep-alive.
          if (on_lookup_answer_) on_lookup_answer_(frame->type == FrameType::Found);
          break;
        default:
          return Error("relay " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
      }
    }
  }
}

}  // namespace kv::p2p

#include "p2p/src/relay_client.h"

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
}

void RelayClient::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (conn_) conn_->shutdown();
  }
  cv_.notify_all();
  write_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (writer_.joinable()) writer_.join();
}

size_t RelayClient::queued_bytes() const {
  std::lock_guard lock(mu_);
  return out_bytes_;
}

bool RelayClient::ready() const {
  std::lock_guard lock(mu_);
  return admitted_;
}

Status RelayClient::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return admitted_ || error_ || stopping_; });
  if (admitted_) return ok();
  if (error_) return *error_;
  return Error("relay " + url_ + " did not answer in time", ErrorKind::TimedOut);
}

void RelayClient::send(const EndpointId& to, const uint8_t* data, size_t len) {
  std::string payload(reinterpret_cast<const char*>(to.bytes().data()), 32);
  payload.append(reinterpret_cast<const char*>(data), len);
  std::string frame = encode(FrameType::Send, payload);
  {
    std::lock_guard lock(mu_);
    if (stopping_ || out_bytes_ + frame.size() > kMaxQueuedBytes) return;
    out_bytes_ += frame.size();
    out_.push_back(std::move(frame));
  }
  write_cv_.notify_one();
}

void RelayClient::write_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stopping_ && !(admitted_ && !out_.empty())) {
      if (!admitted_) {
        write_cv_.wait(lock);
        continue;
      }
      const auto due = last_write_ + kKeepAlive;
      if (clock_.now() >= due) {
        std::string self(reinterpret_cast<const char*>(key_.public_key().bytes().data()), 32);
        std::string frame = encode(FrameType::Resolve, self);
        out_bytes_ += frame.size();
        out_.push_back(std::move(frame));
        break;
      }
      clock_.wait_on(write_cv_, lock, due);
    }
    if (stopping_) return;
    last_write_ = clock_.now();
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
    admitted_ = false;
    // Ends a write still waiting on the old connection.
    if (conn_) conn_->shutdown();
    conn_.reset();
    if (stopping_) return;
    if (!st) error_ = st.error();
    cv_.notify_all();
    const auto retry_at = clock_.now() + kRetryDelay;
    while (!stopping_ && clock_.now() < retry_at) clock_.wait_on(cv_, lock, retry_at);
    if (stopping_) return;
  }
}

Status RelayClient::session() {
  KV_TRY(auto url, RelayUrl::parse(url_));
  KV_TRY(auto conn_unique, TlsConn::connect(url));
  std::shared_ptr<TlsConn> conn = std::move(conn_unique);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return ok();
    conn_ = conn;
  }
  FrameReader reader;
  std::vector<char> buf(65536 + 256);
  for (;;) {
    KV_TRY(size_t n, conn->read(buf.data(), buf.size()));
    if (n == 0) return Error("relay " + url_ + " closed the connection");
    reader.feed(reinterpret_cast<const uint8_t*>(buf.data()), n);
    for (;;) {
      KV_TRY(auto frame, reader.next());
      if (!frame) break;
      switch (frame->type) {
        case FrameType::Challenge:
          KV_CHECK(conn->write_all(encode(FrameType::Hello, make_hello(key_, frame->payload, token_.value_or("")))));
          break;
        case FrameType::Ok: {
          bool again;
          {
            std::lock_guard lock(mu_);
            admitted_ = true;
            last_write_ = clock_.now();
            error_.reset();
            again = ++admissions_ > 1;
          }
          cv_.notify_all();
          write_cv_.notify_one();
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
          on_recv_(EndpointId(from), frame->payload.substr(32));
          break;
        }
        case FrameType::Found:
        case FrameType::NotFound:
          break;  // the answer to a keep-alive
        default:
          return Error("relay " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
      }
    }
  }
}

}  // namespace kv::p2p

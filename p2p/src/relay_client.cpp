#include "p2p/src/relay_client.h"

#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p {

using namespace relay_proto;

namespace {
constexpr size_t kMaxHeld = 256;
constexpr auto kRetryDelay = std::chrono::seconds(1);
}  // namespace

RelayClient::RelayClient(std::string url, SecretKey key, std::optional<std::string> token, OnRecv on_recv)
    : url_(std::move(url)), key_(std::move(key)), token_(std::move(token)), on_recv_(std::move(on_recv)) {}

RelayClient::~RelayClient() { stop(); }

void RelayClient::start() { thread_ = std::thread([this] { run(); }); }

void RelayClient::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    if (conn_) conn_->shutdown();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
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
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(mu_);
    if (!admitted_) {
      if (held_.size() < kMaxHeld) held_.push_back(std::move(frame));
      return;
    }
    conn = conn_;
  }
  // Writing blocks only while the relay's TCP window is full; a failure ends the session.
  (void)conn->write_all(frame);
}

void RelayClient::run() {
  for (;;) {
    Status st = session();
    std::unique_lock lock(mu_);
    admitted_ = false;
    conn_.reset();
    if (stopping_) return;
    if (!st) error_ = st.error();
    cv_.notify_all();
    cv_.wait_for(lock, kRetryDelay, [&] { return stopping_; });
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
          std::deque<std::string> held;
          {
            std::lock_guard lock(mu_);
            admitted_ = true;
            error_.reset();
            held.swap(held_);
          }
          cv_.notify_all();
          for (auto& f : held) KV_CHECK(conn->write_all(f));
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
        default:
          return Error("relay " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
      }
    }
  }
}

}  // namespace kv::p2p

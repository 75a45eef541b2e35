#pragma once
// Peers of a relay server that speak its protocol frame by frame, or speak nothing at
// all, for tests that play what the endpoint code never would: silent, slow and hostile
// clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/src/error.h"
#include "p2p/src/key.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p::test_support {

// A TCP connection to 127.0.0.1:port from `from` (another loopback address), or -1.
inline int tcp_connect(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP socket listening on 127.0.0.1 on a port of its own, and that port.
inline std::pair<int, uint16_t> loopback_listener(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return {fd, ntohs(at.sin_port)};
}

// An address that drops packets: a port on 127.0.0.1 whose accept queue is full, so that
// the SYNs of new connections are dropped and a connect to it waits until given up.
class DroppingPort {
 public:
  DroppingPort() {
    auto [fd, port] = loopback_listener(0);
    listener_ = fd;
    filler_ = tcp_connect(port);  // the one waiting connection there is room for
    url_ = "https://127.0.0.1:" + std::to_string(port) + "/";
  }
  ~DroppingPort() {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }
  DroppingPort(const DroppingPort&) = delete;
  DroppingPort& operator=(const DroppingPort&) = delete;
  const std::string& url() const { return url_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::string url_;
};

// Whether the other end closed `fd` within `limit` (what it sent before is skipped).
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

class RelayPeer {
 public:
  // TLS to the relay at `url`; every later read or write fails after `limit` without progress.
  static Result<RelayPeer> connect(const std::string& url,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    KV_TRY(auto u, RelayUrl::parse(url));
    KV_TRY(auto conn, TlsConn::connect(u, limit));
    RelayPeer p;
    p.conn_ = std::move(conn);
    return p;
  }
  // Reads the challenge, proves `key` and waits to be admitted.
  Status hello(const SecretKey& key) {
    KV_TRY(auto challenge, next());
    if (challenge.type != relay_proto::FrameType::Challenge) return Error("expected a challenge");
    KV_CHECK(send(relay_proto::FrameType::Hello, relay_proto::make_hello(key, challenge.payload, "")));
    KV_TRY(auto answer, next());
    if (answer.type != relay_proto::FrameType::Ok) return Error("not admitted: " + answer.payload);
    return ok();
  }
  Status send(relay_proto::FrameType type, std::string_view payload) {
    return conn_->write_all(relay_proto::encode(type, payload));
  }
  Status send_to(const EndpointId& to, std::string_view datagram) {
    std::string p(reinterpret_cast<const char*>(to.bytes().data()), 32);
    p.append(datagram);
    return send(relay_proto::FrameType::Send, p);
  }
  Result<relay_proto::Frame> next() {
    for (;;) {
      KV_TRY(auto f, reader_.next());
      if (f) return std::move(*f);
      char buf[16384];
      KV_TRY(auto n, conn_->read(buf, sizeof buf));
      if (n == 0) return Error("the relay closed the connection", ErrorKind::UnexpectedEof);
      reader_.feed(reinterpret_cast<const uint8_t*>(buf), n);
    }
  }
  TlsConn& conn() { return *conn_; }

 private:
  std::unique_ptr<TlsConn> conn_;
  relay_proto::FrameReader reader_;
};

}  // namespace kv::p2p::test_support

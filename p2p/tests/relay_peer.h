#pragma once
// Peers of a relay server that speak its protocol frame by frame, or speak nothing at
// all, for tests that play what the endpoint code never would: silent, slow and hostile
// clients, from as many source addresses as they like.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/src/error.h"
#include "p2p/src/key.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p::test_support {

// A TCP connection to `to` (an IPv4 or IPv6 address) at `port` from the local address
// `from` of the same family (any when null), or -1; with a receive buffer of `rcvbuf` bytes
// when that isn't 0, so that what it doesn't read soon holds up its sender.
inline int tcp_connect(uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1", int rcvbuf = 0) {
  sockaddr_storage dest{}, src{};
  socklen_t len = 0;
  const bool v6 = std::strchr(to, ':') != nullptr;
  if (v6) {
    auto* d = reinterpret_cast<sockaddr_in6*>(&dest);
    d->sin6_family = AF_INET6;
    d->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, to, &d->sin6_addr) != 1) return -1;
    auto* s = reinterpret_cast<sockaddr_in6*>(&src);
    s->sin6_family = AF_INET6;
    if (from && ::inet_pton(AF_INET6, from, &s->sin6_addr) != 1) return -1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* d = reinterpret_cast<sockaddr_in*>(&dest);
    d->sin_family = AF_INET;
    d->sin_port = htons(port);
    if (::inet_pton(AF_INET, to, &d->sin_addr) != 1) return -1;
    auto* s = reinterpret_cast<sockaddr_in*>(&src);
    s->sin_family = AF_INET;
    if (from && ::inet_pton(AF_INET, from, &s->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(dest.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if ((from && ::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dest), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An endpoint id as frames carry it.
inline std::string id_bytes(const EndpointId& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes().data()), 32);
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
  // TLS to the relay at `url` (a numeric host); every later read or write fails after
  // `limit` without progress.
  static Result<RelayPeer> connect(const std::string& url,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    KV_TRY(auto u, RelayUrl::parse(url));
    return over(tcp_connect(u.port, nullptr, u.host.c_str()), limit);
  }
  // TLS over a connected socket (taken over), as from tcp_connect. The server's
  // certificate is not checked: a stranger doesn't care whom it speaks to.
  static Result<RelayPeer> over(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    if (fd < 0) return Error::from_errno(errno, "couldn't connect to the relay");
    RelayPeer p;
    p.tls_ = std::make_unique<Tls>();
    p.tls_->fd = fd;
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_certificate_allocate_credentials(&p.tls_->cred);
    gnutls_init(&p.tls_->session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(p.tls_->session);
    gnutls_credentials_set(p.tls_->session, GNUTLS_CRD_CERTIFICATE, p.tls_->cred);
    gnutls_transport_set_int(p.tls_->session, fd);
    gnutls_handshake_set_timeout(p.tls_->session, static_cast<unsigned>(limit.count()));
    int rv;
    do {
      rv = gnutls_handshake(p.tls_->session);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0 && rv != GNUTLS_E_AGAIN);
    if (rv < 0) return Error(std::string("TLS with the relay failed: ") + gnutls_strerror(rv));
    return p;
  }
  // Reads the challenge, proves `key` (asking for what `asks` names, of what the relay
  // offers) and waits to be admitted.
  Status hello(const SecretKey& key, uint8_t asks = 0) {
    KV_TRY(auto challenge, next());
    if (challenge.type != relay_proto::FrameType::Challenge) return Error("expected a challenge");
    KV_CHECK(send(relay_proto::FrameType::Hello, relay_proto::make_hello(key, challenge.payload, "", asks)));
    KV_TRY(auto answer, next());
    if (answer.type != relay_proto::FrameType::Ok) return Error("not admitted: " + answer.payload);
    return ok();
  }
  Status send(relay_proto::FrameType type, std::string_view payload) {
    return write_raw(relay_proto::encode(type, payload));
  }
  Status send_to(const EndpointId& to, std::string_view datagram) {
    return send(relay_proto::FrameType::Send, id_bytes(to).append(datagram));
  }
  // Bytes as they are, whole frames or not.
  Status write_raw(std::string_view bytes) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = gnutls_record_send(tls_->session, bytes.data() + off, bytes.size() - off);
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) return Error("relay connection timed out", ErrorKind::TimedOut);
      if (n < 0) return Error(std::string("relay connection failed: ") + gnutls_strerror(static_cast<int>(n)));
      off += static_cast<size_t>(n);
    }
    return ok();
  }
  Result<relay_proto::Frame> next() {
    for (;;) {
      KV_TRY(auto f, reader_.next());
      if (f) return std::move(*f);
      char buf[16384];
      ssize_t n = gnutls_record_recv(tls_->session, buf, sizeof buf);
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) return Error("relay connection timed out", ErrorKind::TimedOut);
      if (n == 0) return Error("the relay closed the connection", ErrorKind::UnexpectedEof);
      if (n < 0) return Error(std::string("relay connection failed: ") + gnutls_strerror(static_cast<int>(n)));
      reader_.feed(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    }
  }
  // A whole frame already read, none when the next needs reading.
  Result<std::optional<relay_proto::Frame>> buffered() { return reader_.next(); }
  // Whether TLS holds bytes read that no frame has taken yet (a poll of the socket
  // wouldn't tell).
  bool pending() const { return gnutls_record_check_pending(tls_->session) > 0; }
  int fd() const { return tls_->fd; }

 private:
  struct Tls {
    int fd = -1;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ~Tls() {
      if (session) gnutls_deinit(session);
      if (cred) gnutls_certificate_free_credentials(cred);
      if (fd >= 0) ::close(fd);
    }
  };
  std::unique_ptr<Tls> tls_;
  relay_proto::FrameReader reader_;
};

}  // namespace kv::p2p::test_support

#pragma once
// A small relay for tests of endpoints under a relay's misbehaviour, and the strangers
// that flood endpoints through it.
//
// The relay admits any key (it checks no signature), forwards datagrams between the
// endpoints it admitted, keeps a bounded queue for each receiver and drops what finds
// it full, answers every lookup (an endpoint's keep-alive) with "not found", and can be
// told to stop reading from one endpoint, as a relay whose thread for that endpoint is
// stuck would. It counts what it forwards from one id to another.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "p2p/src/endpoint_internal.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p::test_support {

// Polls `done` until it holds or `limit` of real time has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class TestRelay {
 public:
  static constexpr size_t kQueueBytes = 1 << 20;

  // Listens on 127.0.0.1 with cert.pem and key.pem of `dir` (make_loopback_certificate).
  explicit TestRelay(const std::filesystem::path& dir) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key_file(cred_, (dir / "cert.pem").c_str(), (dir / "key.pem").c_str(),
                                         GNUTLS_X509_FMT_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive window, so that a stalled reader holds up its sender soon.
    int small = 64 << 10;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/";
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& p : peers_) p->conn->shutdown();
      cv_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(mu_);
      peers = peers_;
    }
    for (auto& p : peers) {
      p->reader.join();
      p->writer.join();
    }
    ::close(listener_);
    gnutls_certificate_free_credentials(cred_);
  }

  const std::string& url() const { return url_; }
  // Stops (or resumes) reading what `id` sends.
  void stall(const EndpointId& id, bool stalled) {
    std::lock_guard lock(mu_);
    if (stalled) {
      stalled_.insert(id);
    } else {
      stalled_.erase(id);
    }
    cv_.notify_all();
  }
  bool admitted(const EndpointId& id) {
    std::lock_guard lock(mu_);
    for (auto& p : peers_) {
      if (p->id == id) return true;
    }
    return false;
  }
  // Datagrams `from` sent to `to`, whether delivered or dropped.
  uint64_t sent(const EndpointId& from, const EndpointId& to) {
    std::lock_guard lock(mu_);
    auto it = counts_.find({from, to});
    return it == counts_.end() ? 0 : it->second;
  }
  // Bytes written to `id`'s connection.
  uint64_t delivered(const EndpointId& id) {
    std::lock_guard lock(mu_);
    for (auto& p : peers_) {
      if (p->id == id) return p->written;
    }
    return 0;
  }

 private:
  struct Peer {
    std::unique_ptr<TlsConn> conn;
    EndpointId id;
    std::deque<std::string> out;
    size_t out_bytes = 0;
    uint64_t written = 0;
    std::thread reader;
    std::thread writer;
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto tls = TlsConn::accept(fd, cred_);
      if (!tls) continue;
      auto p = std::make_shared<Peer>();
      p->conn = std::move(*tls);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      peers_.push_back(p);
      p->reader = std::thread([this, p] { read_loop(*p); });
      p->writer = std::thread([this, p] { write_loop(*p); });
    }
  }

  void read_loop(Peer& p) {
    using namespace relay_proto;
    std::string challenge(32, 'c');
    if (!p.conn->write_all(encode(FrameType::Challenge, challenge))) return;
    FrameReader reader;
    std::vector<char> buf(16384);
    bool admitted = false;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !admitted || !stalled_.count(p.id); });
        if (stopping_) return;
      }
      auto n = p.conn->read(buf.data(), buf.size());
      if (!n || *n == 0) return;
      reader.feed(reinterpret_cast<const uint8_t*>(buf.data()), *n);
      for (;;) {
        auto frame = reader.next();
        if (!frame || !*frame) break;
        if ((*frame)->type == FrameType::Hello) {
          auto hello = parse_hello((*frame)->payload);
          if (!hello) return;
          {
            std::lock_guard lock(mu_);
            p.id = hello->id;
          }
          admitted = true;
          if (!p.conn->write_all(encode(FrameType::Ok, ""))) return;
        } else if ((*frame)->type == FrameType::Send && admitted) {
          forward(p.id, (*frame)->payload);
        } else if ((*frame)->type == FrameType::Resolve) {
          std::lock_guard lock(mu_);
          p.out.push_back(encode(FrameType::NotFound, ""));
          p.out_bytes += p.out.back().size();
          cv_.notify_all();
        }
      }
    }
  }

  void forward(const EndpointId& from, const std::string& payload) {
    std::array<uint8_t, 32> to_bytes;
    std::memcpy(to_bytes.data(), payload.data(), 32);
    const EndpointId to(to_bytes);
    std::string frame = relay_proto::encode(
        relay_proto::FrameType::Recv,
        std::string(reinterpret_cast<const char*>(from.bytes().data()), 32) + payload.substr(32));
    std::lock_guard lock(mu_);
    ++counts_[{from, to}];
    for (auto& q : peers_) {
      if (q->id != to) continue;
      if (q->out_bytes + frame.size() > kQueueBytes) return;
      q->out_bytes += frame.size();
      q->out.push_back(std::move(frame));
      cv_.notify_all();
      return;
    }
  }

  void write_loop(Peer& p) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !p.out.empty(); });
      if (stopping_) return;
      std::string f;
      while (!p.out.empty() && f.size() < (64 << 10)) {
        f += p.out.front();
        p.out_bytes -= p.out.front().size();
        p.out.pop_front();
      }
      lock.unlock();
      const bool ok = p.conn->write_all(f).ok();
      lock.lock();
      if (!ok) return;
      p.written += f.size();
    }
  }

  gnutls_certificate_credentials_t cred_ = nullptr;
  int listener_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::set<EndpointId> stalled_;
  std::map<std::pair<EndpointId, EndpointId>, uint64_t> counts_;
};

// 1,200-byte datagrams of no connection: short-header packets with random connection
// ids, and now and then one shaped as a client's Initial (which the endpoint takes for a
// handshake it can't decrypt).
inline std::string stranger_packet(std::mt19937_64& rng, bool initial) {
  // Random words (the connection ids, the rest alike): cheap enough for floods.
  std::string p(1200, '\0');
  for (size_t i = 0; i + 8 <= p.size(); i += 8) {
    const uint64_t r = rng();
    std::memcpy(&p[i], &r, 8);
  }
  if (!initial) {
    p[0] = static_cast<char>(0x40 | (p[0] & 0x3f));
    return p;
  }
  size_t i = 0;
  p[i++] = static_cast<char>(0xc3);  // long header, Initial, 4-byte packet number
  const char version[4] = {0, 0, 0, 1};
  std::memcpy(&p[i], version, 4);
  i += 4;
  p[i++] = 16;  // destination id, random
  i += 16;
  p[i++] = 16;  // source id, random
  i += 16;
  p[i++] = 0;  // no token
  const size_t rest = p.size() - i - 2;
  p[i++] = static_cast<char>(0x40 | (rest >> 8));
  p[i++] = static_cast<char>(rest & 0xff);
  return p;
}

// An endpoint on 127.0.0.1 homed on `relay` and admitted by it, answering echo on
// `alpn` unless that is empty.
inline std::shared_ptr<Endpoint> homed_endpoint(Runtime& rt, const TestRelay& relay, Clock& clock,
                                                const std::string& alpn, std::chrono::milliseconds handshake_limit) {
  TransportConfig transport;
  transport.handshake_timeout = handshake_limit;
  auto b = Endpoint::builder();
  b.relay_map({{relay.url(), std::nullopt}})
      .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
      .transport(transport)
      .clock(clock);
  if (!alpn.empty()) b.alpn(alpn, echo);
  auto ep = b.bind(rt.ex());
  EXPECT_TRUE(ep.ok()) << ep.error().to_string();
  auto client = (*ep)->core()->relay_client(relay.url(), std::nullopt, false);
  EXPECT_TRUE(client && client->wait_ready(std::chrono::seconds(10)).ok());
  return *ep;
}

// A UDP socket on 127.0.0.{2 + n}, for a sender with an address of its own.
inline int udp_socket_of_own(int n) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + uint32_t(n));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

inline sockaddr_in loopback_port(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A stranger with a fresh key: admitted by the relay, it sends datagrams to `target`
// and never reads its own connection.
class Stranger {
 public:
  Stranger(const std::string& url, const EndpointId& target) : target_(target) {
    auto u = RelayUrl::parse(url);
    auto c = TlsConn::connect(*u, std::chrono::seconds(10));
    if (!c) return;
    conn_ = std::move(*c);
    // The challenge, then the hello, then (unread) the relay's answer.
    relay_proto::FrameReader reader;
    std::vector<char> buf(4096);
    std::optional<relay_proto::Frame> challenge;
    while (!challenge) {
      auto n = conn_->read(buf.data(), buf.size());
      if (!n || *n == 0) return;
      reader.feed(reinterpret_cast<const uint8_t*>(buf.data()), *n);
      auto f = reader.next();
      if (f && *f) challenge = std::move(**f);
    }
    auto key = SecretKey::generate();
    id_ = key.public_key();
    ready_ = conn_->write_all(relay_proto::encode(relay_proto::FrameType::Hello,
                                                  relay_proto::make_hello(key, challenge->payload, "")))
                 .ok();
  }
  bool ready() const { return ready_; }
  const EndpointId& id() const { return id_; }
  // Sends `count` datagrams, one in `initial_every` shaped as an Initial (0: none).
  bool flood(size_t count, size_t initial_every, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string batch;
    for (size_t i = 0; i < count; ++i) {
      const std::string packet = stranger_packet(rng, initial_every > 0 && i % initial_every == 0);
      batch += relay_proto::encode(relay_proto::FrameType::Send,
                                   std::string(reinterpret_cast<const char*>(target_.bytes().data()), 32) + packet);
      if (batch.size() >= (64 << 10) || i + 1 == count) {
        if (!conn_->write_all(batch)) return false;
        batch.clear();
      }
    }
    return true;
  }

 private:
  EndpointId target_;
  EndpointId id_;
  std::unique_ptr<TlsConn> conn_;
  bool ready_ = false;
};

}  // namespace kv::p2p::test_support

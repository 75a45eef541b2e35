#include "p2p/src/relay_server.h"

#include <gnutls/gnutls.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/src/endpoint.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p {

using namespace relay_proto;

Result<std::unique_ptr<RelayServer>> RelayServer::start(const std::string& listen, const std::string& cert_file,
                                                        const std::string& key_file, LookupLimits limits,
                                                        Clock& clock) {
  KV_TRY(auto addr, parse_socket_addr(listen));
  std::unique_ptr<RelayServer> s(new RelayServer());
  s->lookup_ = std::make_unique<LookupStore>(limits, clock);
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  s->cred_ = cred;
  if (int rv = gnutls_certificate_set_x509_key_file(cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return Error("couldn't load the certificate " + cert_file + " and key " + key_file + ": " + gnutls_strerror(rv));
  }
  int fd = ::socket(addr.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno, "couldn't open a TCP socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(addr.data()), static_cast<socklen_t>(addr.size())) != 0 ||
      ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, "couldn't listen on " + listen);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->listen_fd_ = fd;
  s->acceptor_ = std::thread([raw = s.get()] { raw->accept_loop(); });
  return s;
}

RelayServer::~RelayServer() {
  stop();
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

size_t RelayServer::clients() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

void RelayServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  for (auto& w : all_) {
    if (auto c = w.lock()) c->conn->shutdown();
  }
  for (int fd : handshaking_) ::shutdown(fd, SHUT_RDWR);
  done_cv_.wait(lock, [&] { return running_ == 0; });
}

void RelayServer::accept_loop() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++running_;
    handshaking_.push_back(fd);
    // Publishes are counted per network address, whatever the port.
    SocketAddr peer;
    std::memcpy(peer.data(), &from, from_len);
    peer.resize(from_len);
    std::thread([this, fd, who = peer.address().to_string()] {
      serve(fd, who);
      std::lock_guard lock(mu_);
      --running_;
      done_cv_.notify_all();
    }).detach();
  }
}

void RelayServer::serve(int fd, std::string peer) {
  auto tls = TlsConn::accept(fd, static_cast<gnutls_certificate_credentials_t>(cred_));
  {
    std::lock_guard lock(mu_);
    std::erase(handshaking_, fd);
  }
  if (!tls) return;
  auto client = std::make_shared<Client>();
  client->conn = std::move(*tls);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    all_.push_back(client);
  }
  std::string challenge(32, '\0');
  randombytes_buf(challenge.data(), challenge.size());
  if (!client->conn->write_all(encode(FrameType::Challenge, challenge))) return;

  FrameReader reader;
  std::vector<char> buf(65536);
  bool admitted = false;
  for (;;) {
    auto n = client->conn->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    reader.feed(reinterpret_cast<const uint8_t*>(buf.data()), *n);
    bool done = false;
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        (void)client->conn->write_all(encode(FrameType::Refused, frame.error().to_string()));
        done = true;
        break;
      }
      if (!*frame) break;
      auto& f = **frame;
      if (!admitted && (f.type == FrameType::Publish || f.type == FrameType::Resolve)) {
        std::string answer;
        if (f.type == FrameType::Publish) {
          auto st = lookup_->publish(f.payload, peer);
          answer = st ? encode(FrameType::Published, "") : encode(FrameType::NotPublished, st.error().to_string());
        } else {
          std::array<uint8_t, 32> id;
          std::memcpy(id.data(), f.payload.data(), 32);
          auto record = f.payload.size() == 32 ? lookup_->resolve(EndpointId(id)) : std::nullopt;
          answer = record ? encode(FrameType::Found, *record) : encode(FrameType::NotFound, "");
        }
        if (!client->conn->write_all(answer)) {
          done = true;
          break;
        }
        continue;
      }
      if (!admitted) {
        auto hello = f.type == FrameType::Hello ? parse_hello(f.payload) : Result<Hello>(Error("expected a hello"));
        std::string refusal;
        if (!hello) {
          refusal = hello.error().to_string();
        } else {
          auto msg = challenge_message(challenge);
          if (!hello->id.verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                                hello->signature)) {
            refusal = "the challenge signature does not match the endpoint id";
          } else if (!hello->token.empty() && !verify_access_token(hello->token, hello->id)) {
            refusal = "bad access token";
          }
        }
        if (!refusal.empty()) {
          (void)client->conn->write_all(encode(FrameType::Refused, refusal));
          done = true;
          break;
        }
        client->id = hello->id;
        {
          std::lock_guard lock(mu_);
          // A newer connection of the same endpoint replaces the older one.
          if (auto old = by_id_.find(client->id); old != by_id_.end()) old->second->conn->shutdown();
          by_id_[client->id] = client;
        }
        admitted = true;
        if (!client->conn->write_all(encode(FrameType::Ok, ""))) {
          done = true;
          break;
        }
        continue;
      }
      if (f.type == FrameType::Send) forward(client->id, f.payload);
    }
    if (done) break;
  }
  std::lock_guard lock(mu_);
  if (admitted) {
    auto it = by_id_.find(client->id);
    if (it != by_id_.end() && it->second == client) by_id_.erase(it);
  }
}

void RelayServer::forward(const EndpointId& from, const std::string& payload) {
  std::array<uint8_t, 32> dest;
  std::memcpy(dest.data(), payload.data(), 32);
  std::shared_ptr<Client> to;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(EndpointId(dest));
    if (it == by_id_.end()) return;  // not here: the datagram is dropped, as on a lossy path
    to = it->second;
  }
  std::string out(reinterpret_cast<const char*>(from.bytes().data()), 32);
  out.append(payload, 32, std::string::npos);
  (void)to->conn->write_all(encode(FrameType::Recv, out));
}

}  // namespace kv::p2p

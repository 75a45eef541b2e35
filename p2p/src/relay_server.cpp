#include "p2p/src/relay_server.h"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <set>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/relay_proto.h"

namespace kv::p2p {

using namespace relay_proto;

namespace {

// Encrypted bytes handed to the socket at once; frames wait in plain text behind them,
// where a full queue can drop them whole.
constexpr size_t kCipherChunk = 64 * 1024;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
constexpr auto kIdleScan = std::chrono::seconds(1);
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLastBackoff = std::chrono::seconds(1);
constexpr auto kQuietSpell = std::chrono::minutes(1);
// Descriptors kept free for the listening socket, the loop and the files the process reads.
constexpr size_t kSpareFiles = 32;

}  // namespace

struct RelayServer::Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  ~Conn() {
    if (tls) gnutls_deinit(tls);
  }
  enum class State { Handshake, Greeted, Lookup, Admitted, Closed };

  asio::ip::tcp::socket sock;
  gnutls_session_t tls = nullptr;
  State state = State::Handshake;
  uint64_t seq = 0;
  std::string source;   // what the per-source bounds count against
  std::string address;  // the peer's network address, for publish allowances
  Clock::TimePoint deadline;
  Clock::TimePoint last_active;
  std::string in;  // received, not yet taken by TLS
  size_t in_pos = 0;
  bool reading = false;
  bool paused = false;  // answers wait unread: read no more requests until they drain
  std::string out;      // encrypted, not yet handed to the socket
  std::string writing;  // handed to the socket
  bool write_active = false;
  std::deque<std::string> frames;
  size_t queued = 0;
  bool close_after_flush = false;
  FrameReader reader;
  std::string challenge;
  EndpointId id;

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
    static_cast<Conn*>(p)->out.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
    auto* c = static_cast<Conn*>(p);
    size_t have = c->in.size() - c->in_pos;
    if (have == 0) {
      gnutls_transport_set_errno(c->tls, EAGAIN);
      return -1;
    }
    n = std::min(n, have);
    std::memcpy(data, c->in.data() + c->in_pos, n);
    c->in_pos += n;
    if (c->in_pos == c->in.size()) {
      c->in.clear();
      c->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned) {
    auto* c = static_cast<Conn*>(p);
    return c->in.size() > c->in_pos ? 1 : 0;
  }
};

Result<std::unique_ptr<RelayServer>> RelayServer::start(const std::string& listen, const std::string& cert_file,
                                                        const std::string& key_file, LookupLimits limits,
                                                        Clock& clock, RelayLimits relay) {
  KV_TRY(auto addr, parse_socket_addr(listen));
  std::unique_ptr<RelayServer> s(new RelayServer(clock));
  s->lookup_limits_ = limits;
  s->limits_ = relay;
  s->lookup_ = std::make_unique<LookupStore>(limits, clock);
  gnutls_certificate_allocate_credentials(&s->cred_);
  if (int rv = gnutls_certificate_set_x509_key_file(s->cred_, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return Error("couldn't load the certificate " + cert_file + " and key " + key_file + ": " + gnutls_strerror(rv));
  }
  // Connections stay below the open-file limit, so that the listening socket and the
  // files the process needs never run out.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > kSpareFiles * 2 ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
    s->limits_.max_connections = std::min(s->limits_.max_connections, room);
  }
  asio::ip::tcp::endpoint at(addr.address(), addr.port());
  asio::error_code ec;
  s->acceptor_.open(at.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(at, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->acceptor_.non_blocking(true, ec);
  if (ec) return Error::from_errno(ec.value(), "couldn't listen on " + listen);
  s->port_ = s->acceptor_.local_endpoint(ec).port();
  s->accept();
  s->on_tick();
  try {
    s->loop_ = std::thread([raw = s.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("couldn't start the relay's thread: ") + e.what());
  }
  return s;
}

RelayServer::~RelayServer() {
  stop();
  unidentified_.clear();
  identified_.clear();
  by_id_.clear();
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

void RelayServer::run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // Whatever a connection's handling threw, the others go on.
      std::cerr << "kvrelay: " << e.what() << std::endl;
    }
  }
}

void RelayServer::stop() {
  if (!loop_.joinable()) return;
  asio::post(io_, [this] {
    stopping_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    tick_.cancel();
    backoff_.cancel();
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [seq, c] : unidentified_) all.push_back(c);
    for (auto& [seq, c] : identified_) all.push_back(c);
    for (auto& c : all) close(c);
  });
  // The loop ends once every socket's last handler has run.
  loop_.join();
}

void RelayServer::check_deadlines() {
  if (!loop_.joinable()) return;
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(io_, [this, &done] {
    sweep(true);
    done.set_value();
  });
  f.wait();
}

void RelayServer::accept() {
  acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket sock) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      accept_backoff_ = {};
      accepted(std::move(sock));
      // Whatever else waits is taken at once, a batch at a time, without a round through
      // the loop for each.
      for (int i = 0; i < kAcceptBatch && !stopping_; ++i) {
        asio::ip::tcp::socket more(io_);
        acceptor_.accept(more, ec);
        if (ec) break;
        accepted(std::move(more));
      }
      accept();
      return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again) {
      accept();
      return;
    }
    // Out of descriptors, buffers or memory: the oldest connection that hasn't said who it
    // is gives way, and accepting resumes after a pause that grows while it goes on.
    // Said once, and again only after a quiet spell, however long it goes on.
    const auto now = clock_.now();
    if (!accept_failed_ || now - last_accept_failure_ >= kQuietSpell) {
      std::cerr << "kvrelay: couldn't accept a connection (" << ec.message() << "); trying again" << std::endl;
    }
    accept_failed_ = true;
    last_accept_failure_ = now;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evict_oldest_unidentified(nullptr);
    accept_backoff_ = std::clamp<Clock::Duration>(accept_backoff_ * 2, kFirstBackoff, kLastBackoff);
    accept_resume_ = now + accept_backoff_;
    accept_paused_ = true;
    // Woken by the clock the back-off is measured on, or by the next tick.
    backoff_.expires_after(accept_backoff_);
    backoff_.async_wait([this](asio::error_code e) {
      if (!e) sweep();
    });
  });
}

void RelayServer::accepted(asio::ip::tcp::socket sock) {
  // Listening goes on whatever taking one connection in throws (out of memory, say).
  try {
    take(std::move(sock));
  } catch (const std::exception& e) {
    std::cerr << "kvrelay: couldn't take a connection in: " << e.what() << std::endl;
  }
}

void RelayServer::take(asio::ip::tcp::socket sock) {
  asio::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;
  auto c = std::make_shared<Conn>(io_);
  c->address = remote.address().to_string();
  c->source = source_of(c->address).key;
  if (auto it = per_source_.find(c->source); it != per_source_.end() && it->second >= limits_.max_per_source &&
                                             !evict_oldest_unidentified(&c->source)) {
    return;
  }
  if (conn_count_ >= limits_.max_connections && !evict_oldest_unidentified(nullptr)) return;
  c->sock = std::move(sock);
  c->seq = next_seq_++;
  c->last_active = clock_.now();
  c->deadline = c->last_active + limits_.handshake_time;
  unidentified_.emplace(c->seq, c);
  ++per_source_[c->source];
  ++conn_count_;
  read(c);
}

bool RelayServer::evict_oldest_unidentified(const std::string* source) {
  for (auto& [seq, c] : unidentified_) {
    if (!source || c->source == *source) {
      close(std::shared_ptr<Conn>(c));
      return true;
    }
  }
  return false;
}

void RelayServer::on_tick() {
  if (stopping_) return;
  sweep();
  tick_.expires_after(kTick);
  tick_.async_wait([this](asio::error_code ec) {
    if (!ec) on_tick();
  });
}

void RelayServer::sweep(bool all) {
  if (stopping_) return;
  const auto now = clock_.now();
  // Unidentified connections are in accept order, and so in deadline order.
  while (!unidentified_.empty() && unidentified_.begin()->second->deadline <= now) {
    close(std::shared_ptr<Conn>(unidentified_.begin()->second));
  }
  // Idle time-outs need a look at every connection: once a second is soon enough.
  if (all || now - last_idle_scan_ >= kIdleScan || now < last_idle_scan_) {
    last_idle_scan_ = now;
    std::vector<std::shared_ptr<Conn>> idle;
    for (auto& [seq, c] : identified_) {
      if (now - c->last_active >= limits_.idle_time) idle.push_back(c);
    }
    for (auto& c : idle) close(c);
  }
  if (accept_paused_ && now >= accept_resume_) {
    accept_paused_ = false;
    accept();
  }
}

void RelayServer::start_tls(Conn& c) {
  // Only once the peer sends something: a silent connection costs no TLS state, and no
  // calls beyond its accept while a flood of them comes in.
  asio::error_code ec;
  c.sock.set_option(asio::ip::tcp::no_delay(true), ec);
  c.sock.non_blocking(true, ec);
  gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(c.tls);
  gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_ptr(c.tls, &c);
  gnutls_transport_set_push_function(c.tls, &Conn::push);
  gnutls_transport_set_pull_function(c.tls, &Conn::pull);
  gnutls_transport_set_pull_timeout_function(c.tls, &Conn::pull_timeout);
  gnutls_handshake_set_timeout(c.tls, 0);  // the connection's own deadline bounds it
}

void RelayServer::read(const std::shared_ptr<Conn>& c) {
  if (c->reading || c->paused || c->state == Conn::State::Closed) return;
  c->reading = true;
  // Waits for bytes without a buffer of its own; one read per wake-up into the loop's
  // buffer keeps connections taking turns.
  c->sock.async_wait(asio::socket_base::wait_read, [this, c](asio::error_code ec) {
    c->reading = false;
    if (c->state == Conn::State::Closed) return;
    size_t n = 0;
    if (!ec) n = c->sock.read_some(asio::buffer(read_buf_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      read(c);
      return;
    }
    if (ec) {
      close(c);
      return;
    }
    c->last_active = clock_.now();
    c->in.append(read_buf_.data(), n);
    if (!c->tls) start_tls(*c);
    received(c);
    read(c);
  });
}

void RelayServer::received(const std::shared_ptr<Conn>& c) {
  if (c->state == Conn::State::Handshake) {
    int rv = gnutls_handshake(c->tls);
    if (rv < 0 && !gnutls_error_is_fatal(rv)) {
      flush(c);
      return;
    }
    if (rv < 0) {
      flush(c);
      close(c);
      return;
    }
    c->state = Conn::State::Greeted;
    c->challenge.assign(32, '\0');
    randombytes_buf(c->challenge.data(), c->challenge.size());
    send(c, encode(FrameType::Challenge, c->challenge));
  }
  std::array<char, 16384> plain;
  while (c->state != Conn::State::Closed) {
    ssize_t n = gnutls_record_recv(c->tls, plain.data(), plain.size());
    if (n == GNUTLS_E_AGAIN) break;
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) {
      close(c);  // the peer ended, or sent what TLS refuses
      return;
    }
    if (c->close_after_flush) continue;  // refused: what follows is not read
    c->reader.feed(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<size_t>(n));
    for (;;) {
      auto f = c->reader.next();
      if (!f) {
        send(c, encode(FrameType::Refused, f.error().to_string()));
        c->close_after_flush = true;
        break;
      }
      if (!*f) break;
      frame(c, static_cast<uint8_t>((*f)->type), std::move((*f)->payload));
      if (c->close_after_flush || c->state == Conn::State::Closed) break;
    }
  }
  flush(c);
}

void RelayServer::frame(const std::shared_ptr<Conn>& c, uint8_t type_byte, std::string payload) {
  ++frames_;
  const auto type = static_cast<FrameType>(type_byte);
  if (type == FrameType::Publish || type == FrameType::Resolve) {
    std::string answer;
    if (type == FrameType::Publish) {
      auto st = lookup_->publish(payload, c->address);
      answer = st ? encode(FrameType::Published, "") : encode(FrameType::NotPublished, st.error().to_string());
    } else {
      std::optional<std::string> record;
      if (payload.size() == 32) {
        std::array<uint8_t, 32> id;
        std::memcpy(id.data(), payload.data(), 32);
        record = lookup_->resolve(EndpointId(id));
      }
      answer = record ? encode(FrameType::Found, *record) : encode(FrameType::NotFound, "");
    }
    if (c->state == Conn::State::Greeted) {
      c->state = Conn::State::Lookup;
      identified(c);
    }
    send(c, std::move(answer));
    return;
  }
  if (c->state == Conn::State::Admitted) {
    if (type != FrameType::Send) return;
    std::array<uint8_t, 32> dest;
    std::memcpy(dest.data(), payload.data(), 32);
    auto it = by_id_.find(EndpointId(dest));
    if (it == by_id_.end()) return;  // not here: the datagram is dropped, as on a lossy path
    auto& to = it->second;
    std::string out(reinterpret_cast<const char*>(c->id.bytes().data()), 32);
    out.append(payload, 32, std::string::npos);
    if (to->queued + out.size() + 5 > limits_.send_queue_bytes) {
      ++dropped_;
      return;
    }
    to->queued += out.size() + 5;
    to->frames.push_back(encode(FrameType::Recv, out));
    flush(to);
    return;
  }
  auto hello = type == FrameType::Hello ? parse_hello(payload) : Result<Hello>(Error("expected a hello"));
  std::string refusal;
  if (!hello) {
    refusal = hello.error().to_string();
  } else {
    auto msg = challenge_message(c->challenge);
    if (!hello->id.verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                          hello->signature)) {
      refusal = "the challenge signature does not match the endpoint id";
    } else if (!hello->token.empty() && !verify_access_token(hello->token, hello->id)) {
      refusal = "bad access token";
    }
  }
  if (!refusal.empty()) {
    send(c, encode(FrameType::Refused, refusal));
    c->close_after_flush = true;
    return;
  }
  c->id = hello->id;
  // A newer connection of the same endpoint replaces the older one.
  if (auto old = by_id_.find(c->id); old != by_id_.end()) close(std::shared_ptr<Conn>(old->second));
  if (c->state == Conn::State::Greeted) identified(c);
  c->state = Conn::State::Admitted;
  by_id_[c->id] = c;
  ++admitted_count_;
  send(c, encode(FrameType::Ok, ""));
}

void RelayServer::identified(const std::shared_ptr<Conn>& c) {
  unidentified_.erase(c->seq);
  identified_.emplace(c->seq, c);
}

void RelayServer::send(const std::shared_ptr<Conn>& c, std::string frame) {
  // An answer is never dropped: a client that asks without reading stops being read.
  c->queued += frame.size();
  c->frames.push_back(std::move(frame));
  if (c->queued > limits_.send_queue_bytes) c->paused = true;
}

void RelayServer::flush(const std::shared_ptr<Conn>& c) {
  if (c->state == Conn::State::Closed) return;
  while (!c->frames.empty() && c->out.size() < kCipherChunk) {
    const std::string& f = c->frames.front();
    for (size_t off = 0; off < f.size();) {
      ssize_t n = gnutls_record_send(c->tls, f.data() + off, f.size() - off);
      if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
      if (n < 0) {
        close(c);
        return;
      }
      off += static_cast<size_t>(n);
    }
    c->queued -= f.size();
    c->frames.pop_front();
  }
  if (!c->write_active && !c->out.empty()) {
    c->write_active = true;
    c->writing.swap(c->out);
    asio::async_write(c->sock, asio::buffer(c->writing), [this, c](asio::error_code ec, size_t) {
      c->write_active = false;
      c->writing.clear();
      if (c->state == Conn::State::Closed) return;
      if (ec) {
        close(c);
        return;
      }
      flush(c);
    });
  }
  if (!c->write_active && c->frames.empty() && c->close_after_flush) {
    close(c);
    return;
  }
  if (c->paused && c->queued <= limits_.send_queue_bytes / 2) {
    c->paused = false;
    read(c);
  }
}

void RelayServer::close(const std::shared_ptr<Conn>& c) {
  if (c->state == Conn::State::Closed) return;
  const auto was = c->state;
  c->state = Conn::State::Closed;
  unidentified_.erase(c->seq);
  identified_.erase(c->seq);
  if (auto it = per_source_.find(c->source); it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  if (was == Conn::State::Admitted) {
    --admitted_count_;
    if (auto it = by_id_.find(c->id); it != by_id_.end() && it->second == c) by_id_.erase(it);
  }
  --conn_count_;
  c->frames.clear();
  c->queued = 0;
  asio::error_code ec;
  c->sock.close(ec);
}

}  // namespace kv::p2p

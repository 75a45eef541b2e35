#include "p2p/src/relay_server.h"

#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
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
#include "p2p/src/fair_queue.h"
#include "p2p/src/relay_proto.h"

namespace kv::p2p {

using namespace relay_proto;

namespace {

// Encrypted bytes handed to the socket at once (a frame more at most); frames wait in
// plain text until the socket has taken them, where a full share can drop them whole.
constexpr size_t kCipherChunk = 16 * 1024;
// Read from one connection at a wake-up: about one TLS record, so that one that sends much
// holds the loop no longer at its turn than one that sends little.
constexpr size_t kMaxRead = 17 * 1024;
// What is held for one connection is never bounded below this: its own buffers (a chunk
// being encrypted, one being sent, one read) must leave room for what waits for it.
constexpr size_t kMinHeld = 128 * 1024;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
constexpr auto kIdleScan = std::chrono::seconds(1);
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLastBackoff = std::chrono::seconds(1);
constexpr auto kQuietSpell = std::chrono::minutes(1);
// Descriptors kept free for the listening socket, the loop and the files the process reads.
constexpr size_t kSpareFiles = 32;

// Gives a buffer's memory back: thousands of connections keep none while they are quiet.
void release(std::string& s) { std::string().swap(s); }

// What an answer waiting in a queue holds: its bytes, the string that holds them, and
// what the allocator keeps beside them.
size_t held_by(const std::string& answer) { return answer.size() + sizeof(std::string) + 16; }

}  // namespace

enum class RelayServer::State : uint8_t {
  Silent,     // accepted, has sent nothing: no TLS state yet
  Handshake,  // TLS under way
  Greeted,    // challenged, hasn't said who it is
  Lookup,     // asks lookup requests
  Admitted,   // an endpoint, relaying
  Closing,    // refused: what waits for it goes out, what it sends is dropped unread
  Closed,
};

struct RelayServer::Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  ~Conn() {
    if (tls) gnutls_deinit(tls);
  }

  asio::ip::tcp::socket sock;
  gnutls_session_t tls = nullptr;
  State state = State::Silent;
  RelayPolicy::Ticket ticket = 0;
  Source source;        // what the bounds on strangers count against
  std::string address;  // the peer's network address, for publish allowances
  std::string origin;   // where it connects from, as receivers that ask are told
  bool tells_sources = false;  // it asked to be told where relayed datagrams come from
  Clock::TimePoint deadline;
  Clock::TimePoint last_active;
  std::string in;  // received, not yet taken by TLS
  size_t in_pos = 0;
  FrameReader reader;
  bool backlog = false;  // frames it sent wait to be taken: it is read no more until they are
  bool reading = false;
  std::string out;      // encrypted, not yet handed to the socket
  std::string writing;  // handed to the socket
  bool write_active = false;
  std::deque<std::string> answers;
  size_t answer_bytes = 0;  // with what each answer costs beside its bytes
  std::unique_ptr<FairQueue<>> relayed;  // datagrams for it, by their sender's source
  std::string challenge;
  EndpointId id;
  size_t bad_signatures = 0;

  bool unidentified() const { return state == State::Silent || state == State::Handshake || state == State::Greeted; }
  bool takes_frames() const { return state == State::Greeted || state == State::Lookup || state == State::Admitted; }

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
      release(c->in);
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
  // Connections stay below the open-file limit, so that the listening socket and the
  // files the process needs never run out.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > kSpareFiles * 2 ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
    relay.max_connections = std::min(relay.max_connections, room);
  }
  relay.send_queue_bytes = std::max(relay.send_queue_bytes, kMinHeld);
  std::unique_ptr<RelayServer> s(new RelayServer(clock, relay));
  s->lookup_ = std::make_unique<LookupStore>(limits, clock);
  gnutls_certificate_allocate_credentials(&s->cred_);
  if (int rv = gnutls_certificate_set_x509_key_file(s->cred_, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return Error("couldn't load the certificate " + cert_file + " and key " + key_file + ": " + gnutls_strerror(rv));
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
  by_id_.clear();
  conns_.clear();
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
    std::vector<ConnPtr> all;
    for (auto& [ticket, c] : conns_) all.push_back(c);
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
    // Out of descriptors, buffers or memory: a connection of the heaviest source gives
    // way, and accepting resumes after a pause that grows while it goes on. Said once, and
    // again only after a quiet spell, however long it goes on.
    const auto now = clock_.now();
    if (!accept_failed_ || now - last_accept_failure_ >= kQuietSpell) {
      std::cerr << "kvrelay: couldn't accept a connection (" << ec.message() << "); trying again" << std::endl;
    }
    accept_failed_ = true;
    last_accept_failure_ = now;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      if (auto t = policy_.give_way()) close(conns_.at(*t));
    }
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
  const Source from = source_of(remote.address());
  const auto now = clock_.now();
  auto arrival = policy_.arrive(from, now);
  if (!arrival) return;
  for (auto t : arrival->leave) close(conns_.at(t));
  auto c = std::make_shared<Conn>(io_);
  c->sock = std::move(sock);
  c->address = remote.address().to_string();
  c->origin = encode_origin(remote.address());
  c->source = from;
  c->ticket = arrival->ticket;
  c->last_active = now;
  c->deadline = c->last_active + limits_.handshake_time;
  conns_.emplace(c->ticket, c);
  unidentified_.emplace(c->ticket, c);
  ++conn_count_;
  read(c);
}

void RelayServer::enter(const ConnPtr& c, State to) {
  const State from = c->state;
  if (from == to || from == State::Closed) return;
  c->state = to;
  const auto now = clock_.now();
  // A refused connection keeps the deadline it had.
  if (to == State::Lookup || to == State::Admitted) unidentified_.erase(c->ticket);
  if (from == State::Admitted) {
    --admitted_count_;
    if (auto it = by_id_.find(c->id); it != by_id_.end() && it->second == c) by_id_.erase(it);
  }
  switch (to) {
    case State::Lookup:
      policy_.stand(c->ticket, RelayPolicy::Standing::Lookup, now);
      break;
    case State::Admitted:
      // A newer connection of the same endpoint replaces the older one.
      if (auto old = by_id_.find(c->id); old != by_id_.end()) close(old->second);
      by_id_[c->id] = c;
      ++admitted_count_;
      policy_.stand(c->ticket, RelayPolicy::Standing::Admitted, now);
      break;
    case State::Closing:
      // Nothing it sends is taken any more, and nothing more is relayed to it. What waits
      // for it has until the deadline to go out.
      policy_.stand(c->ticket, RelayPolicy::Standing::Leaving, now);
      {
        // One refused before it said who it is keeps the deadline it had, if that comes first.
        const bool unidentified = from == State::Silent || from == State::Handshake || from == State::Greeted;
        c->deadline = unidentified ? std::min(c->deadline, now + limits_.closing_time) : now + limits_.closing_time;
      }
      closing_.emplace(c->deadline, c->ticket);
      release(c->in);
      c->in_pos = 0;
      c->reader = FrameReader();
      c->relayed.reset();
      break;
    case State::Closed: {
      unidentified_.erase(c->ticket);
      if (from == State::Closing) closing_.erase({c->deadline, c->ticket});
      policy_.remove(c->ticket);
      conns_.erase(c->ticket);
      --conn_count_;
      c->answers.clear();
      c->answer_bytes = 0;
      c->relayed.reset();
      asio::error_code ec;
      c->sock.close(ec);
      break;
    }
    default:
      break;
  }
}

void RelayServer::close(ConnPtr c) { enter(c, State::Closed); }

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
  // Unidentified connections are in arrival order, and so in deadline order.
  while (!unidentified_.empty() && unidentified_.begin()->second->deadline <= now) {
    close(unidentified_.begin()->second);
  }
  while (!closing_.empty() && closing_.begin()->first <= now) close(conns_.at(closing_.begin()->second));
  // Idle time-outs need a look at every connection: once a second is soon enough.
  if (all || now - last_idle_scan_ >= kIdleScan || now < last_idle_scan_) {
    last_idle_scan_ = now;
    policy_.sweep(now);
    std::vector<ConnPtr> idle;
    for (auto& [ticket, c] : conns_) {
      if (!c->unidentified() && c->state != State::Closing && now - c->last_active >= limits_.idle_time) {
        idle.push_back(c);
      }
    }
    for (auto& c : idle) close(c);
  }
  if (accept_paused_ && now >= accept_resume_) {
    accept_paused_ = false;
    accept();
  }
}

bool RelayServer::start_tls(const ConnPtr& c) {
  // Only once the peer sends something: a silent connection costs no TLS state, and no
  // calls beyond its accept while a flood of them comes in. Its source pays for the
  // handshake before it starts; one that waited for a place takes it now.
  const auto start = policy_.start(c->ticket, clock_.now());
  if (!start.paid) {
    close(c);
    return false;
  }
  if (start.leave) close(conns_.at(*start.leave));
  ++handshakes_;
  asio::error_code ec;
  c->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  // The kernel keeps little of what waits to be sent: it waits here instead, where it is
  // served in turn by sender and a newcomer's datagram isn't queued behind a flood.
  c->sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kCipherChunk), ec);
  c->sock.non_blocking(true, ec);
  gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(c->tls);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_ptr(c->tls, c.get());
  gnutls_transport_set_push_function(c->tls, &Conn::push);
  gnutls_transport_set_pull_function(c->tls, &Conn::pull);
  gnutls_transport_set_pull_timeout_function(c->tls, &Conn::pull_timeout);
  gnutls_handshake_set_timeout(c->tls, 0);  // the connection's own deadline bounds it
  enter(c, State::Handshake);
  return true;
}

// Buffers count by the memory they hold, not by what is in them.
size_t RelayServer::held(const Conn& c) {
  return c.answer_bytes + c.out.capacity() + c.writing.capacity() + c.in.capacity() + c.reader.memory();
}

size_t RelayServer::room(const Conn& c) const {
  const size_t h = held(c);
  return h < limits_.send_queue_bytes ? limits_.send_queue_bytes - h : 0;
}

bool RelayServer::sending(const Conn& c) { return c.answer_bytes > 0 || c.write_active || !c.out.empty(); }

void RelayServer::read(const ConnPtr& c) {
  // One whose frames wait (what waits for it reached its bound) is read no more until they
  // are taken; otherwise what was read holds less than a frame, and reading completes it.
  if (c->reading || c->state == State::Closed || c->backlog) return;
  c->reading = true;
  // Waits for bytes without a buffer of its own; one read per wake-up into the loop's
  // buffer keeps connections taking turns.
  c->sock.async_wait(asio::socket_base::wait_read, [this, c](asio::error_code ec) {
    c->reading = false;
    if (c->state == State::Closed || c->backlog) return;
    // Never waits: a wake-up without bytes (it happens) must not hold the loop until this
    // peer sends something, whatever mode the socket is in.
    ssize_t n = ec ? -1 : ::recv(c->sock.native_handle(), read_buf_.data(), kMaxRead, MSG_DONTWAIT);
    if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      read(c);
      return;
    }
    if (n <= 0) {
      close(c);  // the peer ended, or the socket failed
      return;
    }
    // What a refused connection sends is read only so that it doesn't block, and buys it
    // no time.
    if (c->state != State::Closing) {
      c->last_active = clock_.now();
      c->in.append(read_buf_.data(), static_cast<size_t>(n));
      if (c->state == State::Silent && !start_tls(c)) return;
      received(c);
    }
    read(c);
  });
}

void RelayServer::received(const ConnPtr& c) {
  if (c->state == State::Handshake) {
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
    enter(c, State::Greeted);
    // 32 random bytes, then what this server offers.
    c->challenge.assign(32, '\0');
    randombytes_buf(c->challenge.data(), c->challenge.size());
    c->challenge.push_back(static_cast<char>(kTellsSources));
    answer(c, encode(FrameType::Challenge, c->challenge));
  }
  std::array<char, 16384> plain;
  c->backlog = false;
  while (c->takes_frames()) {
    // Once its bound is reached no more of its frames are taken until what waits for it
    // drains (when nothing does, what it sent is all it holds, and taking frames shrinks it).
    if (room(*c) == 0 && sending(*c)) {
      c->backlog = true;
      break;
    }
    auto f = c->reader.next();
    if (!f) {
      refuse(c, f.error().to_string());
      break;
    }
    if (*f) {
      frame(c, static_cast<uint8_t>((*f)->type), std::move((*f)->payload));
      continue;
    }
    // No whole frame yet: another record.
    ssize_t n = gnutls_record_recv(c->tls, plain.data(), plain.size());
    if (n == GNUTLS_E_AGAIN) break;  // all it sent is taken
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) {
      close(c);  // the peer ended, or sent what TLS refuses
      return;
    }
    c->reader.feed(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<size_t>(n));
  }
  flush(c);
}

void RelayServer::frame(const ConnPtr& c, uint8_t type_byte, std::string payload) {
  ++frames_;
  const auto type = static_cast<FrameType>(type_byte);
  if (type == FrameType::Publish || type == FrameType::Resolve) {
    std::string reply;
    if (type == FrameType::Publish) {
      bool forged = false;
      auto st = lookup_->publish(payload, c->address, &forged);
      if (forged && !policy_.may_stay(++c->bad_signatures)) {
        refuse(c, "too many records not signed by their endpoint's key");
        return;
      }
      reply = st ? encode(FrameType::Published, "") : encode(FrameType::NotPublished, st.error().to_string());
    } else {
      std::optional<std::string> record;
      if (payload.size() == 32) {
        std::array<uint8_t, 32> id;
        std::memcpy(id.data(), payload.data(), 32);
        record = lookup_->resolve(EndpointId(id));
      }
      reply = record ? encode(FrameType::Found, *record) : encode(FrameType::NotFound, "");
    }
    if (c->state == State::Greeted) enter(c, State::Lookup);
    policy_.asked(c->ticket, clock_.now());
    answer(c, std::move(reply));
    return;
  }
  if (c->state == State::Admitted) {
    if (type == FrameType::Send) relay(c, std::move(payload));
    return;
  }
  if (type != FrameType::Hello) {
    refuse(c, "expected a hello");
    return;
  }
  hello(c, payload);
}

void RelayServer::hello(const ConnPtr& c, const std::string& payload) {
  auto h = parse_hello(payload);
  if (!h) {
    refuse(c, h.error().to_string());
    return;
  }
  ++hello_checks_;
  auto msg = challenge_message(c->challenge);
  if (!h->id.verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                    h->signature)) {
    refuse(c, "the challenge signature does not match the endpoint id");
    return;
  }
  if (!h->token.empty()) {
    ++hello_checks_;
    if (!verify_access_token(h->token, h->id)) {
      refuse(c, "bad access token");
      return;
    }
  }
  c->id = h->id;
  c->tells_sources = (h->asks & kTellsSources) != 0;
  enter(c, State::Admitted);
  answer(c, encode(FrameType::Ok, ""));
}

void RelayServer::refuse(const ConnPtr& c, const std::string& why) {
  answer(c, encode(FrameType::Refused, why));
  enter(c, State::Closing);
}

void RelayServer::answer(const ConnPtr& c, std::string frame) {
  // An answer is never dropped: a client that asks without reading stops being read. It
  // takes room from the datagrams relayed to the connection instead.
  c->answer_bytes += held_by(frame);
  c->answers.push_back(std::move(frame));
  if (c->relayed) dropped_ += c->relayed->trim(room(*c));
}

void RelayServer::relay(const ConnPtr& from, std::string payload) {
  // Larger, it might not fit in a frame once told where its sender connects from: no
  // receiver could read it, and one that tried would lose its connection.
  if (payload.size() - 32 > kMaxDatagram) {
    ++dropped_;
    return;
  }
  std::array<uint8_t, 32> dest;
  std::memcpy(dest.data(), payload.data(), 32);
  auto it = by_id_.find(EndpointId(dest));
  if (it == by_id_.end()) return;  // not here: the datagram is dropped, as on a lossy path
  const ConnPtr to = it->second;
  std::memcpy(payload.data(), from->id.bytes().data(), 32);
  if (to->tells_sources) payload.insert(32, from->origin);
  if (!to->relayed) to->relayed = std::make_unique<FairQueue<>>();
  dropped_ += to->relayed->push(from->source.key,
                                encode(to->tells_sources ? FrameType::RecvFrom : FrameType::Recv, payload), room(*to));
  flush(to);
}

void RelayServer::flush(const ConnPtr& c) {
  if (c->state == State::Closed || !c->tls) return;
  // Frames are encrypted only once the socket has taken what was encrypted before.
  if (!c->write_active) {
    if (const size_t waiting = c->answer_bytes + (c->relayed ? c->relayed->bytes() : 0);
        waiting > 0 && c->out.empty()) {
      c->out.reserve(std::min(waiting, kCipherChunk) + 512);  // and room for the records' own bytes
    }
    while (c->out.size() < kCipherChunk) {
      std::string f;
      if (!c->answers.empty()) {
        f = std::move(c->answers.front());
        c->answers.pop_front();
        c->answer_bytes -= held_by(f);
      } else if (auto next = c->relayed ? c->relayed->pop() : std::nullopt) {
        f = std::move(*next);
      } else {
        break;
      }
      for (size_t off = 0; off < f.size();) {
        ssize_t n = gnutls_record_send(c->tls, f.data() + off, f.size() - off);
        if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
        if (n < 0) {
          close(c);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }
  if (!c->write_active && !c->out.empty()) {
    c->write_active = true;
    c->writing.swap(c->out);
    asio::async_write(c->sock, asio::buffer(c->writing), [this, c](asio::error_code ec, size_t) {
      c->write_active = false;
      release(c->writing);
      if (c->state == State::Closed) return;
      if (ec) {
        close(c);
        return;
      }
      written(c);
    });
  }
  if (!c->write_active && c->answers.empty() && c->state == State::Closing) close(c);
}

void RelayServer::written(const ConnPtr& c) {
  flush(c);
  // What it holds shrank: frames it sent may be taken again, and more read.
  if (c->state == State::Closed || c->reading) return;
  if (c->tls) received(c);
  read(c);
}

}  // namespace kv::p2p

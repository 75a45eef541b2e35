// The relay client against relays that stop answering: at any step of connecting, once
// admitted, and before a name is even looked up. It leaves them at its deadlines on the
// injected clock, and stopping it never waits on them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "core/tests/forked_child.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/tls_conn.h"
#include "p2p/tests/kvrelay_process.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::eventually;
using State = RelayClient::State;

// A TLS listener on 127.0.0.1 with the test's certificate: its credentials and socket,
// and the relay URL that reaches it.
std::string listen_tls(const std::filesystem::path& certs, gnutls_certificate_credentials_t& cred, int& listener) {
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_certificate_set_x509_key_file(cred, (certs / "cert.pem").c_str(), (certs / "key.pem").c_str(),
                                       GNUTLS_X509_FMT_PEM);
  uint16_t port;
  std::tie(listener, port) = test_support::loopback_listener(16);
  return "https://127.0.0.1:" + std::to_string(port) + "/";
}

// Admits a client as a relay does: `challenge` sent, its hello answered with an Ok.
bool admit(TlsConn& conn, const std::string& challenge) {
  using namespace relay_proto;
  if (!conn.write_all(encode(FrameType::Challenge, challenge))) return false;
  FrameReader reader;
  char buf[4096];
  for (;;) {
    auto n = conn.read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    reader.feed(reinterpret_cast<const uint8_t*>(buf), *n);
    auto f = reader.next();
    if (!f) return false;
    if (*f && (*f)->type == FrameType::Hello) return conn.write_all(encode(FrameType::Ok, "")).ok();
  }
}

// A server on 127.0.0.1 that goes only so far with a client, then says nothing more and
// reads nothing more, holding the connection open.
class QuietServer {
 public:
  enum class Upto {
    Nothing,  // its accept queue is full, so the SYNs of new connections are dropped
    Tcp,      // connections are taken, and TLS is never answered
    Tls,      // the TLS handshake, and no challenge
    Admits,   // the challenge, the hello read and the endpoint admitted
  };

  QuietServer(Upto upto, const std::filesystem::path& certs) : upto_(upto) {
    if (upto == Upto::Nothing) {
      dropping_.emplace();
      url_ = dropping_->url();
      return;
    }
    url_ = listen_tls(certs, cred_, listener_);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~QuietServer() {
    if (!acceptor_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    conns_.clear();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
    gnutls_certificate_free_credentials(cred_);
  }
  const std::string& url() const { return url_; }
  // Whether a client got as far as this server goes (a dropping server can't tell).
  bool reached() const { return upto_ == Upto::Nothing || reached_; }

 private:
  void serve() {
    using namespace relay_proto;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        if (upto_ == Upto::Tcp) {
          fds_.push_back(fd);
          reached_ = true;
          continue;
        }
      }
      auto tls = TlsConn::accept(fd, cred_);
      if (!tls) continue;
      std::shared_ptr<TlsConn> conn = std::move(*tls);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        conns_.push_back(conn);
      }
      if (upto_ == Upto::Admits && !admit(*conn, std::string(32, 'c'))) continue;
      reached_ = true;
    }
  }

  Upto upto_;
  std::optional<test_support::DroppingPort> dropping_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int listener_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::atomic<bool> reached_ = false;
  std::vector<int> fds_;
  std::vector<std::shared_ptr<TlsConn>> conns_;
};

// A relay on 127.0.0.1 that turns every client away at once (it takes the connection and
// closes it), or admits it, sends it `script` (frames, as bytes) and holds the connection
// until the test cuts it.
class AdmittingServer {
 public:
  AdmittingServer(const std::filesystem::path& certs, bool admits, std::string script = "")
      : admits_(admits), script_(std::move(script)) {
    url_ = listen_tls(certs, cred_, listener_);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~AdmittingServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (conn_) conn_->shutdown();
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    gnutls_certificate_free_credentials(cred_);
  }
  const std::string& url() const { return url_; }
  int accepted() const { return accepted_; }
  int admitted() const { return admitted_; }
  // Ends the connection admitted last.
  void cut() {
    std::lock_guard lock(mu_);
    ++cuts_;
    cv_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      if (!admits_) {
        ::close(fd);
        continue;
      }
      auto tls = TlsConn::accept(fd, cred_);
      if (!tls) continue;
      std::shared_ptr<TlsConn> conn = std::move(*tls);
      if (!admit(*conn, std::string(32, 'c') + char(relay_proto::kTellsSources))) continue;
      std::unique_lock lock(mu_);
      conn_ = conn;
      const int n = ++admitted_;
      lock.unlock();
      if (!script_.empty()) (void)conn->write_all(script_);
      lock.lock();
      cv_.wait(lock, [&] { return stopping_ || cuts_ >= n; });
      conn->shutdown();
      conn_.reset();
      if (stopping_) return;
    }
  }

  bool admits_;
  std::string script_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int listener_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int cuts_ = 0;
  std::shared_ptr<TlsConn> conn_;
  std::atomic<int> accepted_{0};
  std::atomic<int> admitted_{0};
};

// The state letter /proc gives a process ('T' once stopped by a signal), or 0.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("relay-client-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_support::make_loopback_certificate(dir);
  }
  void TearDown() override {
    ::unsetenv("KV_P2P_RELAY_CA");
    std::filesystem::remove_all(dir);
  }
  static std::unique_ptr<RelayClient> client(const std::string& url, Clock& clock) {
    return std::make_unique<RelayClient>(url, SecretKey::generate(), std::nullopt,
                                         [](const EndpointId&, std::string, const Source*) {}, clock);
  }

  std::filesystem::path dir;
};

// Connecting gives up at its deadline wherever the relay stopped answering; until then it
// waits, however long that takes on the machine's own clock.
TEST_F(RelayClientTest, ConnectingGivesUpAtItsDeadline) {
  using Upto = QuietServer::Upto;
  struct Case {
    const char* name;
    Upto upto;
  };
  for (const Case& c : {Case{"the address drops packets", Upto::Nothing}, Case{"TLS is never answered", Upto::Tcp},
                        Case{"no challenge comes", Upto::Tls}}) {
    SCOPED_TRACE(c.name);
    QuietServer server(c.upto, dir);
    FakeClock clock;
    auto relay = client(server.url(), clock);
    relay->start();
    ASSERT_TRUE(eventually([&] { return server.reached() && relay->state() == State::Connecting; }, 10s));
    clock.advance(RelayClient::kConnectLimit - 1ms);
    EXPECT_FALSE(eventually([&] { return relay->state() != State::Connecting; }, 100ms));
    clock.advance(1ms);
    auto st = relay->wait_ready(2s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "relay " + server.url() + " did not admit this endpoint within 10 s");
    EXPECT_EQ(relay->state(), State::Waiting);
  }
}

// A relay that turns every connection away at once, or cuts each off as soon as it is
// admitted (as one a stranger could make end): the client tries again after a wait that
// doubles with each failure up to a bound, each drawn at random from the upper half of
// what it may be, so that clients turned away together don't come back together. Only a
// connection that held for as long as the longest wait brings the wait back to the first.
TEST_F(RelayClientTest, RetriesBackOffWithJitterUpToABound) {
  constexpr int kTries = 10;
  const auto limit = std::chrono::duration_cast<Clock::Duration>(RelayClient::kRetryLimit);
  struct Case {
    const char* name;
    bool admits;
    std::vector<Clock::Duration> held;  // how long each admitted connection lasts, on the client's clock
  };
  const std::vector<Case> cases = {
      {"turned away at once", false, {}},
      {"cut off once admitted", true, std::vector<Clock::Duration>(kTries, Clock::Duration(0))},
      {"cut off once admitted, but for one that held", true,
       {0s, 0s, 0s, 0s, limit - 1ms, limit, 0s, 0s, 0s, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits one client makes between its tries, against a relay of its own: the try
    // after the last, which its stop cuts short, may reach a relay accepted or admitted.
    auto waits_of = [&]() {
      std::vector<Clock::Duration> waits;
      AdmittingServer server(dir, c.admits);
      FakeClock clock;
      auto relay = client(server.url(), clock);
      const int before = server.accepted();
      relay->start();
      for (int i = 1; i <= kTries; ++i) {
        if (c.admits) {
          if (!eventually([&] { return server.admitted() == before + i && relay->state() == State::Admitted; },
                          10s)) {
            ADD_FAILURE() << "not admitted at try " << i;
            break;
          }
          clock.advance(c.held[size_t(i - 1)]);
          server.cut();
        }
        if (!eventually([&] { return server.accepted() == before + i && relay->state() == State::Waiting; }, 10s)) {
          ADD_FAILURE() << "no try " << i;
          break;
        }
        const auto wait = relay->deadline() - clock.now();
        waits.push_back(wait);
        clock.advance(wait);
      }
      relay->stop();
      return waits;
    };
    const auto first = waits_of();
    const auto second = waits_of();
    ASSERT_EQ(first.size(), size_t(kTries));
    ASSERT_EQ(second.size(), size_t(kTries));
    int failures = 0;  // in a row
    for (int i = 0; i < kTries; ++i) {
      failures = c.admits && c.held[size_t(i)] >= limit ? 0 : failures + 1;
      const Clock::Duration most =
          std::min<Clock::Duration>(RelayClient::kRetryDelay * (1 << std::max(failures - 1, 0)), limit);
      for (const auto& waits : {first, second}) {
        EXPECT_GE(waits[size_t(i)], most / 2) << "wait " << i;
        EXPECT_LE(waits[size_t(i)], most) << "wait " << i;
      }
    }
    EXPECT_NE(first, second) << "two clients waited alike";
  }
}

// A relay sends what the client can't take, as one that doesn't know how far its frames
// may go could: a datagram that with where its sender connects from is past the largest
// frame, an origin of a kind the client doesn't know, a frame too short for a datagram.
// Each is a datagram lost, not a broken connection: the client stays with the relay, and
// the datagram after reaches it.
TEST_F(RelayClientTest, AFrameTheClientCantTakeIsADatagramLost) {
  using namespace relay_proto;
  const std::string sender = test_support::id_bytes(SecretKey::generate().public_key());
  const std::string origin = encode_origin(asio::ip::make_address("2001:db8:1:2::3"));
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"past the largest frame", encode(FrameType::RecvFrom, sender + origin + std::string(kMaxPayload - 32, 'x'))},
      {"past the largest frame, without an origin", encode(FrameType::Recv, sender + std::string(kMaxPayload, 'x'))},
      {"an origin of an unknown kind", encode(FrameType::RecvFrom, sender + '\x05' + std::string(16, 'x'))},
      {"too short for a sender and an origin", encode(FrameType::RecvFrom, sender + '\x04')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = encode(FrameType::RecvFrom, sender + origin + "after");
    AdmittingServer server(dir, true, c.frame + after);
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> got;
    RelayClient relay(server.url(), SecretKey::generate(), std::nullopt,
                      [&](const EndpointId&, std::string datagram, const Source*) {
                        std::lock_guard lock(mu);
                        got.push_back(std::move(datagram));
                      },
                      clock);
    relay.start();
    // Until the datagram after comes, or the session it was admitted to ends.
    bool was_ready = false;
    eventually(
        [&] {
          std::lock_guard lock(mu);
          if (!got.empty()) return true;
          if (relay.ready()) was_ready = true;
          return was_ready && !relay.ready();
        },
        10s);
    EXPECT_TRUE(relay.ready());
    EXPECT_EQ(server.admitted(), 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(got, std::vector<std::string>{"after"});
  }
}

// wait_ready's limit is kept on the client's clock, as every other wait of the client: it
// waits for as long as that clock says, however long that is on the machine's.
TEST_F(RelayClientTest, WaitingToBeReadyKeepsItsLimitOnTheClientsClock) {
  QuietServer server(QuietServer::Upto::Tcp, dir);
  FakeClock clock;
  auto relay = client(server.url(), clock);
  relay->start();
  ASSERT_TRUE(eventually([&] { return server.reached() && relay->state() == State::Connecting; }, 10s));
  auto ready = std::async(std::launch::async, [&] { return relay->wait_ready(50ms); });
  EXPECT_EQ(ready.wait_for(300ms), std::future_status::timeout) << "gave up on the machine's clock";
  clock.advance(50ms);
  ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  auto st = ready.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "relay " + server.url() + " did not answer in time");
  EXPECT_EQ(relay->state(), State::Connecting);
}

// Stopping ends whatever waits on the relay at once: a connect at any step, a read, a
// write the relay doesn't take; for the lookup service too.
TEST_F(RelayClientTest, StoppingNeverWaitsOnTheRelay) {
  using Upto = QuietServer::Upto;
  struct Case {
    const char* name;
    Upto upto;
    bool lookup;  // the lookup service publishing, rather than the relay client
  };
  const std::vector<Case> cases = {
      {"connecting to an address that drops packets", Upto::Nothing, false},
      {"in the TLS handshake", Upto::Tcp, false},
      {"waiting for the challenge", Upto::Tls, false},
      {"admitted, reading and writing to a relay that takes nothing", Upto::Admits, false},
      {"publishing, in the TLS handshake", Upto::Tcp, true},
      {"publishing, waiting for the greeting", Upto::Tls, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietServer server(c.upto, dir);
    FakeClock clock;
    std::chrono::steady_clock::time_point start;
    if (c.lookup) {
      const auto key = SecretKey::generate();
      LookupService lookup({server.url()}, key, clock, [id = key.public_key()] { return EndpointAddr{id, {}, {}}; });
      lookup.start();
      ASSERT_TRUE(eventually([&] { return server.reached(); }, 10s));
      start = std::chrono::steady_clock::now();
      lookup.stop();
    } else {
      auto relay = client(server.url(), clock);
      relay->start();
      ASSERT_TRUE(eventually([&] { return server.reached() && relay->state() != State::Waiting; }, 10s));
      if (c.upto == Upto::Admits) {
        // Until the writer is held up: the queue fills behind it and stays full.
        const std::string datagram(1200, 'd');
        const auto to = SecretKey::generate().public_key();
        auto full = [&] { return relay->queued_bytes() + 2 * datagram.size() > RelayClient::kMaxQueuedBytes; };
        ASSERT_TRUE(eventually(
            [&] {
              while (!full()) relay->send(to, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
              std::this_thread::sleep_for(50ms);
              return full();
            },
            20s));
      }
      start = std::chrono::steady_clock::now();
      relay->stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// An abort that comes as a connect begins, at any moment of its first steps, ends it at
// once: a socket shut down before its connect started would connect regardless and wait
// minutes on an address that drops packets.
TEST_F(RelayClientTest, AnAbortAsAConnectBeginsEndsIt) {
  std::optional<test_support::DroppingPort> dropping(std::in_place);
  auto url = RelayUrl::parse(dropping->url());
  ASSERT_TRUE(url.ok());
  constexpr int kTries = 3000;
  std::vector<std::unique_ptr<ConnectAbort>> aborts;
  for (int i = 0; i < kTries; ++i) aborts.push_back(std::make_unique<ConnectAbort>());
  // One thread connects again and again, each try begun when the test says.
  std::atomic<int> go{-1}, begun{-1}, ended{-1};
  std::thread connecting([&] {
    for (int i = 0; i < kTries; ++i) {
      while (go < i) std::this_thread::yield();
      if (go == kTries) return;
      begun = i;
      EXPECT_FALSE(TlsConn::connect(*url, std::chrono::milliseconds(0), aborts[i].get()).ok());
      ended = i;
    }
  });
  std::mt19937 random(7);
  for (int i = 0; i < kTries; ++i) {
    go = i;
    while (begun < i) {
    }
    // Within the few microseconds the connect's first steps take.
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + std::chrono::nanoseconds(random() % 30'000);
    while (std::chrono::steady_clock::now() < until) {
    }
    aborts[i]->abort();
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (ended < i && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (ended < i) {
      ADD_FAILURE() << "try " << i << " went on after its abort";
      go = kTries;
      dropping.reset();  // refused from now on, which ends the connect
      break;
    }
  }
  connecting.join();
}

// A name whose lookup gets no answer (the name server here takes queries and never
// answers) holds up neither stopping nor the deadline. In a child with a mount namespace
// of its own, where /etc/resolv.conf names that server.
TEST_F(RelayClientTest, ANameLookupThatGetsNoAnswerHoldsUpNeitherStoppingNorTheDeadline) {
  const auto resolv = dir / "resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  testing::ForkedChild child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return 2;
    }
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 2;
    const std::string url = "https://relay.example:443/";
    FakeClock clock;
    {
      auto relay = client(url, clock);
      relay->start();
      pollfd asked{dns, POLLIN, 0};
      if (::poll(&asked, 1, 10'000) != 1) return 3;
      const auto start = std::chrono::steady_clock::now();
      relay->stop();
      if (std::chrono::steady_clock::now() - start > 2s) return 4;
    }
    auto relay = client(url, clock);
    relay->start();
    if (!eventually([&] { return relay->state() == State::Connecting; }, 10s)) return 3;
    clock.advance(RelayClient::kConnectLimit);
    auto st = relay->wait_ready(2s);
    if (st.ok() || st.error().to_string() != "relay " + url + " did not admit this endpoint within 10 s") return 5;
    return 0;
  });
  ASSERT_TRUE(child.started()) << child.report();
  const int status = child.wait(60s);
  if (status == 2) GTEST_SKIP() << "no mount namespace or name server port here";
  EXPECT_EQ(status, 0) << child.report();
}

// kvrelay stopped with SIGSTOP holds its connections open and answers nothing, as a relay
// whose machine went away without closing them: the endpoint leaves it once a keep-alive
// goes unanswered, and when it is back the endpoint is admitted again and publishes again.
TEST_F(RelayClientTest, AnEndpointLeavesARelayThatWentSilentAndPublishesAgainWhenItIsBack) {
  test_support::KvrelayProcess kvrelay;
  ASSERT_TRUE(kvrelay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", dir));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{kvrelay.pid};
  auto kept = [&](const EndpointId& id) -> std::optional<LookupRecord> {
    LookupConn conn(kvrelay.url(), 10s);
    auto bytes = conn.resolve(id);
    if (!bytes || !*bytes) return std::nullopt;
    auto r = LookupRecord::decode(**bytes);
    return r ? std::optional<LookupRecord>(*r) : std::nullopt;
  };
  // The clock outlives the runtime, whose last handlers may free what still reads it.
  FakeClock clock(std::chrono::system_clock::now());
  test_support::Runtime rt;
  auto ep = Endpoint::builder()
                .relay_map({{kvrelay.url(), std::nullopt}})
                .lookup({kvrelay.url()})
                .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                .clock(clock)
                .bind(rt.ex());
  ASSERT_TRUE(ep.ok()) << ep.error().to_string();
  auto& lookup = *(*ep)->core()->lookup;
  auto relay = (*ep)->core()->relay_client(kvrelay.url(), std::nullopt, false);
  ASSERT_TRUE(relay && relay->wait_ready(10s).ok());
  ASSERT_TRUE(eventually([&] { return lookup.published() == 1; }, 20s));
  const auto first = kept((*ep)->id());
  ASSERT_TRUE(first);

  ASSERT_EQ(::kill(kvrelay.pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(kvrelay.pid) == 'T'; }, 10s));
  clock.advance(RelayClient::kKeepAlive);
  ASSERT_TRUE(eventually([&] { return relay->state() == State::Probing; }, 10s));
  clock.advance(RelayClient::kAnswerLimit);
  ASSERT_TRUE(eventually([&] { return relay->state() == State::Waiting; }, 10s));

  ASSERT_EQ(::kill(kvrelay.pid, SIGCONT), 0);
  clock.advance(RelayClient::kRetryDelay);
  ASSERT_TRUE(eventually([&] { return relay->ready() && lookup.published() == 2; }, 20s));
  const auto again = kept((*ep)->id());
  ASSERT_TRUE(again);
  EXPECT_GT(again->issued_ms, first->issued_ms);
  EXPECT_EQ(again->addr(), (*ep)->addr());
  (*ep)->close();
}

}  // namespace
}  // namespace kv::p2p

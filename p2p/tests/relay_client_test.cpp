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
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key_file(cred_, (certs / "cert.pem").c_str(), (certs / "key.pem").c_str(),
                                         GNUTLS_X509_FMT_PEM);
    uint16_t port;
    std::tie(listener_, port) = test_support::loopback_listener(16);
    url_ = "https://127.0.0.1:" + std::to_string(port) + "/";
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
      if (upto_ == Upto::Admits && !admit(*conn)) continue;
      reached_ = true;
    }
  }
  static bool admit(TlsConn& conn) {
    using namespace relay_proto;
    if (!conn.write_all(encode(FrameType::Challenge, std::string(32, 'c')))) return false;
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
                                         [](const EndpointId&, std::string) {}, clock);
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

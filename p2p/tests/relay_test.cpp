/*
 * Tests the relay from the wire format up to whole endpoints. The frame tests work on bytes in
 * memory: they build a hello, an origin or a frame, parse it back, and then try input that must be
 * refused. The fixture's tests run over loopback with a certificate made anew for each test. One
 * of them uses only that certificate with its own listener, while the others dial the fixture's
 * server by URL, first with bare clients to test admission and then with endpoints that carry
 * application data.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/src/process.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_runtime.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/relay_proto.h"
#include "p2p/src/relay_server.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace relay_proto;

// A client asks for what a server offers after its challenge only of a server that offered
// it: an older server, which takes all after the signature for the token, never sees it.
TEST(RelayFrames, AClientAsksOnlyForWhatTheServerOffered) {
  const auto key = SecretKey::generate();
  const std::string random(32, 'c');
  // An offer is one byte after the 32 random ones, so an older server's challenge is 32 bytes long
  // and a newer one's is 33. An offer byte of zero must give the same hello as no byte at all.
  struct Case {
    const char* name;
    std::string challenge;
    std::string token;
    uint8_t asks;  // what the server then reads the client asked for
  };
  const Case cases[] = {
      {"an older server, no token", random, "", 0},
      {"an older server, a token", random, "KVRELAY1.token", 0},
      {"a server that tells sources, no token", random + char(kTellsSources), "", kTellsSources},
      {"a server that tells sources, a token", random + char(kTellsSources), "KVRELAY1.token", kTellsSources},
      {"a server that offers nothing", random + char(0), "KVRELAY1.token", 0},
  };
  for (const auto& c : cases) {
    const std::string hello = make_hello(key, c.challenge, c.token, kTellsSources);
    // With nothing asked for, the hello is the 32-byte id, the 64-byte signature and then the bare
    // token: 110 bytes for the 14-character token here. An extra byte would be read as part of the
    // token by an older server.
    if (c.asks == 0) {
      EXPECT_EQ(hello.size(), 96 + c.token.size()) << c.name;
    }
    auto h = parse_hello(hello);
    ASSERT_TRUE(h.ok()) << c.name;
    EXPECT_EQ(h->token, c.token) << c.name;
    EXPECT_EQ(h->asks, c.asks) << c.name;
    // The text is built from the whole challenge, offer byte included, just as the client received
    // it.
    const auto signed_text = challenge_message(c.challenge);
    EXPECT_TRUE(h->id.verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(signed_text.data()),
                                                      signed_text.size()),
                             h->signature))
        << c.name;
  }
}

// Where a relayed datagram's sender connects from, as RecvFrom carries it: an IPv4 address,
// or only the /64 of an IPv6 one.
TEST(RelayFrames, ADatagramSaysWhereItsSenderConnectsFrom) {
  const auto id = SecretKey::generate().public_key();
  struct Case {
    const char* address;
    Source origin;
    // One byte for the kind plus the address: 1 + 4 for IPv4, 1 + 8 for the upper half of an IPv6
    // address. An IPv4-mapped IPv6 address counts as IPv4, so one host gives the same source
    // either way.
    size_t origin_bytes;
  };
  const Case cases[] = {
      {"192.0.2.7", {"192.0.2.7", "192.0.2.7"}, 5},
      {"::ffff:192.0.2.7", {"192.0.2.7", "192.0.2.7"}, 5},
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48"}, 9},
  };
  for (const auto& c : cases) {
    const std::string origin = encode_origin(asio::ip::make_address(c.address));
    EXPECT_EQ(origin.size(), c.origin_bytes) << c.address;
    const std::string payload = std::string(reinterpret_cast<const char*>(id.bytes().data()), 32) + origin + "datagram";
    auto r = parse_recv_from(payload);
    ASSERT_TRUE(r.ok()) << c.address;
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->origin, c.origin) << c.address;
    EXPECT_EQ(r->datagram, "datagram");
    // One byte less than id and origin need, so 36 bytes for IPv4, must fail rather than give a
    // partial address.
    EXPECT_FALSE(parse_recv_from(payload.substr(0, 32 + c.origin_bytes - 1)).ok()) << c.address << ", cut short";
  }
  // Eight bytes follow the kind, enough for the longest origin above, so the refusal can't be put
  // down to missing bytes.
  EXPECT_FALSE(parse_recv_from(std::string(32, 'i') + '\x05' + "12345678").ok()) << "an unknown kind";
}

TEST(RelayFrames, ReadInPiecesAndRefuseBadFrames) {
  std::string two = encode(FrameType::Ok, "") + encode(FrameType::Refused, "no");
  FrameReader r;
  // Feeding single bytes splits both headers and the payload at every possible place; the reader
  // has to keep what it has until a frame is whole.
  for (char c : two) {
    r.feed(reinterpret_cast<const uint8_t*>(&c), 1);
  }
  auto a = r.next();
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->type, FrameType::Ok);
  auto b = r.next();
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->payload, "no");
  // Running out of input is a success without a frame, distinct from the errors below.
  EXPECT_FALSE(r.next()->has_value());

  struct Case {
    std::string bytes;
    std::string error;
  };
  // A header is the type byte and a four-byte length, high byte first: 00 01 10 81 is 65536 + 4225
  // = 69761. That case holds a header alone, so the size is refused before any payload arrives.
  // The explicit length of 5 keeps the zero bytes, at which a plain literal would end. The 95-byte
  // Hello is one short of id and signature.
  std::vector<Case> cases = {
      {std::string("\x0e\0\0\0\0", 5), "relay frame of unknown type 14"},
      {std::string("\x06\x00\x01\x10\x81", 5), "relay frame of 69761 bytes is too large"},
      {encode(FrameType::Send, "short"), "relay frame is too short for its type"},
      {encode(FrameType::Hello, std::string(95, 'x')), "relay frame is too short for its type"},
  };
  for (auto& c : cases) {
    FrameReader bad;
    bad.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    auto f = bad.next();
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error().to_string(), c.error);
  }
}

using test_support::Runtime;

using test_support::echo;
using test_support::echo_text;

// A relay server on loopback with a certificate made for the test and trusted through
// KV_P2P_RELAY_CA.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_support::make_loopback_certificate(dir);
    // A failed assertion in the helper returns only from the helper, so it has to be looked for
    // here before the files are used.
    if (HasFatalFailure()) return;
    auto s = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server = std::move(*s);
    // Port 0 let the system choose, so the real port is read back. Tests compare this string
    // exactly, trailing slash included.
    url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  }
  // Runs even when SetUp failed, so the server may still be null here.
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  // Connects a throwaway client and returns how its admission ended, waiting up to ten seconds. No
  // token at all is nullopt; datagrams that arrive are dropped.
  Status admitted(std::optional<std::string> token, const SecretKey& key) {
    RelayClient c(url, key, std::move(token), [](const EndpointId&, std::string, const Source*) {});
    c.start();
    return c.wait_ready(std::chrono::seconds(10));
  }

  std::filesystem::path dir;
  std::unique_ptr<RelayServer> server;
  std::string url;
};

// Writing to a relay connection whose other end has gone fails with an error: the
// process is not ended by the broken pipe's signal, whatever it does with that signal.
TEST_F(RelayTest, WritingToAConnectionWhoseServerWentAwayFailsWithoutASignal) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  ASSERT_EQ(gnutls_certificate_set_x509_key_file(cred, (dir / "cert.pem").c_str(), (dir / "key.pem").c_str(),
                                                 GNUTLS_X509_FMT_PEM),
            0);
  // The server side: the handshake, then gone.
  std::thread serving([&] {
    // The accepted connection is a discarded temporary, so it is gone by the end of this
    // statement.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) (void)TlsConn::accept(fd, cred);
  });
  auto url = RelayUrl::parse("https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/");
  ASSERT_TRUE(url.ok());
  auto conn = TlsConn::connect(*url, std::chrono::seconds(10));
  // Once joined, the server side is certainly gone before the first write, and the thread no
  // longer uses the credentials freed below.
  serving.join();
  ::close(listener);
  gnutls_certificate_free_credentials(cred);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // The default action would end the process, so a raised signal can't go unnoticed, even if the
  // test runner was started with it ignored.
  const auto old = ::signal(SIGPIPE, SIG_DFL);
  const std::string piece(64 * 1024, 'x');
  Status written = ok();
  // The first writes may still succeed, as the kernel buffers them until it learns that the peer
  // is gone. The loop stops at the first error and gives up after 1000 pieces, about 62 MiB.
  for (int i = 0; i < 1000 && written.ok(); ++i) written = (*conn)->write_all(piece);
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(written.ok());
}

// This server admits a client without a token, and one whose token a freshly made key signed for
// it. A token that is presented must still be valid: a bad one is refused, not treated as absent.
TEST_F(RelayTest, AccessTokens) {
  auto key = SecretKey::generate();
  auto signer = SecretKey::generate();
  EXPECT_TRUE(admitted(std::nullopt, key).ok());
  EXPECT_TRUE(admitted(make_access_token(signer, key.public_key()), key).ok());
  struct Case {
    const char* name;
    std::string token;
  };
  std::vector<Case> bad = {
      {"for another endpoint", make_access_token(signer, SecretKey::generate().public_key())},
      {"not a token", "KVRELAY1.nonsense"},
      {"tampered", make_access_token(signer, key.public_key()) + "A"},
  };
  for (auto& c : bad) {
    auto st = admitted(c.token, key);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().to_string(), "relay " + url + " refused this endpoint: bad access token") << c.name;
  }
}

TEST_F(RelayTest, ConnectionsThroughTheRelayOnly) {
  // Declared first so that it is destroyed last, after the endpoints bound to its executor.
  Runtime rt;
  SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  auto a = *Endpoint::builder().alpn("test/echo/1", echo).relay_map({{url, std::nullopt}}).bind_addr(lo).bind(rt.ex());
  // The relay can pass datagrams on to this endpoint only once it is connected there, so the peers
  // below must not dial earlier.
  ASSERT_TRUE(a->core()->relay_client(url, std::nullopt, false)->wait_ready(std::chrono::seconds(10)).ok());
  EXPECT_EQ(a->addr().relay_urls, std::set<std::string>{url});

  // A peer that knows only the relay URL.
  TransportConfig quick;
  // Keeps the unanswered dial at the end short; the successful connection from the same endpoint
  // has to fit in this time too.
  quick.handshake_timeout = std::chrono::milliseconds(1500);
  auto b = *Endpoint::builder().transport(quick).bind_addr(lo).bind(rt.ex());
  auto conn = rt.run(b->connect(EndpointAddr{a->id(), {url}, {}}, "test/echo/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // More than one relay frame can carry, so the echo needs many datagrams in both directions.
  EXPECT_EQ(rt.run(echo_text(*conn, std::string(200'000, 'r'))), std::string(200'000, 'r'));
  auto info = b->remote_info(a->id());
  ASSERT_TRUE(info);
  // The relay is the sole address known for the peer, which shows that the echo did not go over a
  // direct path.
  ASSERT_EQ(info->addrs.size(), 1u);
  EXPECT_TRUE(info->addrs[0].is_relay);
  EXPECT_EQ(info->addrs[0].addr, url);

  // A peer homed on the same relay that knows only the id.
  auto c = *Endpoint::builder().relay_map({{url, std::nullopt}}).bind_addr(lo).bind(rt.ex());
  // With neither URL nor address given, the dialling endpoint has only its own relay to try.
  auto by_id = rt.run(c->connect(EndpointAddr{a->id(), {}, {}}, "test/echo/1"));
  ASSERT_TRUE(by_id.ok()) << by_id.error().to_string();
  EXPECT_EQ(rt.run(echo_text(*by_id, "hello")), "hello");

  // An id the relay doesn't host: nothing answers, and the handshake times out.
  auto wrong = rt.run(b->connect(EndpointAddr{SecretKey::generate().public_key(), {url}, {}}, "test/echo/1"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().to_string().find("handshake timed out"), std::string::npos) << wrong.error().to_string();
  conn->close(0, "bye");
  by_id->close(0, "bye");
}

}  // namespace
}  // namespace kv::p2p

/*
 * Drives the account client against a fake service on this machine and checks its results, its
 * error texts and the requests it sent; record decoding and status texts are tested without a
 * service. Fixture tests build a client that normally trusts the test CA and hands blocking work
 * to the fixture's pool, then run calls one by one through await(). The two tests about
 * concurrency and cancellation run their own io_context instead, because they need several
 * operations on one loop.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "account/src/client.h"
#include "account/tests/fake_service.h"

namespace kv::account {
namespace KV_UNITY_ID {

using testing::FakeService;
using testing::TestPki;

// Built on the first call and shared by reference, so services and clients agree on one CA. The
// initialisation of a local static is thread-safe, which matters because one test calls this from
// a second thread.
const TestPki& pki() {
  static TestPki p;  // one CA for the whole run, removed at exit
  return p;
}

// Each test gets a fresh fixture and so its own thread pool; only the CA from pki() is shared.
class ClientTest : public ::testing::Test {
 protected:
  // Proxy settings of the machine could steer requests away from the loopback service, so they are
  // cleared before each test. The change lasts for the rest of the process.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }

  // Makes a client for `base`. The pool replaces any executor already in `options`, while the
  // other options are kept. With `with_ca` false the test CA is left out, which is how the
  // untrusted-certificate case is made.
  AccountClient client(const std::string& base, ClientOptions options = {}, bool with_ca = true) {
    if (with_ca) options.ca_pem = pki().ca_pem;
    options.blocking = pool.get_executor();
    auto c = AccountClient::create(base, std::move(options));
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return std::move(c).value();
  }

  // Runs one call to its end on a single-threaded io_context (the async runtime's stand-in).
  template <class T>
  T await(asio::awaitable<T> call) {
    // The loop lives only for this call. run() returns once the coroutine has ended, so the lambda
    // may hold references to `call` and `out`, and `out` is filled before it is read. The optional
    // spares T from needing a default constructor.
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await std::move(call);
      out.emplace(std::move(r));
    }, asio::detached);
    io.run();
    return std::move(*out);
  }

  // Two workers, so that one exchange can wait on a stalled answer while another proceeds;
  // ExchangesDoNotBlockTheCallersThread relies on that.
  asio::thread_pool pool{2};
};

// Finds a loopback port nobody listens on. The port is left at 0, so the system picks a free one
// at bind; getsockname reads it back, and closing the socket without listening makes later
// connections to it fail.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// https is accepted for any host in the table, plain http only for loopback names and addresses.
// Trailing slashes go and a path stays. The host `127.0.0.1.example.com` begins like a loopback
// address, so it catches a check that compares only the start of the text.
TEST_F(ClientTest, BaseAddresses) {
  struct Case {
    const char* base;
    std::optional<std::string> kept;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://account.example", "https://account.example"},
      {"https://account.example//", "https://account.example"},
      {"https://account.example/api/", "https://account.example/api"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.3.4.5", "http://127.3.4.5"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://account.example", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"account.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = AccountClient::create(c.base);
    ASSERT_EQ(r.ok(), c.kept.has_value()) << c.base;
    if (r.ok()) {
      EXPECT_EQ(r->base(), *c.kept) << c.base;
      // Joining a path must give exactly one slash between the base and the path, also for a base
      // that came with two at its end.
      EXPECT_EQ(r->post("/v1/signout").url(), *c.kept + "/v1/signout");
    } else {
      EXPECT_NE(r.error().message().find("Kelvarun account service address"), std::string::npos) << r.error().message();
    }
  }
}

// Walks through the whole life of a session in order: sign in, register, renew, prove an address,
// list, invite, remove and sign out. Afterwards it compares the recorded requests with the exact
// bytes expected. The order matters, since later calls use the session, the key and the attempt
// obtained earlier.
TEST_F(ClientTest, EveryCallAgainstTheService) {
  FakeService service(pki());
  ::setenv("TARVOLK_SERVICE_KEY", key_text(service.service_pub).c_str(), 1);
  // pinned() reads the variable during the call and the Trust keeps its own copy of the keys, so
  // the variable can be removed straight away and doesn't reach later tests.
  Trust trust = Trust::pinned();
  ::unsetenv("TARVOLK_SERVICE_KEY");
  // The extra slash checks that the client's own requests still reach the right paths after the
  // base is trimmed.
  auto c = client(service.base + "/");

  SecretKey secret{};
  randombytes_buf(secret.data(), secret.size());
  PublicKey me = public_key_of(secret);

  auto sign_in = await(c.start_sign_in());
  ASSERT_TRUE(sign_in.ok()) << sign_in.error().to_string();
  EXPECT_EQ(sign_in->code, "WXYZ");
  // The same secret is polled twice: the fake service answers pending first and done second, so
  // both forms of the answer are read.
  auto first = await(c.poll_sign_in(sign_in->secret));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_FALSE(first->done());
  auto second = await(c.poll_sign_in(sign_in->secret));
  ASSERT_TRUE(second.ok() && second->done());
  Session session = *second->session;
  EXPECT_EQ(session, (Session{"session-token-1", "acct-42"}));

  // The quotation marks in the name have to survive JSON escaping twice, in the request body and
  // in the certificate's payload.
  auto cert = await(c.register_device(session, secret, "Studio \"Mac\"", DeviceKind::Computer, true));
  ASSERT_TRUE(cert.ok()) << cert.error().to_string();
  // Checks the returned token offline with the service's key, so this covers the signature, the
  // window, the device and the account, not just that some text came back.
  auto checked = trust.check_peer(*cert, me, "acct-42");
  ASSERT_TRUE(checked.ok()) << to_string(checked.error());
  EXPECT_EQ(checked->name, "Studio \"Mac\"");

  auto renewed = await(c.renew_certificate(session, secret));
  ASSERT_TRUE(renewed.ok()) << renewed.error().to_string();
  EXPECT_TRUE(trust.check_peer(*renewed, me, "acct-42").ok());

  auto statement = await(c.email_statement(session, secret));
  ASSERT_TRUE(statement.ok()) << statement.error().to_string();
  auto proved = trust.check_email_peer(*statement, me);
  ASSERT_TRUE(proved.ok()) << to_string(proved.error());
  EXPECT_EQ(proved->email, "anna@example.com");

  auto computers = await(c.computers(session));
  ASSERT_TRUE(computers.ok()) << computers.error().to_string();
  ASSERT_EQ(computers->size(), 1u);
  EXPECT_EQ((*computers)[0], (AccountComputer{service.service_pub, "Attic", 1700000000}));

  auto attempt = await(c.send_email_code("anna@example.com"));
  ASSERT_TRUE(attempt.ok());
  // A wrong code must give the service's own sentence as the whole error, and the attempt must
  // still work with the right code afterwards.
  auto wrong = await(c.verify_email_code(*attempt, "000000"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "That code isn't right");
  auto email_session = await(c.verify_email_code(*attempt, "123456"));
  ASSERT_TRUE(email_session.ok());
  EXPECT_EQ(email_session->session(), session);

  auto invited = await(c.invite_to_share(session, "share-1", "Holiday", "https://share.test/#KVEMAIL1x",
                                         {"b@example.com", "c@example.com"}));
  ASSERT_TRUE(invited.ok()) << invited.error().to_string();
  EXPECT_EQ(*invited, (InviteOutcome{{"b@example.com", "c@example.com"}, {}}));
  ASSERT_TRUE(await(c.remove_device(session, me)).ok());
  ASSERT_TRUE(await(c.sign_out(session)).ok());
  // A token the service doesn't know is refused with the service's text. This is the second
  // sign-out recorded, so the lookups below still find the good one first.
  EXPECT_EQ(await(c.sign_out(Session{"stale", "acct-42"})).error().to_string(), "Sign in again");

  // What went over the wire: methods, paths, bearer tokens and bodies with their keys in order.
  auto reqs = service.requests();
  // Finds the nth request to a path, counting from 0. The count goes down only when the path
  // matches, because && skips the decrement otherwise. The reference points into `reqs`; when
  // nothing matches, the failure is recorded and a static empty record keeps the reference valid.
  auto find = [&](const std::string& path, size_t nth = 0) -> const testing::Recorded& {
    for (const auto& r : reqs) {
      if (r.path == path && nth-- == 0) return r;
    }
    ADD_FAILURE() << "no request to " << path;
    static testing::Recorded none;
    return none;
  };
  const std::string bearer = "Bearer session-token-1";
  const std::string me_hex = key_text(me);
  EXPECT_EQ(find("/v1/signin/start").body, "{}");
  EXPECT_EQ(find("/v1/signin/start").authorization, "");
  EXPECT_EQ(find("/v1/signin/start").content_type, "application/json");
  // The comparison is on raw text, so it also fixes the spacing: the bodies are compact JSON.
  EXPECT_EQ(find("/v1/signin/poll").body, R"({"secret":"poll-secret"})");
  EXPECT_EQ(find("/v1/devices/challenge").authorization, bearer);
  EXPECT_EQ(find("/v1/devices/challenge").body, "{}");

  auto reg = json::parse(find("/v1/devices/register").body);
  ASSERT_TRUE(reg.ok());
  std::vector<std::string> keys;
  for (const auto& m : reg->members) keys.push_back(m.key);
  // Compares the order of the members as well as their names, which a lookup by key would miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "device", "host", "kind", "name", "signature"}));
  EXPECT_EQ(reg->find("device")->text, me_hex);
  EXPECT_EQ(reg->find("kind")->text, "computer");
  EXPECT_TRUE(reg->find("host")->boolean);
  const std::string& sig = reg->find("signature")->text;
  // A 64-byte signature is 512 bits; at 6 bits a character that takes 86 characters, and padding
  // would have made it 88.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(find("/v1/devices/register").authorization, bearer);

  // Renewal and the e-mail statement send the same key proof as registration, without the name,
  // kind and host fields.
  for (const char* path : {"/v1/devices/renew", "/v1/email/statement"}) {
    auto b = json::parse(find(path).body);
    ASSERT_TRUE(b.ok());
    keys.clear();
    for (const auto& m : b->members) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "device", "signature"})) << path;
    EXPECT_EQ(find(path).authorization, bearer) << path;
  }
  EXPECT_EQ(find("/v1/computers").method, "GET");
  EXPECT_EQ(find("/v1/computers").body, "");
  EXPECT_EQ(find("/v1/devices/remove").body, R"({"device":")" + me_hex + R"("})");
  EXPECT_EQ(find("/v1/email/start").body, R"({"email":"anna@example.com"})");
  // Two codes were sent for this attempt; find returns the first request, which carries the wrong
  // one.
  EXPECT_EQ(find("/v1/email/verify").body, R"({"attempt":"attempt-7","code":"000000"})");
  EXPECT_EQ(find("/v1/shares/invite").body,
            R"({"emails":["b@example.com","c@example.com"],"item":"Holiday","link":"https://share.test/#KVEMAIL1x","share":"share-1"})");
  // Signing out posts no body at all, so there is no content type either. That differs from the
  // sign-in start, which sends an empty JSON object.
  EXPECT_EQ(find("/v1/signout").body, "");
  EXPECT_EQ(find("/v1/signout").content_type, "");
  EXPECT_EQ(find("/v1/signout").authorization, bearer);
}

// Maps kinds of failure to the text a user sees. No usable answer head gives `unreachable`, a body
// that breaks off gives `stopped`, and a complete success answer that can't be decoded gives
// `unreadable`. An error status gives the service's own text when the body has a textual `error`
// field, and a general text with the status otherwise.
TEST_F(ClientTest, FailureTexts) {
  FakeService service(pki());
  const std::string unreachable = "Couldn't reach the Kelvarun account service (" + service.base + ")";
  const std::string stopped = "The Kelvarun account service stopped answering";
  const std::string unreadable = "The Kelvarun account service sent an answer this version doesn't understand";
  // The handler runs later, on the service's side, so status and body are captured by value.
  auto json_reply = [](int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  service.on("/stall-before-head", [&](const httplib::Request&, httplib::Response& res) {
    service.stall();
    res.set_content("{}", "application/json");
  });
  // The first 7 bytes go out before the stall, so the client already has the head when its time
  // runs out. That is what separates this case from the stall before the head.
  service.on("/stall-after-head", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write("{\"url\":", 7);
      service.stall();
      return false;
    });
  });
  service.on("/short-body", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but delivers 7, so the client sees the body end early without waiting
    // for a time limit.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"url\":", 7);
      return false;  // the connection closes with most of the body missing
    });
  });
  service.on("/not-found", json_reply(404, R"({"error":"No such sign-in: it may have expired."})"));
  service.on("/bad-gateway", json_reply(502, "<html><body>Bad Gateway</body></html>"));
  service.on("/bad-request", json_reply(400, R"({"message":"not the error field"})"));
  service.on("/error-not-text", json_reply(500, R"({"error":42})"));
  service.on("/teapot", json_reply(418, ""));
  service.on("/not-modified", json_reply(304, ""));
  service.on("/missing-field", json_reply(200, R"({"url":"u","code":"c"})"));
  service.on("/empty", json_reply(200, ""));
  // An `error` field is looked at only for error statuses. With a 200 this body is simply a
  // sign-in record that lacks its fields.
  service.on("/error-in-success", json_reply(200, R"({"error":"looks like a refusal"})"));
  // Any complete sign-in record with a success status will do: 201 is accepted and the extra
  // `more` field is ignored.
  service.on("/created", json_reply(201, R"({"url":"u","code":"c","secret":"s","more":[1,2]})"));
  service.on("/no-content", json_reply(204, ""));

  struct Case {
    const char* name;
    std::string base;
    std::string path;
    bool trust_ca;
    std::string text;      // empty: success
    // True where a lower-level failure, such as a connection or decoding error, should hang below
    // the text; false where the status or the service's text is the whole story.
    bool has_cause;
  };
  // An address with no listener gives a failed connection, and the text must name this address,
  // not that of the running service.
  const std::string other = "https://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"refused connection", other, "/v1/signin/start", true, "Couldn't reach the Kelvarun account service (" + other + ")", true},
      {"untrusted certificate", service.base, "/v1/signin/start", false, unreachable, true},
      {"no head in time", service.base, "/stall-before-head", true, unreachable, true},
      {"head, then a stall", service.base, "/stall-after-head", true, stopped, true},
      {"head, then the body cut short", service.base, "/short-body", true, stopped, true},
      {"service's own text", service.base, "/not-found", true, "No such sign-in: it may have expired.", false},
      {"502 page", service.base, "/bad-gateway", true, "The Kelvarun account service answered with an error (502 Bad Gateway)", false},
      {"error status, other JSON", service.base, "/bad-request", true, "The Kelvarun account service answered with an error (400 Bad Request)", false},
      {"error field not a text", service.base, "/error-not-text", true, "The Kelvarun account service answered with an error (500 Internal Server Error)", false},
      {"error status, empty body", service.base, "/teapot", true, "The Kelvarun account service answered with an error (418 I'm a teapot)", false},
      {"304 is an error status", service.base, "/not-modified", true, "The Kelvarun account service answered with an error (304 Not Modified)", false},
      {"200 without a field", service.base, "/missing-field", true, unreadable, true},
      {"200 with an empty body", service.base, "/empty", true, unreadable, true},
      {"200 is never an ErrorResponse", service.base, "/error-in-success", true, unreadable, true},
      {"201 with extra fields", service.base, "/created", true, "", false},
      {"204 still needs the record", service.base, "/no-content", true, unreadable, true},
  };
  // Stalls end at a short overall limit; every other case has the ordinary limits, so
  // that a slow machine can't turn it into a time-out.
  ClientOptions quick;
  quick.total_timeout = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    // The short limit is chosen by the word `stall` in the path, so a new stalling handler needs
    // that word too, or its case waits for the ordinary limit.
    bool stalls = c.path.find("stall") != std::string::npos;
    auto cl = client(c.base, stalls ? quick : ClientOptions{}, c.trust_ca);
    auto r = await(cl.send<SignIn>(cl.post(c.path).json(json::Json::object())));
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // message() is the top text alone; to_string() adds the causes, which may differ between
    // systems and so appear only in the failure output.
    EXPECT_EQ(r.error().message(), c.text) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause) << c.name << ": " << r.error().to_string();
  }
  // The JSON reader's failure stands below the unreadable-answer text.
  auto cl = client(service.base);
  auto r = await(cl.send<SignIn>(cl.post("/missing-field")));
  ASSERT_FALSE(r.ok());
  // The position is that of the closing brace, where the object ended without the field: the body
  // `{"url":"u","code":"c"}` is 22 characters long.
  EXPECT_EQ(r.error().to_string(), unreadable + ": missing field `secret` at line 1 column 22");
}

// Loopback is the one place where http is accepted, so a service without TLS must work there from
// the request to the decoded record.
TEST_F(ClientTest, PlainHttpToThisComputer) {
  FakeService service(pki(), /*tls=*/false);
  auto c = client(service.base);
  auto r = await(c.start_sign_in());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->secret, "poll-secret");
}

// A test that fails early drops its service at once: that must end too, even before the
// service's thread has begun to listen.
TEST(FakeServiceLife, DroppedAtOnceEnds) {
  // Shared with the thread because the test may give up and return first; the promise must still
  // exist if the thread finishes later.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  // The services are built and dropped on a separate thread, so one that never stops shows up as a
  // time-out and doesn't hang the test run. Twenty rounds give the race between start and stop
  // several chances to appear.
  std::thread life([ended] {
    for (int i = 0; i < 20; ++i) FakeService service(pki(), /*tls=*/false);
    ended->set_value();
  });
  const bool stopped = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (stopped) {
    life.join();
  } else {
    // Joining would wait for a thread that is stuck, and destroying a joinable std::thread ends
    // the process, so the thread is let go and the failure is reported below.
    life.detach();
  }
  EXPECT_TRUE(stopped) << "a service dropped at once never stopped";
}

TEST_F(ClientTest, ExchangesDoNotBlockTheCallersThread) {
  FakeService service(pki());
  service.on("/slow", [&](const httplib::Request&, httplib::Response& res) {
    service.stall();
    res.set_content("{}", "application/json");
  });
  ClientOptions quick;
  // Makes the stalled exchange fail after 1.5 seconds, which leaves the fast one ample time to
  // finish before it.
  quick.total_timeout = std::chrono::milliseconds(1500);
  auto c = client(service.base, quick);
  // One io_context thread: while the slow exchange waits on the blocking pool, the
  // fast one runs to its end.
  asio::io_context io;
  // Holds the order of completion. Both coroutines run on the one thread that calls io.run(), so
  // no lock is needed.
  std::vector<std::string> finished;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto op = c.send<Empty>(c.post("/slow"));
    auto r = co_await std::move(op);
    finished.push_back(r.ok() ? "slow ok" : "slow failed");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto op = c.start_sign_in();
    auto r = co_await std::move(op);
    finished.push_back(r.ok() ? "fast ok" : "fast failed: " + r.error().to_string());
  }, asio::detached);
  io.run();
  // The slow call was started first, so this order is possible only if its waiting leaves the loop
  // free for the other.
  EXPECT_EQ(finished, (std::vector<std::string>{"fast ok", "slow failed"}));
}

// Decodes bodies without a service and checks only whether they are accepted. The cases come in
// near pairs, such as a nested and a flat e-mail session, so that a refusal points at one rule.
TEST(Records, StrictReading) {
  struct Case {
    const char* name;
    // Gives readers for different record types one signature, so they fit in the same table; the
    // decoded value is dropped and only success or the error remains.
    std::function<Status(const std::string&)> read;
    std::string body;
    bool ok;
  };
  // The argument serves only to name the record type through decltype; its value is never used.
  // The inner lambda captures nothing, so it doesn't depend on the argument's lifetime.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](const std::string& body) -> Status {
      auto r = AccountClient::decode<T>(body);
      if (!r.ok()) return r.error();
      return {};
    };
  };
  std::string key(64, 'a');
  // AccountComputer::read parses the device before it looks for `last_seen`, so the case without
  // `last_seen` tests that field only if the key itself is accepted.
  key = "8affb213a0812b0f9c9d06e223f275b694a2c1ad7c261c1b7640863f2104aa76";
  const std::vector<Case> cases = {
      {"pending with extra fields", as(PollResponse{}), R"({"status":"pending","session":7,"x":1})", true},
      {"done without session", as(PollResponse{}), R"({"status":"done"})", false},
      {"done with session", as(PollResponse{}), R"({"status":"done","session":{"token":"t","account":"a"}})", true},
      {"unknown status", as(PollResponse{}), R"({"status":"waiting"})", false},
      {"session nested in an email session", as(EmailSession{}), R"({"email":"a@b.c","session":{"token":"t","account":"a"}})", false},
      {"email session flat", as(EmailSession{}), R"({"email":"a@b.c","token":"t","account":"a"})", true},
      {"computer without last_seen", as(ComputersResponse{}), R"({"computers":[{"device":")" + key + R"(","name":"n"}]})", false},
      {"computer with a bad key", as(ComputersResponse{}), R"({"computers":[{"device":"zz","name":"n","last_seen":1}]})", false},
      {"no computers", as(ComputersResponse{}), R"({"computers":[]})", true},
      {"invite without failed", as(InviteOutcome{}), R"({"sent":[]})", false},
      {"invite with two empty lists", as(InviteOutcome{}), R"({"sent":[],"failed":[]})", true},
      {"empty body for Empty", as(Empty{}), "", false},
      {"object for Empty", as(Empty{}), R"({"anything":1})", true},
      {"array for Empty", as(Empty{}), "[]", false},
      {"duplicate field", as(ChallengeResponse{}), R"({"challenge":"a","challenge":"b"})", false},
      {"field of the wrong type", as(CertificateResponse{}), R"({"certificate":1})", false},
      {"trailing characters", as(StatementResponse{}), R"({"statement":"s"} x)", false},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.body);
    // EXPECT rather than ASSERT, so one wrong case doesn't hide the ones after it. The error is
    // read only when there is one.
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
  }
}

// Known codes carry their standard phrase. 599 has none, so only the number is given, without a
// trailing space.
TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace kv::account

namespace kv::account {
namespace KV_UNITY_ID {

// Lets a 200 ms timer race a stalled call, to show that giving up on a call really ends its
// exchange instead of leaving it to run to its own limit.
TEST_F(ClientTest, AbandonedCallsEndTheirExchange) {
  FakeService service(pki());
  service.on("/slow", [&](const httplib::Request&, httplib::Response& res) {
    service.stall();
    res.set_content("{}", "application/json");
  });
  // The long limit is needed here: with a short one the call would end by itself, and the test
  // couldn't tell that from being cancelled.
  auto c = client(service.base);  // the ordinary 30 s limit
  asio::io_context io;
  std::optional<Result<Empty>> outcome;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io, std::chrono::milliseconds(200));
    auto op = c.send<Empty>(c.post("/slow"));
    auto wait = timer.async_wait(asio::use_awaitable);
    // The || operator resumes with the first branch to succeed, cancels the other and waits for it
    // to end. Index 0 is the call and index 1 the timer, so `outcome` is filled only if the call
    // wins.
    auto first = co_await (std::move(op) || std::move(wait));
    if (first.index() == 0) outcome.emplace(std::get<0>(std::move(first)));
  }, asio::detached);
  // Returns only when the cancelled call has wound up as well, so the time measured below includes
  // its ending.
  io.run();
  // The timer won; the call's exchange was abandoned within about a second, not after 30 s.
  EXPECT_FALSE(outcome.has_value());
  // Five seconds lies well above the expected second or so and well below 30, which leaves room
  // for a slow machine without letting an exchange that ran to its limit pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::account

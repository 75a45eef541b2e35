// Address lookups: what a lookup server keeps and refuses, and endpoints on different
// home relays that find each other by id alone through it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/src/process.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/src/lookup_store.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

const SocketAddr kLo(asio::ip::make_address("127.0.0.1"), 0);
const SocketAddr kSomewhere(asio::ip::make_address("192.0.2.7"), 4433);

uint64_t unix_now(const Clock& c) { return c.unix_seconds(); }

TEST(LookupStore, KeepsTheNewestValidRecordAndRefusesTheRest) {
  const auto key = SecretKey::generate();
  const auto other = SecretKey::generate();
  const std::string relay = "https://relay.example/";
  struct Case {
    const char* name;
    // Published first (and accepted), when not empty.
    std::function<std::string(uint64_t now)> stored;
    std::chrono::seconds wait;  // then this much time passes
    std::function<std::string(uint64_t now)> record;
    std::string error;  // empty: accepted, and what resolve gives
  };
  auto rec = [&](const SecretKey& k, uint64_t issued, uint64_t expires, std::string home = "https://relay.example/") {
    return LookupRecord::make(k, issued, expires, std::move(home), {kSomewhere}).encode();
  };
  std::vector<Case> cases = {
      {"a valid record", nullptr, 0s, [&](uint64_t now) { return rec(key, 1000, now + 60); }, ""},
      {"signed by another key under this id",
       nullptr, 0s,
       [&](uint64_t now) {
         auto r = LookupRecord::make(other, 1000, now + 60, relay, {kSomewhere});
         r.id = key.public_key();
         return r.encode();
       },
       "the record is not signed by its endpoint's key"},
      {"an address changed after signing", nullptr, 0s,
       [&](uint64_t now) {
         auto bytes = rec(key, 1000, now + 60);
         bytes[bytes.find("192.0.2.7") + 8] = '8';
         return bytes;
       },
       "the record is not signed by its endpoint's key"},
      {"expired on arrival", nullptr, 0s, [&](uint64_t now) { return rec(key, 1000, now); }, "the record has expired"},
      {"valid for longer than the server allows", nullptr, 0s,
       [&](uint64_t now) { return rec(key, 1000, now + 24 * 3600 + 1); }, "the record's expiry is too far ahead"},
      {"older than the kept one", [&](uint64_t now) { return rec(key, 2000, now + 60); }, 0s,
       [&](uint64_t now) { return rec(key, 1000, now + 600); }, "a newer record of this endpoint is kept"},
      {"as old as the kept one, saying something else", [&](uint64_t now) { return rec(key, 2000, now + 60); }, 0s,
       [&](uint64_t now) { return rec(key, 2000, now + 60, "https://elsewhere.example/"); },
       "a newer record of this endpoint is kept"},
      {"newer than the kept one", [&](uint64_t now) { return rec(key, 2000, now + 60); }, 0s,
       [&](uint64_t now) { return rec(key, 2001, now + 60, "https://elsewhere.example/"); }, ""},
      {"older than a kept one that has expired since", [&](uint64_t now) { return rec(key, 2000, now + 60); }, 61s,
       [&](uint64_t now) { return rec(key, 1000, now + 60); }, ""},
      {"not a record", nullptr, 0s, [](uint64_t) { return std::string(200, 'x'); }, "malformed lookup record"},
  };
  for (auto& c : cases) {
    FakeClock clock;
    LookupStore store({}, clock);
    if (c.stored) {
      ASSERT_TRUE(store.publish(c.stored(unix_now(clock)), "192.0.2.1").ok()) << c.name;
    }
    clock.advance(c.wait);
    const std::string bytes = c.record(unix_now(clock));
    auto st = store.publish(bytes, "192.0.2.1");
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().to_string();
      EXPECT_EQ(store.resolve(key.public_key()), bytes) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().to_string(), c.error) << c.name;
      auto kept = store.resolve(key.public_key());
      if (c.stored && c.wait == 0s) {
        EXPECT_EQ(kept, c.stored(unix_now(clock))) << c.name;
      } else {
        EXPECT_FALSE(kept) << c.name;
      }
    }
  }
}

TEST(LookupStore, OnlyValidRecordsCountAgainstHowFastOneSourcePublishes) {
  FakeClock clock;
  LookupStore store({.publish_burst = 3, .publish_interval = 100s}, clock);
  uint64_t issued = 0;
  auto record = [&](const SecretKey& k) {
    return LookupRecord::make(k, ++issued, unix_now(clock) + 300, "", {kSomewhere}).encode();
  };
  const auto a = SecretKey::generate(), b = SecretKey::generate();
  auto forged = [&] {
    auto r = LookupRecord::make(b, ++issued, unix_now(clock) + 300, "", {kSomewhere});
    r.id = a.public_key();
    return r.encode();
  };
  // Garbage and records not signed by their id spend nothing: a neighbour behind the same
  // address still publishes. Each forged one costs a check, which the caller bounds.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(store.publish(std::string(200, 'x'), "192.0.2.2").ok());
    bool caught = false;
    ASSERT_FALSE(store.publish(forged(), "192.0.2.2", &caught).ok());
    ASSERT_TRUE(caught);
  }
  EXPECT_EQ(store.signature_checks(), 100u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.publish(record(a), "192.0.2.2").ok()) << i;
  auto fast = store.publish(record(a), "192.0.2.2");
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().to_string(), "too many publishes from this address; try again later");
  // Once the allowance is spent nothing from the source is checked at all.
  bool caught = false;
  EXPECT_FALSE(store.publish(forged(), "192.0.2.2", &caught).ok());
  EXPECT_FALSE(caught);
  EXPECT_EQ(store.signature_checks(), 103u);

  // The same /64 is the same source; another /64 has an allowance of its own, but the /48
  // as a whole stops at four times one source's.
  struct Step {
    const char* from;
    int publishes;
    int kept;
  };
  const Step steps[] = {
      {"2001:db8:1:2::1", 2, 2},
      {"2001:db8:1:2:ffff::3", 2, 1},
      {"2001:db8:1:3::1", 3, 3},
      {"2001:db8:1:4::1", 3, 3},
      {"2001:db8:1:5::1", 3, 3},
      {"2001:db8:1:6::1", 3, 0},
      {"2001:db8:2:6::1", 3, 3},
  };
  for (const auto& s : steps) {
    int kept = 0;
    for (int i = 0; i < s.publishes; ++i) kept += store.publish(record(b), s.from).ok();
    EXPECT_EQ(kept, s.kept) << s.from;
  }
  clock.advance(100s);  // one more publish earned
  EXPECT_TRUE(store.publish(record(a), "192.0.2.2").ok());
  EXPECT_FALSE(store.publish(record(a), "192.0.2.2").ok());

  // Past the sources it tracks, a newcomer takes the place of the one seen longest ago
  // and starts where it was: ever new addresses earn nothing once the tracked ones are spent.
  LookupStore cycled({.publish_burst = 2, .publish_interval = 100s, .max_publishers = 3}, clock);
  int kept = 0;
  for (int i = 1; i < 50; ++i) {
    const std::string from = "192.0.2." + std::to_string(i);
    for (int j = 0; j < 2; ++j) kept += cycled.publish(record(b), from).ok();
  }
  EXPECT_EQ(kept, 6);
}

TEST(LookupStore, MakesRoomForNewcomersRatherThanRefusingThem) {
  // Each case publishes and looks up keys 0.. in order ('p' publish valid for `life`
  // seconds from `from`, 'x' the same refused for want of room, 'r' resolve, 'w' let `life`
  // seconds pass), then lists what is kept.
  struct Step {
    char op;
    int key;
    uint64_t life = 0;
    const char* from = "192.0.2.1";
  };
  struct Case {
    const char* name;
    LookupLimits limits;
    std::vector<Step> steps;
    std::set<int> kept;
  };
  const LookupLimits two{.max_records = 2};
  const LookupLimits per_source{.max_per_source = 2};
  const LookupLimits one_each{.max_per_source = 1};
  std::vector<Case> cases = {
      {"a full table drops an expired record first", two,
       {{'p', 0, 30}, {'p', 1, 300}, {'r', 1}, {'w', 0, 31}, {'p', 2, 300}}, {1, 2}},
      {"then a record never looked up, before one that expires sooner", two,
       {{'p', 0, 300}, {'p', 1, 100}, {'r', 1}, {'p', 2, 300, "192.0.2.9"}}, {1, 2}},
      {"then the record that expires soonest", two,
       {{'p', 0, 300}, {'p', 1, 100}, {'r', 0}, {'r', 1}, {'p', 2, 300, "192.0.2.9"}}, {0, 2}},
      {"a source at its bound makes room from its own records", per_source,
       {{'p', 0, 300}, {'p', 1, 300}, {'r', 0}, {'p', 2, 300}, {'p', 3, 300, "192.0.2.9"}}, {0, 2, 3}},
      {"a record published again replaces itself", per_source,
       {{'p', 0, 300}, {'p', 1, 300}, {'p', 1, 400}}, {0, 1}},
      {"an IPv6 /64 is one source", one_each,
       {{'p', 0, 300, "2001:db8:1:2::1"}, {'p', 1, 300, "2001:db8:1:2:ffff::1"}, {'p', 2, 300, "2001:db8:1:3::1"}},
       {1, 2}},
      {"an IPv4 address mapped into IPv6 is that IPv4 address", one_each,
       {{'p', 0, 300, "::ffff:192.0.2.1"}, {'p', 1, 300, "192.0.2.1"}}, {1}},
      {"a full table takes from the source that holds the most, not from one holding its own few",
       LookupLimits{.max_records = 3},
       {{'p', 0, 100}, {'p', 1, 300, "192.0.2.9"}, {'p', 2, 400, "192.0.2.9"}, {'r', 1}, {'r', 2},
        {'p', 3, 300, "192.0.2.9"}},
       {0, 2, 3}},
      {"a newcomer that would only tie with sources whose records were looked up is refused", two,
       {{'p', 0, 300}, {'p', 1, 300, "192.0.2.2"}, {'r', 0}, {'r', 1}, {'x', 2, 300, "192.0.2.3"}}, {0, 1}},
      {"but an expired record still makes room for it", two,
       {{'p', 0, 30}, {'p', 1, 300, "192.0.2.2"}, {'r', 0}, {'r', 1}, {'w', 0, 31}, {'p', 2, 300, "192.0.2.3"}},
       {1, 2}},
      {"and so does a record never looked up", two,
       {{'p', 0, 300}, {'p', 1, 300, "192.0.2.2"}, {'r', 1}, {'p', 2, 300, "192.0.2.3"}}, {1, 2}},
      {"an IPv6 /48 keeps four times what one of its /64s may", one_each,
       {{'p', 0, 300, "2001:db8:1:1::1"}, {'p', 1, 300, "2001:db8:1:2::1"}, {'p', 2, 300, "2001:db8:1:3::1"},
        {'p', 3, 300, "2001:db8:1:4::1"}, {'p', 4, 300, "2001:db8:1:5::1"}},
       {1, 2, 3, 4}},
  };
  std::vector<SecretKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(SecretKey::generate());
  for (auto& c : cases) {
    FakeClock clock;
    LookupStore store(c.limits, clock);
    uint64_t issued = 0;
    for (auto& s : c.steps) {
      if (s.op == 'w') clock.advance(std::chrono::seconds(s.life));
      if (s.op == 'r') {
        EXPECT_TRUE(store.resolve(keys[s.key].public_key())) << c.name;
      }
      if (s.op == 'p' || s.op == 'x') {
        auto st = store.publish(
            LookupRecord::make(keys[s.key], ++issued, unix_now(clock) + s.life, "", {kSomewhere}).encode(), s.from);
        if (s.op == 'p') {
          ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().to_string();
        } else {
          ASSERT_FALSE(st.ok()) << c.name;
          EXPECT_EQ(st.error().to_string(), "the lookup table is full") << c.name;
        }
      }
    }
    std::set<int> kept;
    for (int k = 0; k < int(keys.size()); ++k) {
      if (store.resolve(keys[k].public_key())) kept.insert(k);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(store.size(), c.kept.size()) << c.name;
  }
}

TEST(LookupRecord, AResolverTrustsOnlyRecordsSignedByTheIdAndUnexpired) {
  const auto key = SecretKey::generate();
  const auto other = SecretKey::generate();
  const uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"valid", LookupRecord::make(key, 5, now + 1, "https://r.example/", {kSomewhere}).encode(), ""},
      {"another endpoint's record", LookupRecord::make(other, 5, now + 60, "", {}).encode(),
       "the lookup record is not signed by " + key.public_key().short_text()},
      {"expired", LookupRecord::make(key, 5, now, "", {}).encode(), "the lookup record has expired"},
      {"cut short", LookupRecord::make(key, 5, now + 60, "", {}).encode().substr(0, 100), "malformed lookup record"},
  };
  for (auto& c : cases) {
    auto r = check_record(c.bytes, key.public_key(), now);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->addr(), (EndpointAddr{key.public_key(), {"https://r.example/"}, {kSomewhere}})) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

using test_support::Runtime;

using test_support::echo;
using test_support::echo_text;

bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Two relay and lookup servers on loopback, with a certificate made for the test and
// trusted through KV_P2P_RELAY_CA.
class LookupServers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("lookup-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_support::make_loopback_certificate(dir);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      auto s = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string());
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      urls.push_back("https://127.0.0.1:" + std::to_string((*s)->port()) + "/");
      servers.push_back(std::move(*s));
    }
  }
  void TearDown() override {
    servers.clear();
    ::unsetenv("KV_P2P_RELAY_CA");
    std::filesystem::remove_all(dir);
  }
  // An endpoint homed on relay `home`, publishing to and resolving from both servers.
  std::shared_ptr<Endpoint> endpoint(Runtime& rt, int home, std::optional<SecretKey> key = std::nullopt,
                                     Clock& clock = system_clock()) {
    TransportConfig quick;
    quick.handshake_timeout = 3s;
    auto b = Endpoint::builder();
    b.alpn("test/echo/1", echo).relay_map({{urls[home], std::nullopt}}).lookup(urls).bind_addr(kLo).transport(quick).clock(clock);
    if (key) b.secret_key(*key);
    auto ep = b.bind(rt.ex());
    EXPECT_TRUE(ep.ok()) << ep.error().to_string();
    return *ep;
  }
  std::optional<LookupRecord> kept(int server, const EndpointId& id) {
    auto bytes = servers[server]->lookup().resolve(id);
    if (!bytes) return std::nullopt;
    auto r = LookupRecord::decode(*bytes);
    return r ? std::optional<LookupRecord>(*r) : std::nullopt;
  }

  std::filesystem::path dir;
  std::vector<std::unique_ptr<RelayServer>> servers;
  std::vector<std::string> urls;
};

TEST_F(LookupServers, EndpointsOnDifferentHomeRelaysFindEachOtherByIdAlone) {
  Runtime rt;
  const auto a_key = SecretKey::generate();
  auto a = endpoint(rt, 0, a_key);
  auto b = endpoint(rt, 1);
  // a publishes to every lookup server it was given.
  ASSERT_TRUE(eventually([&] { return a->core()->lookup->published() >= 2; }));
  for (int s = 0; s < 2; ++s) {
    auto r = kept(s, a->id());
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(r->addr(), a->addr()) << s;
  }

  auto conn = rt.run(b->connect(EndpointAddr{a->id(), {}, {}}, "test/echo/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ(rt.run(echo_text(*conn, "found by id")), "found by id");
  // What the lookup gave is among what b knows of a, for the caller to remember.
  auto info = b->remote_info(a->id());
  ASSERT_TRUE(info);
  std::set<std::string> known;
  for (auto& x : info->addrs) known.insert(x.addr);
  EXPECT_TRUE(known.count(urls[0])) << "a's home relay";
  EXPECT_TRUE(known.count(to_string(a->local_addr()))) << "a's direct address";
  conn->close(0, "bye");

  // a starts again on another port, with the same key: its newer record replaces the
  // old one, and b finds it by id alone, or past an address that is no longer a's.
  const SocketAddr old_addr = a->local_addr();
  a->close();
  a.reset();
  auto again = endpoint(rt, 0, a_key);
  ASSERT_NE(again->local_addr(), old_addr);
  ASSERT_TRUE(eventually([&] {
    auto r0 = kept(0, again->id()), r1 = kept(1, again->id());
    return r0 && r1 && r0->addr() == again->addr() && r1->addr() == again->addr();
  }));
  for (const auto& dialled : {EndpointAddr{again->id(), {}, {}}, EndpointAddr{again->id(), {}, {old_addr}}}) {
    auto c = rt.run(b->connect(dialled, "test/echo/1"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(rt.run(echo_text(*c, "again")), "again");
    // Direct and relayed paths race, and on a busy machine either may win; whichever
    // did, it led to a's new place, and b knows that place now.
    EXPECT_NE(c->remote_addr(), old_addr);
    auto now_known = b->remote_info(again->id());
    ASSERT_TRUE(now_known);
    std::set<std::string> places;
    for (auto& x : now_known->addrs) places.insert(x.addr);
    EXPECT_TRUE(places.count(to_string(again->local_addr()))) << "a's new direct address";
    c->close(0, "bye");
  }
}

TEST_F(LookupServers, TheRecordFollowsTheHomeRelayAndIsRenewedBeforeItExpires) {
  // The clock outlives the runtime, whose last handlers may free what still reads it.
  FakeClock clock(std::chrono::system_clock::now());
  Runtime rt;
  auto a = endpoint(rt, 0, std::nullopt, clock);
  auto& lookup = *a->core()->lookup;
  ASSERT_TRUE(eventually([&] { return lookup.published() == 2; }));
  auto first = kept(0, a->id());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires, clock.unix_seconds() + uint64_t(LookupService::kRecordLife.count()));
  // Nothing changed and nothing is due: a round publishes nothing.
  clock.advance(LookupService::kRecordLife - LookupService::kRefreshBefore - 1s);
  const uint64_t rounds = lookup.rounds();
  lookup.poke();
  ASSERT_TRUE(eventually([&] { return lookup.rounds() > rounds + 1; }));
  EXPECT_EQ(lookup.published(), 2u);
  // Due: a record that lives from now.
  clock.advance(1s);
  lookup.poke();
  ASSERT_TRUE(eventually([&] { return lookup.published() == 4; }));
  EXPECT_EQ(kept(0, a->id())->expires, clock.unix_seconds() + uint64_t(LookupService::kRecordLife.count()));
  EXPECT_GT(kept(0, a->id())->issued_ms, first->issued_ms);

  // The home relay moves: both servers learn it at once.
  a->remove_relay(urls[0]);
  a->insert_relay({urls[1], std::nullopt});
  ASSERT_TRUE(eventually([&] {
    auto r0 = kept(0, a->id()), r1 = kept(1, a->id());
    return r0 && r1 && r0->home_relay == urls[1] && r1->home_relay == urls[1];
  }));
}

// A relay and lookup server that restarts has lost every record: the endpoint it admits
// again publishes to it at once, not when its record would be due.
TEST_F(LookupServers, AnEndpointPublishesAgainAtOnceWhenItsRelayAdmitsItAgain) {
  // The clock outlives the runtime, whose last handlers may free what still reads it.
  FakeClock clock(std::chrono::system_clock::now());
  Runtime rt;
  auto a = endpoint(rt, 0, std::nullopt, clock);
  auto& lookup = *a->core()->lookup;
  ASSERT_TRUE(eventually([&] { return lookup.published() == 2; }));
  auto relay = a->core()->relay_client(urls[0], std::nullopt, false);
  ASSERT_TRUE(relay && relay->wait_ready(10s).ok());

  const uint16_t port = servers[0]->port();
  servers[0].reset();
  ASSERT_TRUE(eventually([&] { return !relay->ready(); }));
  auto restarted = RelayServer::start("127.0.0.1:" + std::to_string(port), (dir / "cert.pem").string(),
                                      (dir / "key.pem").string());
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  servers[0] = std::move(*restarted);
  ASSERT_FALSE(kept(0, a->id()));

  clock.advance(RelayClient::kRetryDelay);
  ASSERT_TRUE(eventually([&] { return kept(0, a->id()).has_value(); }));
  EXPECT_EQ(kept(0, a->id())->addr(), a->addr());
  EXPECT_TRUE(relay->ready());
  // The other server kept its record and is not asked again.
  ASSERT_TRUE(eventually([&] { return lookup.published() >= 3; }));
  EXPECT_EQ(lookup.published(), 3u);
}

// A lookup server may lose a record before it expires (a full table makes room, a newer
// record that expires sooner replaces it): the endpoint notices within minutes and
// publishes to that server again, and only to it. Its home relay tells it in answer to a
// keep-alive; another lookup server it asks itself.
TEST_F(LookupServers, AnEndpointPublishesAgainWithinMinutesWhereItsRecordWentMissing) {
  // The clock outlives the runtime, whose last handlers may free what still reads it.
  FakeClock clock(std::chrono::system_clock::now());
  // The servers keep time on the endpoint's clock, for the record that replaces its own to
  // expire; they end before it.
  struct EndFirst {
    std::vector<std::unique_ptr<RelayServer>>& servers;
    ~EndFirst() { servers.clear(); }
  } end_first{servers};
  for (auto& server : servers) {
    const std::string at = "127.0.0.1:" + std::to_string(server->port());
    server.reset();
    auto s = RelayServer::start(at, (dir / "cert.pem").string(), (dir / "key.pem").string(), {}, clock);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server = std::move(*s);
  }
  struct Case {
    const char* name;
    int server;  // where the record goes missing
    Clock::Duration within;
  };
  for (const Case& c : {Case{"its home relay", 0, RelayClient::kKeepAlive},
                        Case{"a lookup server it doesn't relay through", 1, LookupService::kCheckEvery}}) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    const auto key = SecretKey::generate();
    auto a = endpoint(rt, 0, key, clock);
    auto& lookup = *a->core()->lookup;
    ASSERT_TRUE(a->core()->relay_client(urls[0], std::nullopt, false)->wait_ready(10s).ok());
    ASSERT_TRUE(eventually([&] { return lookup.published() == 2; }));
    const auto own = kept(c.server, a->id());
    ASSERT_TRUE(own);
    const auto brief = LookupRecord::make(key, own->issued_ms + 1, clock.unix_seconds() + 1, "", {}).encode();
    ASSERT_TRUE(servers[c.server]->lookup().publish(brief, "192.0.2.1").ok());
    clock.advance(2s);
    ASSERT_FALSE(kept(c.server, a->id()));

    clock.advance(c.within - 2s);
    ASSERT_TRUE(eventually([&] { return kept(c.server, a->id()).has_value(); }));
    EXPECT_EQ(kept(c.server, a->id())->addr(), a->addr());
    ASSERT_TRUE(eventually([&] { return lookup.published() >= 3; }));
    EXPECT_EQ(lookup.published(), 3u);
    a->close();
  }
}

}  // namespace
}  // namespace kv::p2p

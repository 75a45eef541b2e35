/*
 * Checks how the relay setting is parsed, where the current choice comes from, and what it does to
 * an endpoint's relay map and to the addresses it dials. The choice and the account flag are state
 * of the whole process, so the fixture resets both around each test. Worker relays count for an
 * endpoint's home only while the account flag is set; otherwise its map holds the n0 relays. The
 * last test covers the token by which one key vouches for another.
 */
#include "remote/src/relay/relay.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kv::remote::relay {
namespace KV_UNITY_ID {

class RelayChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARVOLK_RELAY");
    // Link tests earlier in the same process empty the relay list for their own dials.
    ::unsetenv("KV_P2P_RELAYS");
    // No value means that nothing was chosen, so relays() falls back to TARVOLK_RELAY, which was
    // cleared above.
    set_relays(std::nullopt);
    set_on_account(false);
  }
  // The same reset runs afterwards, so that neither a choice nor a variable set here reaches later
  // tests in the process.
  void TearDown() override { SetUp(); }
  p2p::EndpointId id = p2p::SecretKey::generate().public_key();
};

TEST_F(RelayChoice, ParsesSettingValues) {
  struct Case {
    std::string text;
    std::optional<Relays> value;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", Relays::n0(), ""},
      {" n0 ", Relays::n0(), ""},
      {"\tworker\n", Relays::worker(), ""},
      {"N0", std::nullopt, "unknown relay setting \"N0\": use n0 or worker"},
      {"Worker", std::nullopt, "unknown relay setting \"Worker\": use n0 or worker"},
      {" worker:http://localhost ", std::nullopt,
       "relay setting \"worker:http://localhost\" is only for development builds: use n0 or worker"},
      {"servers:", std::nullopt, "relay setting \"servers:\" is only for development builds: use n0 or worker"},
      {"a\"b\\c\x01", std::nullopt, "unknown relay setting \"a\\\"b\\\\c\\u{1}\": use n0 or worker"},
  };
  for (auto& c : cases) {
    auto r = Relays::from_str(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(RelayChoice, EnvironmentFallbackUntilAChoiceIsSet) {
  EXPECT_EQ(relays(), Relays::n0());
  ::setenv("TARVOLK_RELAY", "worker", 1);
  // The variable is read again on this call, so a change to it takes effect as long as no choice
  // is set.
  EXPECT_EQ(relays(), Relays::worker());
  ::setenv("TARVOLK_RELAY", "bogus", 1);
  ::testing::internal::CaptureStderr();
  // An unknown value is no failure: n0 is used, and one line on stderr says why.
  EXPECT_EQ(relays(), Relays::n0());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kelvarun: ignoring TARVOLK_RELAY: unknown relay setting \"bogus\": use n0 or worker\n");
  // A set choice goes before the environment, which still holds "bogus" here.
  set_relays(Relays::worker());
  EXPECT_EQ(relays(), Relays::worker());
}

TEST_F(RelayChoice, WorkerUrlHasOnlyTheEndpointQuery) {
  // The path, query and fragment of the service address are all replaced, leaving only the host
  // and the endpoint's id in m.
  EXPECT_EQ(worker_url("https://relay.example.net/some/path?x=1#frag", id),
            "https://relay.example.net/?m=" + id.to_hex());
  EXPECT_EQ(Relays::worker().url_for(id), "https://relay.kelvarun.net/?m=" + id.to_hex());
  EXPECT_EQ(Relays::n0().url_for(id), std::nullopt);
}

TEST_F(RelayChoice, HomeFollowsTheAccountFlag) {
  // Binds a real endpoint and reads the relay map it ended up with; the io_context never has to
  // run for that. The endpoint is declared after the context, so it is destroyed first.
  auto map_of = [&](const Relays& r, bool account) {
    set_on_account(account);
    auto b = p2p::Endpoint::builder();
    asio::io_context io;
    r.for_home(b, id, "KVRELAY1.token");
    auto ep = b.bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).bind(io.get_executor());
    return (*ep)->relay_map();
  };
  EXPECT_EQ(map_of(Relays::n0(), true), n0_relays());
  EXPECT_EQ(map_of(Relays::worker(), false), n0_relays());
  EXPECT_EQ(map_of(Relays::worker(), true),
            (p2p::RelayMap{{"https://relay.kelvarun.net/?m=" + id.to_hex(), "KVRELAY1.token"}}));
}

TEST_F(RelayChoice, MoveHomeAfterSignInAndOut) {
  asio::io_context io;
  auto b = p2p::Endpoint::builder();
  Relays::worker().for_home(b, id, std::nullopt);
  auto ep = *b.bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).bind(io.get_executor());
  // The builder got no secret key, so the expected URL is made from the endpoint's own id, not
  // from the fixture's.
  auto own = *Relays::worker().url_for(ep->id());
  EXPECT_EQ(ep->relay_map(), n0_relays());
  set_on_account(true);
  Relays::worker().move_home(*ep, "tok");
  EXPECT_EQ(ep->relay_map(), (p2p::RelayMap{{own, "tok"}}));
  EXPECT_EQ(ep->home_relay(), own);
  // With the flag off, the token handed to move_home goes unused and the map returns to the n0
  // relays.
  set_on_account(false);
  Relays::worker().move_home(*ep, "tok");
  EXPECT_EQ(ep->relay_map(), n0_relays());
  Relays::n0().move_home(*ep, "tok");  // nothing changes under n0
  EXPECT_EQ(ep->relay_map(), n0_relays());
}

TEST_F(RelayChoice, PrepareDialAddsTheWorkerUrlOnlyWithoutRelays) {
  p2p::EndpointAddr bare{id, {}, {}};
  p2p::EndpointAddr with_public{id, {n0_relays()[0].url}, {}};
  EXPECT_EQ(Relays::n0().prepare_dial(bare), bare);
  // The URL added is made from the id being dialed; an address that already names a relay is left
  // as it is.
  EXPECT_EQ(Relays::worker().prepare_dial(bare).relay_urls, std::set<std::string>{*Relays::worker().url_for(id)});
  EXPECT_EQ(Relays::worker().prepare_dial(with_public), with_public);
}

TEST_F(RelayChoice, MayDial) {
  auto other = p2p::SecretKey::generate().public_key();
  auto r = Relays::n0();
  for (auto& node : n0_relays()) EXPECT_TRUE(r.may_dial(id, node.url)) << node.url;
  EXPECT_TRUE(r.may_dial(id, worker_url(kWorkerServiceUrl, id)));
  EXPECT_TRUE(Relays::worker().may_dial(id, worker_url(kWorkerServiceUrl, id)));
  // The service's host alone isn't enough: m must name the very endpoint being dialed. Plain http,
  // other hosts and text that is no URL are refused as well.
  EXPECT_FALSE(r.may_dial(id, worker_url(kWorkerServiceUrl, other)));
  EXPECT_FALSE(r.may_dial(id, "http://relay.kelvarun.net/?m=" + id.to_hex()));
  EXPECT_FALSE(r.may_dial(id, "https://elsewhere.example/"));
  EXPECT_FALSE(r.may_dial(id, "not a url"));
}

TEST_F(RelayChoice, RelayAccessToken) {
  auto signer = p2p::SecretKey::generate();
  auto delegate = p2p::SecretKey::generate().public_key();
  auto token = share_delegation(signer, delegate);
  EXPECT_EQ(token.rfind("KVRELAY1." + signer.public_key().to_hex() + ".", 0), 0u);
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // Counts the characters behind the last dot, the third part of the token.
  EXPECT_EQ(token.size() - token.rfind('.') - 1, 86u);
  EXPECT_EQ(kRelayShareTag.size(), 23u);
  // The closing NUL is one of the 23 bytes; a tag built from a plain C string would lose it.
  EXPECT_EQ(kRelayShareTag.back(), '\0');
  auto ok = verify_share_delegation(token, delegate);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, signer.public_key());
  // A token is good only for the delegate it was made for, so another endpoint can't present it.
  EXPECT_FALSE(verify_share_delegation(token, id).ok());
  std::string tampered = token;
  // Picks B if the last character is A, and A otherwise, so the token is sure to differ.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_share_delegation(tampered, delegate).ok());
  EXPECT_FALSE(verify_share_delegation("KVRELAY1.x.y", delegate).ok());
}

}  // namespace
}  // namespace kv::remote::relay
